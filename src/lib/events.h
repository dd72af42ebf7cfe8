#pragma once
// The shell's answers to window and run events: save the window state when the
// main window closes and when the application is asked to quit, install a waiting
// update when it exits, and keep sign-in popups out of the window state.

#include "platform/app.h"
#include "platform/events.h"

#include <string_view>

namespace qm::shell {

// A close request of "main" saves the window state (all six kinds); anything else,
// sign-in popups included, is ignored. The result is dropped.
void on_main_window_event(platform::Window& window, const platform::WindowEvent& event);

// Exit requested: save the window state (result dropped; the exit goes on).
// Exit: install a downloaded update, if any.
void on_run_event(platform::AppHandle& app, const platform::RunEvent& event);

// Whether the window-state component tracks a window: every label but those
// beginning with "signin-" (the bare prefix included).
bool window_state_filter(std::string_view label);

} // namespace qm::shell

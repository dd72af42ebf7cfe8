#pragma once
// The spine of the shell: build the context, register the components, install the
// hooks, build the application and hand the main thread to its event loop.

#include "context/shell_context.h"
#include "platform/app.h"
#include "platform/backend.h"
#include "platform/components/window_state.h"

#include <memory>
#include <string_view>

namespace qm::shell {

inline constexpr std::string_view BUILD_FAILURE_MESSAGE = "error while building the desktop shell";

// Whether the update service runs: the component settings hold an "updater"
// section, whatever it contains.
bool updater_enabled(const context::ComponentSettings& settings);

// The window-state component's settings: ".window-state.json", all six kinds of
// state, sign-in popups left out.
platform::WindowStateSettings window_state_settings();

// The application builder with the shell's components, in the order the platform
// initialises them (updater when enabled, HTTP fetch, opener, window state), and
// its command handler, setup hook and window-event listener; one copy runs per user.
platform::AppBuilder shell_builder(bool updater_enabled);

// Assembles the shell's application on a backend: shell_builder, then build.
Result<platform::App> build_shell(context::ShellContext context, std::unique_ptr<platform::Backend> backend);

// Everything after the context exists: builds the application (a failure is fatal)
// and runs the event loop; answers the loop's exit status. A start that finds the
// shell running already runs nothing (platform::App::run says what it answers).
// Main thread only.
int run_shell(context::ShellContext context, std::unique_ptr<platform::Backend> backend);

// run_shell, then end_process with the loop's exit status while the application
// still stands (its handler of the quit signals with it). Main thread only.
[[noreturn]] void run_shell_to_the_end(context::ShellContext context, std::unique_ptr<platform::Backend> backend);

// Ends the process with `status` once run_shell has returned: the standard streams
// are flushed, and neither exit handlers nor static destructors run (see run.cpp).
[[noreturn]] void end_process(int status);

// Builds the context on its own thread and runs the shell on `backend` to the end of
// the process (run_shell_to_the_end).
[[noreturn]] void run(std::unique_ptr<platform::Backend> backend);

} // namespace qm::shell

#pragma once
// The setup hook: turns the main window's settings into the window "main" with the
// shell's hooks, script and user agent, handles the first start, puts up the menu
// and starts the update service.

#include "context/shell_config.h"
#include "lib/hosts.h"
#include "platform/app.h"

#include <string_view>

namespace qm::shell {

// The configuration document the window list comes from, named in the error when
// it declares no main window.
inline constexpr std::string_view SHELL_CONFIG_FILE_NAME = "shell.conf.json";
// Written at the first start with a base URL; only its existence matters.
inline constexpr std::string_view FIRST_RUN_MARKER = ".first-run-done";
inline constexpr std::string_view FIRST_RUN_MARKER_CONTENT = "1";
// The window-state component's file; its presence means the shell ran before.
inline constexpr std::string_view WINDOW_STATE_FILE = ".window-state.json";

// The main window's configured address when it is an external https URL.
BaseUrl base_url_of(const context::WindowSettings& settings);

// Runs once, on the main thread, when the event loop is ready. An error is fatal
// (the platform reports it and aborts).
Result<void> setup_app(platform::AppHandle& app, bool updater_enabled);

platform::SetupHook make_setup_hook(bool updater_enabled);

} // namespace qm::shell

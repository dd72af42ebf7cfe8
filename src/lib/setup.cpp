#include "lib/setup.h"

#include "context/shell_context.h"
#include "lib/first_run.h"
#include "lib/media.h"
#include "lib/menu.h"
#include "lib/policy.h"
#include "lib/scripts.h"
#include "orq_update/orq_update.h"

#include <filesystem>
#include <fstream>

namespace qm::shell {

namespace {

namespace fs = std::filesystem;

// Any error (missing entry, no permission) counts as absent.
bool entry_exists(const fs::path& path)
{
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    return !error && fs::exists(status);
}

// Failures are ignored: without the marker the next start simply counts as a first
// start again, as long as no window state has been saved either.
void write_first_run_marker(const fs::path& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    std::ofstream out(folder / FIRST_RUN_MARKER, std::ios::binary | std::ios::trunc);
    out.write(FIRST_RUN_MARKER_CONTENT.data(), std::streamsize(FIRST_RUN_MARKER_CONTENT.size()));
}

// A saved window state restores the maximized mode itself; asking for a maximized
// window on top of it would override what the user left.
void defer_maximized_to_saved_state(const platform::AppHandle& app, context::WindowSettings& settings)
{
    if (!settings.maximized)
        return;
    auto folder = app.app_data_dir();
    if (folder && entry_exists(*folder / WINDOW_STATE_FILE))
        settings.maximized = false;
}

// The first start opens the landing page instead of the base URL, once: the marker
// or a saved window state says the shell ran before.
void apply_first_run(const platform::AppHandle& app, const base::Url& base, context::WindowSettings& settings)
{
    auto folder = app.app_data_dir();
    if (!folder)
        return;
    bool ran_before = entry_exists(*folder / WINDOW_STATE_FILE) || entry_exists(*folder / FIRST_RUN_MARKER);
    if (!ran_before) {
        if (auto landing = first_run_url(app.context().config.components, base))
            settings.url = std::move(*landing);
    }
    if (!entry_exists(*folder / FIRST_RUN_MARKER))
        write_first_run_marker(*folder);
}

} // namespace

BaseUrl base_url_of(const context::WindowSettings& settings)
{
    const base::Url* url = settings.external_url();
    if (!url || url->scheme() != "https")
        return std::nullopt;
    return *url;
}

Result<void> setup_app(platform::AppHandle& app, bool updater_enabled)
{
    // 1. The main window's settings; the configuration itself stays as it was.
    const context::WindowSettings* configured = app.context().config.find_window(MAIN_WINDOW_LABEL);
    if (!configured)
        return Error(std::string(SHELL_CONFIG_FILE_NAME) + " declares no window labelled \"" +
                     std::string(MAIN_WINDOW_LABEL) + "\"");
    context::WindowSettings settings = *configured;

    // 2-3. The base URL is the configured address, taken before a landing page can
    //      replace the start URL.
    defer_maximized_to_saved_state(app, settings);
    BaseUrl base = base_url_of(settings);

    // 4. First run.
    if (base)
        apply_first_run(app, *base, settings);

    // 5-7. The window with its hooks; the rest of the policy needs a base URL.
    platform::WindowBuilder builder = QM_TRY(platform::WindowBuilder::from_settings(app, settings));
    builder.on_navigation(main_navigation_hook(app, base));
    if (base) {
        builder.on_new_window(main_new_window_hook(app, base));
        builder.initialization_script_main_frame(link_click_script(*base));
        apply_user_agent(builder);
        builder.on_media_permission(main_media_permission_hook(base));
    }

    // 8. Later code finds the window by its label.
    QM_TRY_VOID(builder.build());

    // 9-10. The menu, after the window, and its event hook.
    QM_TRY_VOID(install_app_menu(app, base));

    // 11. The update service starts once the window and the menu exist.
    if (updater_enabled)
        orq_update::start_update_worker(app);
    return success();
}

platform::SetupHook make_setup_hook(bool updater_enabled)
{
    return [updater_enabled](platform::AppHandle& app) { return setup_app(app, updater_enabled); };
}

} // namespace qm::shell

#include "platform/core.h"

#include "base/z85.h"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <utility>

namespace qm::platform::detail {

void abort_with_message(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

AppCore::AppCore() = default;
AppCore::~AppCore() = default;

std::shared_ptr<WindowEntry> AppCore::find_window(std::string_view label) const
{
    std::lock_guard lock(windows_mutex);
    for (auto& entry : windows)
        if (entry->label == label)
            return entry;
    return nullptr;
}

Result<Window> AppCore::create_window(WindowSpec spec)
{
    if (!backend)
        return Error("cannot create window \"" + spec.label + "\": the application is not built");
    if (spec.label.empty())
        return Error("cannot create a window without a label");

    auto entry = std::make_shared<WindowEntry>();
    entry->label = spec.label;
    entry->core = weak_from_this();
    entry->on_navigation = spec.on_navigation;
    entry->on_new_window = spec.on_new_window;
    entry->on_media_permission = spec.on_media_permission;
    {
        std::lock_guard lock(windows_mutex);
        for (auto& existing : windows)
            if (existing->label == spec.label)
                return Error("a window labelled \"" + spec.label + "\" exists already");
        // Registered before the backend makes it, so that the engine's first
        // questions about the new view reach its hooks.
        windows.push_back(entry);
    }

    spec.web_data = web_data_for(spec);
    auto native = backend->create_window(spec);
    if (!native.ok()) {
        std::lock_guard lock(windows_mutex);
        std::erase(windows, entry);
        return native.error();
    }
    entry->native = std::move(native).value();

    Window window(entry);
    for (auto& component : components)
        component->on_window_created(window);
    return window;
}

WebDataStore AppCore::web_data_for(const WindowSpec& spec)
{
    if (spec.incognito)
        return IncognitoWebData{};
    if (spec.data_directory)
        return own_web_data_folders(*spec.data_directory);
    AppHandle app = handle();
    auto data = app.app_data_dir();
    auto cache = data ? app.app_cache_dir() : Result<std::filesystem::path>(data.error());
    if (cache)
        return app_web_data_folders(*data, *cache);
    if (!web_data_failure_reported) {
        web_data_failure_reported = true;
        report_web_data_in_memory(Error("web view data: " + cache.error_message()));
    }
    return AppWebDataInMemory{};
}

Result<void> AppCore::post(std::function<void()> task)
{
    if (!backend)
        return Error("the event loop is not running");
    return backend->post(std::move(task));
}

void AppCore::dispatch_run_event(const RunEvent& event)
{
    AppHandle app = handle();
    for (auto& component : components)
        component->on_run_event(app, event);
    if (run_handler)
        run_handler(app, event);
}

void AppCore::loop_ready()
{
    main_thread = std::this_thread::get_id();
    if (loop_started)
        return;
    loop_started = true;

    // The platform's own menu stands until the setup hook sets the shell's.
    (void)backend->set_menu(menu);

    AppHandle app = handle();
    for (const auto& settings : context->config.app.windows) {
        if (!settings.create)
            continue;
        auto builder = WindowBuilder::from_settings(app, settings);
        Result<Window> built = builder.ok() ? builder->build() : Result<Window>(builder.error());
        if (!built.ok()) {
            fatal("Failed to setup app: error encountered while creating window \"" + settings.label +
                  "\": " + built.error_message());
            return;
        }
    }

    if (context->assets)
        context->assets->setup_assets();

    if (setup_hook) {
        SetupHook hook = std::move(setup_hook);
        setup_hook = nullptr;
        auto result = hook(app);
        if (!result.ok()) {
            fatal("Failed to setup app: error encountered during setup hook: " + result.error_message());
            return;
        }
    }

    dispatch_run_event(RunEvent{RunEvent::Kind::Ready, 0});
    ready_reported = true;
    if (auto activation = std::exchange(pending_activation, std::nullopt))
        bring_main_window_forward(*activation);
}

bool AppCore::navigation_requested(const std::string& label, const base::Url& url)
{
    auto entry = find_window(label);
    if (!entry || !entry->on_navigation)
        return true;
    // A copy: the hook may replace or drop the window (and with it the hook) while it runs.
    NavigationHook hook = entry->on_navigation;
    return hook(url);
}

NewWindowResponse AppCore::new_window_requested(const std::string& label, const base::Url& url,
                                                NewWindowFeatures features)
{
    auto entry = find_window(label);
    // Without a hook, pages get no windows of their own: a window the shell did not
    // ask for would have no hooks and no policy.
    if (!entry || !entry->on_new_window)
        return NewWindowResponse::deny();
    NewWindowHook hook = entry->on_new_window;
    return hook(url, std::move(features));
}

MediaAnswer AppCore::media_requested(const std::string& label, MediaKind kind)
{
    auto entry = find_window(label);
    if (!entry || !entry->on_media_permission)
        return MediaAnswer::Prompt;  // the user decides, as in any browser
    MediaPermissionHook hook = entry->on_media_permission;
    Window window(entry);
    return hook(window, kind);
}

void AppCore::page_changed(const std::string& label)
{
    if (auto entry = find_window(label))
        entry->listeners.clear();
}

void AppCore::window_event(const std::string& label, const WindowEvent& event)
{
    auto entry = find_window(label);
    if (!entry)
        return;

    bool last_window_gone = false;
    if (event.kind == WindowEvent::Kind::Destroyed) {
        entry->destroyed = true;
        entry->listeners.clear();
        // The hooks and what they captured go with the window; a hook running now
        // (one that closed its own window) runs on a copy.
        entry->on_navigation = nullptr;
        entry->on_new_window = nullptr;
        entry->on_media_permission = nullptr;
        std::lock_guard lock(windows_mutex);
        std::erase(windows, entry);
        last_window_gone = windows.empty();
    }

    Window window(entry);
    for (auto& component : components)
        component->on_window_event(window, event);
    for (auto& listener : window_listeners)
        listener(window, event);

    // The application lives as long as one of its windows does.
    if (last_window_gone)
        quit_requested(0);
}

void AppCore::menu_item_activated(const std::string& id)
{
    std::vector<MenuEventListener> listeners;
    {
        std::lock_guard lock(menu_mutex);
        listeners = menu_listeners;
    }
    AppHandle app = handle();
    MenuEvent event{id};
    for (auto& listener : listeners)
        listener(app, event);
}

void AppCore::quit_requested(int exit_code)
{
    if (exit_requested)
        return;
    exit_requested = true;
    // From here on a later start must not take this copy for one that will show its
    // window: it waits for the data folder instead, and runs once this one is gone.
    // The quitting name comes first, so that the bus always holds one of the two, and
    // a later start that finds the folder held, or an activation answered from here
    // on, can tell that this copy is quitting.
    if (single_instance) {
        backend->hold_name_until_exit(quitting_bus_name(bus_name));
        backend->unregister_application();
    }
    dispatch_run_event(RunEvent{RunEvent::Kind::ExitRequested, exit_code});
    exit_reported = true;
    dispatch_run_event(RunEvent{RunEvent::Kind::Exit, exit_code});
    backend->quit(exit_code);
}

std::optional<std::vector<uint8_t>> AppCore::asset(std::string_view path)
{
    if (!context || !context->assets)
        return std::nullopt;
    // The scheme hands "/index.html"; the table also knows the path with its slash.
    auto found = context->assets->get_asset(path);
    if (!found && !path.empty() && path.front() != '/')
        found = context->assets->get_asset("/" + std::string(path));
    return found;
}

std::vector<std::string> AppCore::page_scripts()
{
    std::vector<std::string> scripts{bridge_page_script(invoke_key)};
    for (auto& component : components)
        for (auto& script : component->page_scripts())
            scripts.push_back(std::move(script));
    return scripts;
}

const context::WindowIcon* AppCore::window_icon()
{
    if (!context || !context->icon.rgba || context->icon.width == 0 || context->icon.height == 0)
        return nullptr;
    return &context->icon;
}

void AppCore::release_after_run()
{
    // Hooks and listeners often hold a handle to the application; once the loop has
    // ended nothing calls them, and dropping them breaks those cycles.
    std::vector<std::shared_ptr<WindowEntry>> entries;
    {
        std::lock_guard lock(windows_mutex);
        entries = windows;
    }
    for (auto& entry : entries) {
        entry->on_navigation = nullptr;
        entry->on_new_window = nullptr;
        entry->on_media_permission = nullptr;
    }
    {
        std::lock_guard lock(menu_mutex);
        menu_listeners.clear();
    }
    window_listeners.clear();
    if (single_instance)
        backend->unregister_application();
    run_handler = nullptr;
    command_handler = nullptr;
    setup_hook = nullptr;
}

Result<NativeWindow*> live_native(const WindowEntry& entry)
{
    if (entry.destroyed || !entry.native)
        return Error("window \"" + entry.label + "\" is closed");
    return entry.native.get();
}

Menu default_menu(std::string_view product_name)
{
    using K = PredefinedKind;
    Menu menu;
    menu.submenus.push_back(Submenu{std::string(product_name), true,
                                    {PredefinedItem{K::About, AboutMetadata{}}, separator(), predefined(K::Hide),
                                     predefined(K::HideOthers), predefined(K::ShowAll), separator(),
                                     predefined(K::Quit)}});
    menu.submenus.push_back(Submenu{"Edit", true,
                                    {predefined(K::Undo), predefined(K::Redo), separator(), predefined(K::Cut),
                                     predefined(K::Copy), predefined(K::Paste), predefined(K::SelectAll)}});
    menu.submenus.push_back(Submenu{"View", true, {predefined(K::Fullscreen)}});
    menu.submenus.push_back(Submenu{"Window", true,
                                    {predefined(K::Minimize), predefined(K::Maximize), separator(),
                                     predefined(K::CloseWindow)}});
    return menu;
}

std::string make_invoke_key()
{
    if (sodium_init() < 0)
        abort_with_message("failed to initialise the random source for the invoke key");
    std::array<uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    auto key = base::z85_encode(bytes);
    if (!key.ok())
        abort_with_message("failed to encode the invoke key: " + key.error_message());
    sodium_memzero(bytes.data(), bytes.size());
    return std::move(key).value();
}

std::optional<std::filesystem::path> account_home_folder()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd record{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

static std::optional<std::filesystem::path> home_folder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    return account_home_folder();
}

Result<std::filesystem::path> user_folder(const char* xdg_variable, std::string_view home_fallback,
                                          std::string_view identifier)
{
    if (identifier.empty())
        return Error("the configuration names no bundle identifier");
    // A relative value is invalid by the XDG rules and must be ignored.
    if (const char* base = std::getenv(xdg_variable); base && *base == '/')
        return std::filesystem::path(base) / std::string(identifier);
    auto home = home_folder();
    if (!home)
        return Error("cannot find the home folder of the current user");
    return *home / std::string(home_fallback) / std::string(identifier);
}

} // namespace qm::platform::detail

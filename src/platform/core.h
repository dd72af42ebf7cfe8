#pragma once
// The backend-independent core of the platform: the window registry, the hooks of
// each window, the listener lists, the managed-state registry, the components and
// the run events. The public handles (AppHandle, Window, App) are thin views of it;
// a backend sees it as its BackendHost.

#include "context/shell_context.h"
#include "platform/app.h"
#include "platform/backend.h"
#include "platform/component.h"
#include "platform/instance.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace qm::platform::detail {

// Writes the message to standard error and aborts. Start-up failures end here.
[[noreturn]] void abort_with_message(const std::string& message);

struct BridgeRule;

struct WindowEntry {
    std::string label;
    std::weak_ptr<AppCore> core;

    // Main thread only. The native window stays allocated after it was destroyed
    // (a backend may still be inside one of its calls); `destroyed` says it is gone.
    std::unique_ptr<NativeWindow> native;
    bool destroyed = false;

    NavigationHook on_navigation;
    NewWindowHook on_new_window;
    MediaPermissionHook on_media_permission;

    // Event listeners that the current page registered and the core admitted:
    // handler id -> event name. Main thread only; cleared when the page changes.
    std::map<uint64_t, std::string> listeners;
};

struct AppCore final : BackendHost, std::enable_shared_from_this<AppCore> {
    AppCore();
    ~AppCore() override;

    // One running copy per user: this start's lock on the data folder. First, so
    // that it goes last, once the backend has let go of the web engine's store.
    InstanceLock instance_lock;

    // Fixed once build() succeeded.
    std::optional<context::ShellContext> context;
    std::unique_ptr<Backend> backend;
    std::string invoke_key;
    std::vector<std::shared_ptr<Component>> components;  // registration order
    CommandHandler command_handler;
    SetupHook setup_hook;
    std::vector<WindowEventListener> window_listeners;
    RunEventHandler run_handler;

    // One running copy per user (AppBuilder::single_instance). A second start keeps
    // only `second_start`; a running one holds the lock on the data folder as long
    // as the core lives, and its name on the bus until it quits.
    bool single_instance = false;
    std::optional<SecondStart> second_start;
    std::string bus_name;  // this copy's name on the session bus
    // A later start's activation that came before the main window could exist.
    std::optional<Activation> pending_activation;
    void bring_main_window_forward(const Activation& activation);

    // What a start-up failure does; tests replace it to observe the message.
    std::function<void(const std::string&)> fatal = abort_with_message;

    AppHandle handle() { return AppHandle(shared_from_this()); }

    // Window registry, in creation order. Guarded: lookups may come from any thread.
    mutable std::mutex windows_mutex;
    std::vector<std::shared_ptr<WindowEntry>> windows;
    std::shared_ptr<WindowEntry> find_window(std::string_view label) const;
    Result<Window> create_window(WindowSpec spec);

    // Where a new window's web view keeps site data (WindowSpec::web_data): the
    // incognito store for an incognito window, its own folder when it names one, else
    // the application's store. The backend makes the folders when it opens the store.
    // Without a home folder the application's store is in memory, said once on
    // standard error.
    WebDataStore web_data_for(const WindowSpec& spec);
    bool web_data_failure_reported = false;

    // Managed state: first registration of a type wins.
    mutable std::mutex state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    mutable std::mutex menu_mutex;
    std::vector<MenuEventListener> menu_listeners;
    Menu menu;  // the application's menu as last set

    // The thread that runs the loop; work from any other thread is posted there.
    std::atomic<std::thread::id> main_thread{};
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread.load(); }
    Result<void> post(std::function<void()> task);

    // Drops the hooks and listeners once the loop has ended.
    void release_after_run();

    // Run events: to the components in registration order, then to the handler.
    void dispatch_run_event(const RunEvent& event);
    bool loop_started = false;
    bool ready_reported = false;
    bool exit_requested = false;
    bool exit_reported = false;

    // Events to pages (event component and AppHandle::emit_to): to the windows with
    // the target label, or to every window without one. Main thread only.
    void deliver_event(std::optional<std::string_view> target_label, std::string_view event,
                       const std::string& payload_js);

    // The bridge's settings for this run (invoke key, which pages are local).
    std::shared_ptr<const BridgeRule> bridge_rule;
    void init_bridge();

    // BackendHost
    void loop_ready() override;
    bool navigation_requested(const std::string& label, const base::Url& url) override;
    NewWindowResponse new_window_requested(const std::string& label, const base::Url& url,
                                           NewWindowFeatures features) override;
    MediaAnswer media_requested(const std::string& label, MediaKind kind) override;
    void page_changed(const std::string& label) override;
    void window_event(const std::string& label, const WindowEvent& event) override;
    void menu_item_activated(const std::string& id) override;
    void quit_requested(int exit_code) override;
    void ipc_request(IpcRequest request, std::function<void(IpcResponse)> reply) override;
    std::optional<std::vector<uint8_t>> asset(std::string_view path) override;
    std::vector<std::string> page_scripts() override;
    const context::WindowIcon* window_icon() override;
    void activated(const Activation& activation) override;
};

// The native window of a live entry, or an error naming the window.
Result<NativeWindow*> live_native(const WindowEntry& entry);

// The menu the application shows until the shell sets its own.
Menu default_menu(std::string_view product_name);

// The bridge's page script for a run's invoke key.
std::string bridge_page_script(std::string_view invoke_key);

// Event names that pages and the shell may use: letters, digits, '-', '/', ':', '_'.
bool is_valid_event_name(std::string_view name);

// The script that hands an event to the page's admitted listeners `ids`.
std::string event_dispatch_script(std::string_view event, const std::vector<uint64_t>& ids,
                                  const std::string& payload_js);

// The core components (app, event, image, menu, path, resources, tray, webview,
// window), in that order.
std::vector<std::shared_ptr<Component>> make_core_components();

// Fresh random 16 bytes as Z85 text; a failing random source is fatal.
std::string make_invoke_key();

// The current user's home folder as the system's user database knows it.
std::optional<std::filesystem::path> account_home_folder();

// The per-user folder under an XDG base directory variable, else under the home.
Result<std::filesystem::path> user_folder(const char* xdg_variable, std::string_view home_fallback,
                                          std::string_view identifier);

} // namespace qm::platform::detail

#pragma once
// The application: a copyable handle to it, the builder that assembles it, and the
// run loop. The handle reaches the managed-state registry, the windows, the menu,
// events to pages, the per-user folders and the system opener.

#include "base/result.h"
#include "platform/events.h"
#include "platform/menu.h"
#include "platform/window.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace qm::context {
struct ShellContext;
}

namespace qm::platform {

class Backend;
class Component;
struct Invoke;

using SetupHook = std::function<Result<void>(AppHandle&)>;
using WindowEventListener = std::function<void(Window&, const WindowEvent&)>;
using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;
using MenuEventListener = std::function<void(AppHandle&, const MenuEvent&)>;
using CommandHandler = std::function<bool(Invoke&)>;

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppCore> core);

    const context::ShellContext& context() const;

    // Managed state, one value per type. manage() keeps the first value registered
    // for a type and answers false (dropping the new one) when one exists already.
    template <typename T>
    bool manage(std::shared_ptr<T> state) const
    {
        return manage_erased(std::type_index(typeid(T)), std::move(state));
    }
    template <typename T>
    std::shared_ptr<T> try_state() const
    {
        return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
    }

    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;

    // Posts work to the main thread's event loop; safe from any thread. An error
    // means the loop is gone.
    Result<void> run_on_main_thread(std::function<void()> task) const;

    // Emits an event to every window and web view with this label whose page listens
    // for it. Safe from any thread (delivery is posted to the main thread).
    Result<void> emit_to(std::string_view label, std::string_view event, std::string payload_json) const;

    // Replaces the application's menu.
    Result<void> set_menu(Menu menu) const;
    // Appends a listener called for every menu event of the application.
    void add_menu_event_listener(MenuEventListener listener) const;

    // Per-user folders for the bundle identifier.
    Result<std::filesystem::path> app_data_dir() const;
    Result<std::filesystem::path> app_cache_dir() const;

    // Opens the URL's full text with the system's default application for its scheme.
    Result<void> open_with_system(std::string_view url) const;

    // Asks the application to quit: ExitRequested, then Exit, then the loop ends.
    void request_exit(int exit_code = 0) const;

    // The registered component with this name, or null.
    std::shared_ptr<Component> component(std::string_view name) const;
    template <typename C>
    std::shared_ptr<C> component() const
    {
        for (auto& candidate : components())
            if (auto typed = std::dynamic_pointer_cast<C>(candidate))
                return typed;
        return nullptr;
    }
    std::vector<std::shared_ptr<Component>> components() const;

    const std::string& invoke_key() const;
    const std::shared_ptr<detail::AppCore>& core() const { return m_core; }

private:
    bool manage_erased(std::type_index type, std::shared_ptr<void> state) const;
    std::shared_ptr<void> state_erased(std::type_index type) const;

    std::shared_ptr<detail::AppCore> m_core;
};

// The exit status of a start that found the application running already but could not
// hand over to it (one that did hand over ends with 0).
inline constexpr int SECOND_START_REFUSED_STATUS = 1;

// A start that found the application running already for this user
// (AppBuilder::single_instance): it ends without running.
struct SecondStart {
    enum class Kind {
        HandedOver,  // the running copy was reached and brought its window forward
        Refused,     // a running copy holds the data folder but could not be reached
    };
    Kind kind;
    std::string reason;  // Refused: one line that says why, for standard error
};

class App {
public:
    explicit App(std::shared_ptr<detail::AppCore> core);
    AppHandle handle() const;
    // Set when this start found the application running already: build() made and
    // initialised nothing, and run() ends at once without a loop or run events.
    const std::optional<SecondStart>& second_start() const;
    // Runs the event loop on the calling (main) thread until the application exits;
    // every run event reaches the handler. Answers the loop's exit status. A second
    // start runs no loop: it answers 0 when the running copy came to the front, else
    // says why on standard error and answers SECOND_START_REFUSED_STATUS.
    int run(RunEventHandler handler);

private:
    std::shared_ptr<detail::AppCore> m_core;
};

class AppBuilder {
public:
    // Makes the defaults: a per-run invoke key (16 random bytes as Z85 text; a
    // failing random source is fatal), the core components, the default menu.
    AppBuilder();

    AppBuilder& register_component(std::shared_ptr<Component> component);
    AppBuilder& invoke_handler(CommandHandler handler);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& on_window_event(WindowEventListener listener);
    // One running copy per user and data folder. build() then first takes the
    // application's name (its bundle identifier) on the session bus, or hands over
    // to the copy that holds it, and locks the data folder, whose lock decides where
    // no bus does (or another session's bus holds the name); all before the backend
    // opens the display and before any component initialises.
    AppBuilder& single_instance();

    // Assembles the application; components are initialised in registration order.
    Result<App> build(context::ShellContext context, std::unique_ptr<Backend> backend);

private:
    std::shared_ptr<detail::AppCore> m_core;
};

} // namespace qm::platform

/*
 * Builder, App and handles all share one AppCore through a shared pointer, so any state a handle
 * changes is seen by every other holder. AppBuilder fills the core with the invoke key, the core
 * components and the hooks. build() then checks the component names and installs the context, menu
 * and backend. It optionally claims the single instance, starts the bridge, attaches the backend
 * and initialises the components. App::run drives the backend loop, and handles read or change the
 * core under its mutexes, posting to the main thread where needed.
 */
#include "platform/app.h"

#include "platform/core.h"
#include "platform/invoke.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>

namespace qm::platform {

AppHandle::AppHandle(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

const context::ShellContext& AppHandle::context() const
{
    return *m_core->context;
}

// emplace never overwrites: a second value for the same type is dropped and false is returned, so
// the first registration stays.
bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> state) const
{
    std::lock_guard lock(m_core->state_mutex);
    return m_core->states.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const
{
    std::lock_guard lock(m_core->state_mutex);
    // No registered value gives a null pointer, which try_state() turns into a null typed pointer.
    auto found = m_core->states.find(type);
    return found == m_core->states.end() ? nullptr : found->second;
}

std::optional<Window> AppHandle::get_window(std::string_view label) const
{
    if (auto entry = m_core->find_window(label))
        return Window(entry);
    return std::nullopt;
}

// The windows are copied into Window objects while the lock is held, so callers iterate a snapshot
// that later opens or closes do not change.
std::vector<Window> AppHandle::windows() const
{
    std::lock_guard lock(m_core->windows_mutex);
    std::vector<Window> result;
    result.reserve(m_core->windows.size());
    for (auto& entry : m_core->windows)
        result.emplace_back(entry);
    return result;
}

Result<void> AppHandle::run_on_main_thread(std::function<void()> task) const
{
    return m_core->post(std::move(task));
}

Result<void> AppHandle::emit_to(std::string_view label, std::string_view event, std::string payload_json) const
{
    if (!detail::is_valid_event_name(event))
        return Error("emit: invalid event name \"" + std::string(event) + "\"");
    // The payload becomes part of a script: only a well-formed JSON value may go in.
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded())
        return Error("emit: the payload is not JSON");
    std::string payload_js = payload.dump(-1, ' ', true);
    // Label, name and payload are copied into owned strings because the views the caller passed
    // may be gone when the posted task runs.
    return m_core->post([core = m_core, target = std::string(label), name = std::string(event),
                         payload_js = std::move(payload_js)] { core->deliver_event(target, name, payload_js); });
}

Result<void> AppHandle::set_menu(Menu menu) const
{
    if (!m_core->backend)
        return Error("set menu: the application is not built");
    // Off the main thread, the returned result only says the task was posted. The stored menu
    // changes later, and only if the backend accepts it.
    if (!m_core->on_main_thread()) {
        return m_core->post([core = m_core, menu = std::move(menu)]() mutable {
            if (core->backend->set_menu(menu).ok()) {
                std::lock_guard lock(core->menu_mutex);
                core->menu = std::move(menu);
            }
        });
    }
    // On the main thread, the menu is stored only after the backend has accepted it.
    QM_TRY_VOID(m_core->backend->set_menu(menu));
    std::lock_guard lock(m_core->menu_mutex);
    m_core->menu = std::move(menu);
    return success();
}

void AppHandle::add_menu_event_listener(MenuEventListener listener) const
{
    std::lock_guard lock(m_core->menu_mutex);
    m_core->menu_listeners.push_back(std::move(listener));
}

Result<std::filesystem::path> AppHandle::app_data_dir() const
{
    return detail::user_folder("XDG_DATA_HOME", ".local/share", context().config.identifier);
}

Result<std::filesystem::path> AppHandle::app_cache_dir() const
{
    return detail::user_folder("XDG_CACHE_HOME", ".cache", context().config.identifier);
}

Result<void> AppHandle::open_with_system(std::string_view url) const
{
    if (!m_core->backend)
        return Error("open: the application is not built");
    return m_core->backend->open_with_system(std::string(url));
}

void AppHandle::request_exit(int exit_code) const
{
    // Posted, so a caller inside a hook or a command finishes before the exit runs.
    (void)m_core->post([core = m_core, exit_code] { core->quit_requested(exit_code); });
}

std::shared_ptr<Component> AppHandle::component(std::string_view name) const
{
    // This is a linear scan returning the first match; build() guarantees no two components share
    // a name.
    for (auto& candidate : m_core->components)
        if (candidate->name() == name)
            return candidate;
    return nullptr;
}

std::vector<std::shared_ptr<Component>> AppHandle::components() const
{
    return m_core->components;
}

const std::string& AppHandle::invoke_key() const
{
    return m_core->invoke_key;
}

namespace {

int end_second_start(const SecondStart& second_start)
{
    // A handed-over start ends with 0. A refused one prints its reason on standard error before
    // answering the refused status.
    if (second_start.kind == SecondStart::Kind::HandedOver)
        return 0;
    std::fprintf(stderr, "%s\n", second_start.reason.c_str());
    std::fflush(stderr);
    return SECOND_START_REFUSED_STATUS;
}

} // namespace

App::App(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

AppHandle App::handle() const
{
    return AppHandle(m_core);
}

const std::optional<SecondStart>& App::second_start() const
{
    return m_core->second_start;
}

int App::run(RunEventHandler handler)
{
    // A second start returns here, before the handler is stored or any loop runs, so it sees no
    // run events.
    if (m_core->second_start)
        return end_second_start(*m_core->second_start);
    m_core->run_handler = std::move(handler);
    // The main thread is recorded before the loop starts so that on_main_thread() checks made
    // during the run compare against this thread.
    m_core->main_thread = std::this_thread::get_id();
    int exit_code = m_core->backend->run();
    // A loop that ended on its own (not through a quit request) still ends with Exit.
    if (!m_core->exit_reported) {
        m_core->exit_reported = true;
        m_core->dispatch_run_event(RunEvent{RunEvent::Kind::Exit, exit_code});
    }
    m_core->release_after_run();
    return exit_code;
}

AppBuilder::AppBuilder() : m_core(std::make_shared<detail::AppCore>())
{
    m_core->invoke_key = detail::make_invoke_key();
    m_core->components = detail::make_core_components();
}

AppBuilder& AppBuilder::register_component(std::shared_ptr<Component> component)
{
    m_core->components.push_back(std::move(component));
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler)
{
    m_core->command_handler = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook)
{
    m_core->setup_hook = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventListener listener)
{
    m_core->window_listeners.push_back(std::move(listener));
    return *this;
}

AppBuilder& AppBuilder::single_instance()
{
    m_core->single_instance = true;
    return *this;
}

Result<App> AppBuilder::build(context::ShellContext context, std::unique_ptr<Backend> backend)
{
    if (!backend)
        return Error("no backend to run the application on");
    // The backend is stored before the later steps. Once a build has got that far, every further
    // call is refused, even if that build failed afterwards.
    if (m_core->backend)
        return Error("the application is built already");

    // The views point at names the components own. Duplicates are caught before anything is stored
    // in the core.
    std::set<std::string_view> names;
    for (auto& component : m_core->components)
        if (!names.insert(component->name()).second)
            return Error("component \"" + std::string(component->name()) + "\" is registered twice");

    // The context must be in place before the single-instance claim, because app_data_dir() reads
    // its identifier.
    m_core->context.emplace(std::move(context));
    m_core->menu = detail::default_menu(m_core->context->package.name);
    m_core->backend = std::move(backend);
    if (m_core->single_instance) {
        const auto& config = m_core->context->config;
        auto claim = detail::claim_instance(*m_core->backend, config.product_name, config.identifier,
                                            AppHandle(m_core).app_data_dir());
        // A second start ends here: no display, no component, nothing in the folders.
        if (claim.second_start) {
            // A second start keeps the core without a bridge, attach or initialised components,
            // and run() then ends at once.
            m_core->second_start = std::move(claim.second_start);
            return App(m_core);
        }
        m_core->instance_lock = std::move(claim.lock);
        m_core->bus_name = std::move(claim.bus_name);
    }
    m_core->init_bridge();
    QM_TRY_VOID(m_core->backend->attach(*m_core));

    AppHandle app(m_core);
    // Core components were placed first by the constructor, so they initialise before registered
    // ones. The first failure stops the build and names that component.
    for (auto& component : m_core->components) {
        auto initialised = component->initialize(app);
        if (!initialised.ok())
            return Error("component \"" + std::string(component->name()) +
                         "\" failed to initialise: " + initialised.error_message());
    }
    return App(m_core);
}

} // namespace qm::platform

/*
 * A scripted window backend that keeps every window as a SimWindow record owned by SimBackend and
 * answers the NativeWindow interface through SimNativeWindow, which reads and changes that record.
 * Each native call first passes check, which refuses closed windows and consumes failures injected
 * with fail_next. The user_*, navigate, invoke and choose_* entry points call the attached
 * BackendHost and then drain the posted task queue, so every effect has settled when they return.
 * run calls loop_ready, drains, runs the scenario, requests a quit if nobody called quit, then
 * ends the loop so later posts fail. Logical sizes and positions become physical through the scale
 * factor of the monitor under the window.
 */
#include "platform/sim/sim_backend.h"

#include <cmath>
#include <limits>

namespace qm::platform::sim {

namespace {

// Gives the op name that appears in the message of an injected failure.
const char* op_name(SimOp op)
{
    switch (op) {
    case SimOp::Navigate: return "navigate";
    case SimOp::Eval: return "eval";
    case SimOp::Url: return "url";
    case SimOp::Title: return "title";
    case SimOp::Close: return "close";
    case SimOp::InnerSize: return "inner_size";
    case SimOp::OuterPosition: return "outer_position";
    case SimOp::ScaleFactor: return "scale_factor";
    case SimOp::IsMaximized: return "is_maximized";
    case SimOp::IsMinimized: return "is_minimized";
    case SimOp::IsVisible: return "is_visible";
    case SimOp::IsDecorated: return "is_decorated";
    case SimOp::IsResizable: return "is_resizable";
    case SimOp::IsFullscreen: return "is_fullscreen";
    case SimOp::SetDecorations: return "set_decorations";
    case SimOp::SetOuterPosition: return "set_outer_position";
    case SimOp::SetInnerSize: return "set_inner_size";
    case SimOp::Maximize: return "maximize";
    case SimOp::SetFullscreen: return "set_fullscreen";
    case SimOp::Show: return "show";
    case SimOp::SetFocus: return "set_focus";
    case SimOp::BringToFront: return "bring_to_front";
    }
    return "?";
}

// Rounds logical times scale and clamps it to the uint32 range. 800 at scale 1.25 gives 1000; any
// negative result gives 0.
uint32_t to_physical(double logical, double scale)
{
    double value = std::round(logical * scale);
    if (value <= 0)
        return 0;
    if (value >= double(std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();
    return uint32_t(value);
}

// The signed form for positions, clamped to the int32 range: -10 at scale 1.5 gives -15.
int32_t to_physical_signed(double logical, double scale)
{
    double value = std::round(logical * scale);
    if (value <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (value >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return int32_t(value);
}

// Only these four exact spellings count as a reload. Any other script is only recorded.
bool is_reload_script(std::string_view script)
{
    return script == "window.location.reload()" || script == "location.reload()" ||
           script == "window.location.reload();" || script == "location.reload();";
}

} // namespace

// A window's native side: answers from, and changes, its record.
class SimNativeWindow final : public NativeWindow {
public:
    // Keeps references to the backend and to a record inside a unique_ptr in m_windows. Records
    // are flagged when destroyed but never removed, so the reference stays valid as long as the
    // backend lives.
    SimNativeWindow(SimBackend& backend, SimWindow& window) : m_backend(backend), m_window(window) {}

    Result<void> navigate(const base::Url& url) override
    {
        QM_TRY_VOID(check(SimOp::Navigate));
        // The engine asks the navigation policy for loads the application starts, too.
        // The policy may close the window while it decides.
        if (m_backend.host()->navigation_requested(m_window.label, url) && !m_window.destroyed)
            m_backend.commit_navigation(m_window, url);
        return success();
    }

    Result<void> eval(std::string_view script) override
    {
        QM_TRY_VOID(check(SimOp::Eval));
        m_window.evaluated_scripts.emplace_back(script);
        // A reload commits the current URL again. This records a second navigation and tells the
        // host page_changed; a page with no URL records the script and nothing else.
        if (is_reload_script(script) && m_window.url)
            m_backend.commit_navigation(m_window, *m_window.url);
        return success();
    }

    Result<base::Url> url() override
    {
        QM_TRY_VOID(check(SimOp::Url));
        if (!m_window.url)
            return Error("the page has no URL");
        return *m_window.url;
    }

    Result<std::string> title() override
    {
        QM_TRY_VOID(check(SimOp::Title));
        // A window without a title reads as an empty string rather than an error.
        return m_window.title.value_or("");
    }

    Result<void> close() override
    {
        QM_TRY_VOID(check(SimOp::Close));
        // Destroys the window and reports Destroyed without a CloseRequested event first, unlike
        // user_close.
        m_backend.destroy_window(m_window);
        return success();
    }

    Result<PhysicalSize> inner_size() override { return read(SimOp::InnerSize, m_window.inner_size); }
    Result<PhysicalPosition> outer_position() override { return read(SimOp::OuterPosition, m_window.outer_position); }
    Result<double> scale_factor() override
    {
        QM_TRY_VOID(check(SimOp::ScaleFactor));
        // Uses the monitor under the window's top-left outer corner, and 1.0 when that corner lies
        // on no monitor.
        const Monitor* monitor = m_backend.monitor_at(m_window.outer_position);
        return monitor ? monitor->scale_factor : 1.0;
    }
    Result<bool> is_maximized() override { return read(SimOp::IsMaximized, m_window.maximized); }
    Result<bool> is_minimized() override { return read(SimOp::IsMinimized, m_window.minimized); }
    Result<bool> is_visible() override { return read(SimOp::IsVisible, m_window.visible); }
    Result<bool> is_decorated() override { return read(SimOp::IsDecorated, m_window.decorated); }
    Result<bool> is_resizable() override { return read(SimOp::IsResizable, m_window.resizable); }
    Result<bool> is_fullscreen() override { return read(SimOp::IsFullscreen, m_window.fullscreen); }

    Result<void> set_decorations(bool decorated) override
    {
        QM_TRY_VOID(check(SimOp::SetDecorations));
        m_window.decorated = decorated;
        return success();
    }

    Result<void> set_outer_position(PhysicalPosition position) override
    {
        QM_TRY_VOID(check(SimOp::SetOuterPosition));
        m_window.outer_position = position;
        // Moved is reported even when the position did not change, unlike set_mode, which reports
        // only real changes.
        m_backend.report(m_window.label, WindowEvent{WindowEvent::Kind::Moved, position, {}, false});
        return success();
    }

    Result<void> set_inner_size(PhysicalSize size) override
    {
        QM_TRY_VOID(check(SimOp::SetInnerSize));
        // Clamps to the window's min and max sizes at the current monitor's scale, and always
        // reports Resized.
        m_backend.resize(m_window, size);
        return success();
    }

    Result<void> maximize() override
    {
        QM_TRY_VOID(check(SimOp::Maximize));
        // Can only turn maximized on; leaving that state goes through user_maximize or set_mode.
        m_backend.set_mode(m_window, SimBackend::Mode::Maximized, true);
        return success();
    }

    Result<void> set_fullscreen(bool fullscreen) override
    {
        QM_TRY_VOID(check(SimOp::SetFullscreen));
        m_backend.set_mode(m_window, SimBackend::Mode::Fullscreen, fullscreen);
        return success();
    }

    Result<void> show() override
    {
        QM_TRY_VOID(check(SimOp::Show));
        // Clears minimized and sets visible without any event or change of focus.
        m_window.visible = true;
        m_window.minimized = false;
        return success();
    }

    Result<void> set_focus() override
    {
        QM_TRY_VOID(check(SimOp::SetFocus));
        m_backend.focus(m_window, true);
        return success();
    }

    Result<void> bring_to_front(const Activation& activation) override
    {
        QM_TRY_VOID(check(SimOp::BringToFront));
        // Records the activation, then restores the window and focuses it. The focus change
        // reports events for this window and for any window that loses focus.
        m_window.brought_to_front.push_back(activation);
        m_window.minimized = false;
        m_window.visible = true;
        m_backend.focus(m_window, true);
        return success();
    }

private:
    // A closed window fails every call, and injected failures are not consumed while it is closed.
    // Otherwise each call uses up one pending failure of its op: after fail_next(label, Eval, 2),
    // two evals fail and the third succeeds.
    Result<void> check(SimOp op)
    {
        if (m_window.destroyed)
            return Error("window \"" + m_window.label + "\" is closed");
        auto pending = m_window.failures.find(op);
        if (pending != m_window.failures.end() && pending->second > 0) {
            --pending->second;
            return Error(std::string("simulated failure of ") + op_name(op));
        }
        return success();
    }

    // Passes the same check as the other ops, then returns a copy of the record's field.
    template <typename T>
    Result<T> read(SimOp op, const T& value)
    {
        QM_TRY_VOID(check(op));
        return value;
    }

    SimBackend& m_backend;
    SimWindow& m_window;
};

// A single 1920x1080 monitor at the origin with scale 1.0.
std::vector<Monitor> SimBackend::default_monitors()
{
    return {Monitor{"SIM-1", PhysicalPosition{0, 0}, PhysicalSize{1920, 1080}, 1.0}};
}

SimBackend::SimBackend(std::vector<Monitor> monitors) : m_monitors(std::move(monitors)) {}
SimBackend::~SimBackend() = default;

void SimBackend::set_monitors(std::vector<Monitor> monitors)
{
    m_monitors = std::move(monitors);
}

// Takes answers from bus_answers in order and falls back to Owned once the queue is empty.
// HandedOver and NotAnswered put the name among those owned by others, which bus_name_owned later
// reports; any other answer takes it out again. The time point is ignored.
BusName SimBackend::register_application(const std::string& bus_name, Clock::time_point)
{
    registered_ids.push_back(bus_name);
    BusName answer = BusName::Owned;
    if (!bus_answers.empty()) {
        answer = bus_answers.front();
        bus_answers.pop_front();
    }
    holds_name = answer == BusName::Owned;
    if (answer == BusName::HandedOver || answer == BusName::NotAnswered)
        names_of_others.insert(bus_name);
    else
        names_of_others.erase(bus_name);
    return answer;
}

void SimBackend::unregister_application()
{
    ++unregister_count;
    holds_name = false;
}

void SimBackend::hold_name_until_exit(const std::string& name)
{
    held_until_exit.push_back(name);
}

// Calls the on_name_asked hook first, when one is set, so a scenario can react before the answer
// is given.
bool SimBackend::bus_name_owned(const std::string& name, Clock::time_point)
{
    if (on_name_asked)
        on_name_asked(name);
    return names_of_others.contains(name);
}

// Must come before run and the user-side entry points, which call m_host without checking it.
Result<void> SimBackend::attach(BackendHost& host)
{
    m_host = &host;
    return success();
}

// Monitor rectangles are half-open, and the first match in list order wins. Widening to int64
// keeps position plus width from overflowing. A monitor at x 1920 that is 1280 wide covers x 1920
// to 3199.
const Monitor* SimBackend::monitor_at(PhysicalPosition position) const
{
    for (const auto& monitor : m_monitors) {
        int64_t left = monitor.position.x, top = monitor.position.y;
        if (position.x >= left && position.x < left + int64_t(monitor.size.width) && position.y >= top &&
            position.y < top + int64_t(monitor.size.height))
            return &monitor;
    }
    return nullptr;
}

// The first monitor in the list counts as primary.
const Monitor* SimBackend::primary_monitor() const
{
    return m_monitors.empty() ? nullptr : &m_monitors.front();
}

Result<std::unique_ptr<NativeWindow>> SimBackend::create_window(const WindowSpec& spec)
{
    // An injected creation failure fires once: its message is moved out and the slot is cleared.
    if (m_fail_create) {
        std::string message = std::move(*m_fail_create);
        m_fail_create.reset();
        return Error(message);
    }

    auto record = std::make_unique<SimWindow>();
    SimWindow& window = *record;
    window.label = spec.label;
    window.initial_url = spec.url;
    window.title = spec.title;
    window.requested_size = spec.inner_size;
    window.min_size = spec.min_inner_size;
    window.max_size = spec.max_inner_size;
    window.requested_position = spec.position;
    window.user_agent = spec.user_agent;
    window.main_frame_scripts = spec.main_frame_scripts;
    // Page scripts are copied from the host when the window is created, so later changes on the
    // host do not reach this record.
    window.page_scripts = m_host ? m_host->page_scripts() : std::vector<std::string>{};
    window.has_navigation_hook = bool(spec.on_navigation);
    window.has_new_window_hook = bool(spec.on_new_window);
    window.has_media_hook = bool(spec.on_media_permission);
    window.had_features = spec.features.size || spec.features.position || spec.features.holds_backend_objects();
    window.received_backend_objects = spec.features.holds_backend_objects();
    // The stored spec copy drops its callbacks and releases its features. The has_*_hook and
    // feature flags above keep whether they were present.
    window.spec = spec;
    window.spec.on_navigation = nullptr;
    window.spec.on_new_window = nullptr;
    window.spec.on_media_permission = nullptr;
    window.spec.features.release();

    // Geometry: the requested logical values at the scale of the monitor the window
    // lands on (the first monitor when it lands on none).
    const Monitor* primary = primary_monitor();
    PhysicalPosition position{};
    if (spec.position) {
        // The position is converted at the primary monitor's scale to find where it lands, then
        // converted again at that monitor's scale. A logical x of 2000 on primary scale 1 gives
        // 2000; if that lands on a monitor at scale 2, the result is 4000.
        double scale = primary ? primary->scale_factor : 1.0;
        position = PhysicalPosition{to_physical_signed(spec.position->x, scale),
                                    to_physical_signed(spec.position->y, scale)};
        if (const Monitor* landed = monitor_at(position)) {
            position = PhysicalPosition{to_physical_signed(spec.position->x, landed->scale_factor),
                                        to_physical_signed(spec.position->y, landed->scale_factor)};
        }
    } else if (primary) {
        position = primary->position;
    }
    const Monitor* monitor = monitor_at(position);
    if (!monitor)
        monitor = primary;
    double scale = monitor ? monitor->scale_factor : 1.0;
    PhysicalSize size{to_physical(spec.inner_size.width, scale), to_physical(spec.inner_size.height, scale)};
    // Centering applies only without an explicit position. The signed arithmetic lets a window
    // larger than its monitor get a negative offset. For 800x600 on a 1920x1080 monitor at the
    // origin, the position is (560, 240).
    if (spec.center && !spec.position && monitor) {
        position = PhysicalPosition{monitor->position.x + (int32_t(monitor->size.width) - int32_t(size.width)) / 2,
                                    monitor->position.y + (int32_t(monitor->size.height) - int32_t(size.height)) / 2};
    }
    window.inner_size = clamp_size(window, size, scale);
    window.outer_position = position;
    window.visible = spec.visible;
    window.decorated = spec.decorations;
    window.resizable = spec.resizable;
    // A hidden window never starts focused, even when the spec asks for focus.
    window.focused = spec.focus && spec.visible;
    m_windows.push_back(std::move(record));

    // Initial modes are applied with Report::No, so creation emits no Moved or Resized events.
    if (spec.maximized)
        set_mode(window, Mode::Maximized, true, Report::No);
    if (spec.fullscreen)
        set_mode(window, Mode::Fullscreen, true, Report::No);

    auto native = std::make_unique<SimNativeWindow>(*this, window);

    // The first load, as the engine starts it: asked of the navigation policy.
    Result<base::Url> first = std::holds_alternative<base::Url>(spec.url)
                                  ? Result<base::Url>(std::get<base::Url>(spec.url))
                                  : base::Url::parse(std::string(LOCAL_PAGE_URL) + std::get<AssetPath>(spec.url).path);
    // If the URL fails to parse, the policy refuses it, or the policy closes the window, the
    // window gets about:blank instead.
    if (first.ok() && m_host && m_host->navigation_requested(spec.label, *first) && !window.destroyed)
        commit_navigation(window, *first);
    else if (auto blank = base::Url::parse("about:blank"); blank.ok())
        window.url = *blank;

    return std::unique_ptr<NativeWindow>(std::move(native));
}

// Min is applied before max, so max wins when the two conflict: min 500 and max 400 give 400. Both
// limits are logical and are scaled first.
PhysicalSize SimBackend::clamp_size(const SimWindow& window, PhysicalSize size, double scale) const
{
    if (window.min_size) {
        size.width = std::max(size.width, to_physical(window.min_size->width, scale));
        size.height = std::max(size.height, to_physical(window.min_size->height, scale));
    }
    if (window.max_size) {
        size.width = std::min(size.width, to_physical(window.max_size->width, scale));
        size.height = std::min(size.height, to_physical(window.max_size->height, scale));
    }
    return size;
}

// Does nothing when the flag already has the requested value. The restore geometry is saved only
// when leaving the plain state, so going fullscreen over a maximized window keeps the geometry
// from before maximize. While either mode stays on, the window takes the size and position of the
// monitor under it, or of the primary monitor; otherwise it returns to the saved geometry. Events
// are sent only for real changes.
void SimBackend::set_mode(SimWindow& window, Mode mode, bool on, Report report)
{
    bool& flag = mode == Mode::Maximized ? window.maximized : window.fullscreen;
    if (flag == on)
        return;
    bool was_plain = !window.maximized && !window.fullscreen;
    if (on && was_plain) {
        window.restored_size = window.inner_size;
        window.restored_position = window.outer_position;
    }
    flag = on;

    PhysicalSize size = window.restored_size;
    PhysicalPosition position = window.restored_position;
    if (window.maximized || window.fullscreen) {
        const Monitor* monitor = monitor_at(window.outer_position);
        if (!monitor)
            monitor = primary_monitor();
        if (monitor) {
            size = monitor->size;
            position = monitor->position;
        }
    }
    bool moved = position != window.outer_position;
    bool resized = size != window.inner_size;
    window.outer_position = position;
    window.inner_size = size;
    if (report == Report::No)
        return;
    if (moved)
        this->report(window.label, WindowEvent{WindowEvent::Kind::Moved, position, {}, false});
    if (resized)
        this->report(window.label, WindowEvent{WindowEvent::Kind::Resized, {}, size, false});
}

// Records the href and tells the host that the page changed, when a host is attached.
void SimBackend::commit_navigation(SimWindow& window, const base::Url& url)
{
    window.url = url;
    window.navigations.push_back(url.href());
    if (m_host)
        m_host->page_changed(window.label);
}

// Safe to call twice. The record stays in m_windows flagged destroyed, so window() still finds it
// and check refuses every later native call on it.
void SimBackend::destroy_window(SimWindow& window)
{
    if (window.destroyed)
        return;
    window.destroyed = true;
    window.focused = false;
    closed_windows.push_back(window.label);
    report(window.label, WindowEvent{WindowEvent::Kind::Destroyed, {}, {}, false});
}

void SimBackend::report(const std::string& label, const WindowEvent& event)
{
    if (m_host)
        m_host->window_event(label, event);
}

Result<void> SimBackend::set_menu(const Menu& new_menu)
{
    if (m_fail_menu) {
        std::string message = std::move(*m_fail_menu);
        m_fail_menu.reset();
        return Error(message);
    }
    menu = new_menu;
    ++set_menu_count;
    return success();
}

// May be called from any thread. After run has ended the loop, posting fails instead of queuing.
Result<void> SimBackend::post(std::function<void()> task)
{
    std::lock_guard lock(m_tasks_mutex);
    if (m_loop_ended)
        return Error("the event loop has ended");
    m_tasks.push_back(std::move(task));
    return success();
}

// Takes one task at a time under the lock and runs it outside the lock, so a task can post more
// tasks; those run in the same drain.
void SimBackend::drain()
{
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_tasks_mutex);
            if (m_tasks.empty() || m_loop_ended)
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

int SimBackend::run()
{
    m_host->loop_ready();
    ready = true;
    drain();
    // Taken out, so that what the scenario captured (often the application handle)
    // is released when the loop ends.
    Scenario scenario = std::move(m_scenario);
    // A moved-from std::function has an unspecified state, so it is cleared explicitly and the
    // scenario cannot run twice.
    m_scenario = nullptr;
    if (scenario && !quit_called) {
        scenario(*this);
        drain();
    }
    scenario = nullptr;
    if (!quit_called)
        m_host->quit_requested(0);
    drain();
    {
        // Marking the loop ended under the lock makes later posts fail. Any tasks still queued are
        // discarded unrun.
        std::lock_guard lock(m_tasks_mutex);
        m_loop_ended = true;
        m_tasks.clear();
    }
    return exit_code;
}

void SimBackend::quit(int code)
{
    quit_called = true;
    exit_code = code;
}

std::vector<Monitor> SimBackend::monitors()
{
    return m_monitors;
}

Result<void> SimBackend::open_with_system(const std::string& url)
{
    if (m_fail_open)
        return Error("simulated failure of the system opener");
    opened_with_system.push_back(url);
    return success();
}

// Searches newest first, so a reused label finds the latest record, even a destroyed one.
SimWindow* SimBackend::window(const std::string& label)
{
    for (auto it = m_windows.rbegin(); it != m_windows.rend(); ++it)
        if ((*it)->label == label)
            return it->get();
    return nullptr;
}

// Like window, but a destroyed record counts as absent.
SimWindow* SimBackend::live(const std::string& label)
{
    SimWindow* found = window(label);
    return found && !found->destroyed ? found : nullptr;
}

// Returns false without asking the host when the window is gone or the URL does not parse.
// Otherwise it returns the host's answer, even if the host closed the window, in which case
// nothing is committed.
bool SimBackend::navigate(const std::string& label, std::string_view url_text)
{
    SimWindow* target = live(label);
    auto url = base::Url::parse(url_text);
    if (!target || !url.ok())
        return false;
    bool allowed = m_host->navigation_requested(label, *url);
    if (allowed && !target->destroyed)
        commit_navigation(*target, *url);
    drain();
    return allowed;
}

NewWindowResponse SimBackend::open_window(const std::string& label, std::string_view url_text,
                                          NewWindowFeatures features)
{
    auto url = base::Url::parse(url_text);
    if (!live(label) || !url.ok())
        return NewWindowResponse::deny();
    NewWindowResponse response = m_host->new_window_requested(label, *url, std::move(features));
    drain();
    return response;
}

MediaAnswer SimBackend::media_request(const std::string& label, MediaKind kind)
{
    MediaAnswer answer = m_host->media_requested(label, kind);
    drain();
    return answer;
}

// Always asks for the microphone, then the camera. Either Deny gives Deny, two Grants give Grant,
// and any other mix gives Prompt.
MediaAnswer SimBackend::media_request_audio_video(const std::string& label)
{
    MediaAnswer microphone = media_request(label, MediaKind::Microphone);
    MediaAnswer camera = media_request(label, MediaKind::Camera);
    if (microphone == MediaAnswer::Deny || camera == MediaAnswer::Deny)
        return MediaAnswer::Deny;
    if (microphone == MediaAnswer::Grant && camera == MediaAnswer::Grant)
        return MediaAnswer::Grant;
    return MediaAnswer::Prompt;
}

IpcResponse SimBackend::invoke(const std::string& label, std::string_view origin, std::string_view command,
                               std::string_view args_json, std::string_view key)
{
    // The answer may come from another thread, even after this returned.
    struct Slot {
        std::mutex mutex;
        std::optional<IpcResponse> response;
    };
    auto slot = std::make_shared<Slot>();
    m_host->ipc_request(IpcRequest{label, label, std::string(command), std::string(origin), std::string(key),
                                   std::string(args_json)},
                        [slot](IpcResponse response) {
                            std::lock_guard lock(slot->mutex);
                            if (!slot->response)
                                slot->response = std::move(response);
                        });
    drain();
    std::lock_guard lock(slot->mutex);
    return slot->response.value_or(IpcResponse{});
}

// Skips disabled submenus and disabled items, so choosing them fails the same way as an unknown
// id.
static const CustomItem* find_custom(const Menu& menu, std::string_view id)
{
    for (const auto& submenu : menu.submenus) {
        if (!submenu.enabled)
            continue;
        for (const auto& item : submenu.items)
            if (auto* custom = std::get_if<CustomItem>(&item); custom && custom->id == id && custom->enabled)
                return custom;
    }
    return nullptr;
}

// Unlike find_custom, this ignores the enabled flags.
static bool has_predefined(const Menu& menu, PredefinedKind kind)
{
    for (const auto& submenu : menu.submenus)
        for (const auto& item : submenu.items)
            if (auto* predefined = std::get_if<PredefinedItem>(&item); predefined && predefined->kind == kind)
                return true;
    return false;
}

bool SimBackend::choose_menu_item(const std::string& id)
{
    if (!menu || !find_custom(*menu, id))
        return false;
    m_host->menu_item_activated(id);
    drain();
    return true;
}

// Returns the newest focused live window, otherwise the newest live window, and null when every
// window is destroyed.
SimWindow* SimBackend::focused_window()
{
    for (auto it = m_windows.rbegin(); it != m_windows.rend(); ++it)
        if (!(*it)->destroyed && (*it)->focused)
            return it->get();
    for (auto it = m_windows.rbegin(); it != m_windows.rend(); ++it)
        if (!(*it)->destroyed)
            return it->get();
    return nullptr;
}

// Returns false when the menu lacks the item. Maximize and Fullscreen toggle the key window's
// current state. Fullscreen goes straight to set_mode, so it reports events but drains only once,
// at the end.
bool SimBackend::choose_predefined(PredefinedKind kind)
{
    if (!menu || !has_predefined(*menu, kind))
        return false;
    SimWindow* key_window = focused_window();
    switch (kind) {
    case PredefinedKind::Quit:
        request_quit(0);
        break;
    case PredefinedKind::CloseWindow:
        if (key_window)
            user_close(key_window->label);
        break;
    case PredefinedKind::Minimize:
        if (key_window)
            user_minimize(key_window->label, true);
        break;
    case PredefinedKind::Maximize:
        if (key_window)
            user_maximize(key_window->label, !key_window->maximized);
        break;
    case PredefinedKind::Fullscreen:
        if (key_window)
            set_mode(*key_window, Mode::Fullscreen, !key_window->fullscreen);
        break;
    default:
        break;  // edit actions and the about panel touch nothing the core sees
    }
    drain();
    return true;
}

void SimBackend::request_quit(int code)
{
    m_host->quit_requested(code);
    drain();
}

void SimBackend::activate_from_another_start(Activation activation)
{
    m_host->activated(activation);
    drain();
}

// Sets the position as given in physical pixels and reports Moved. When the window is not live it
// returns before draining.
void SimBackend::user_move(const std::string& label, int32_t x, int32_t y)
{
    SimWindow* target = live(label);
    if (!target)
        return;
    target->outer_position = PhysicalPosition{x, y};
    report(label, WindowEvent{WindowEvent::Kind::Moved, target->outer_position, {}, false});
    drain();
}

// Scales the limits by the monitor under the window, and reports Resized even when clamping leaves
// the size unchanged.
void SimBackend::resize(SimWindow& window, PhysicalSize size)
{
    const Monitor* monitor = monitor_at(window.outer_position);
    double scale = monitor ? monitor->scale_factor : 1.0;
    window.inner_size = clamp_size(window, size, scale);
    report(window.label, WindowEvent{WindowEvent::Kind::Resized, {}, window.inner_size, false});
}

void SimBackend::user_resize(const std::string& label, uint32_t width, uint32_t height)
{
    if (SimWindow* target = live(label))
        resize(*target, PhysicalSize{width, height});
    drain();
}

void SimBackend::user_minimize(const std::string& label, bool minimized)
{
    if (SimWindow* target = live(label))
        target->minimized = minimized;
    drain();
}

void SimBackend::user_maximize(const std::string& label, bool maximized)
{
    if (SimWindow* target = live(label))
        set_mode(*target, Mode::Maximized, maximized);
    drain();
}

// Does nothing for a destroyed window or when the focus state is already the one asked for. When
// focusing, every other focused window first loses focus and reports Focused with false, then this
// window reports its own state.
void SimBackend::focus(SimWindow& window, bool focused)
{
    if (window.destroyed || window.focused == focused)
        return;
    if (focused) {
        for (auto& other : m_windows) {
            if (other.get() != &window && !other->destroyed && other->focused) {
                other->focused = false;
                report(other->label, WindowEvent{WindowEvent::Kind::Focused, {}, {}, false});
            }
        }
    }
    window.focused = focused;
    report(window.label, WindowEvent{WindowEvent::Kind::Focused, {}, {}, focused});
}

void SimBackend::user_focus(const std::string& label, bool focused)
{
    if (SimWindow* target = live(label))
        focus(*target, focused);
    drain();
}

// The host sees CloseRequested, but the window is destroyed whatever it does with the event.
void SimBackend::user_close(const std::string& label)
{
    SimWindow* target = live(label);
    if (!target)
        return;
    report(label, WindowEvent{WindowEvent::Kind::CloseRequested, {}, {}, false});
    destroy_window(*target);
    drain();
}

// Destroys the window with no CloseRequested event and drains even when the window is not live.
void SimBackend::page_close(const std::string& label)
{
    if (SimWindow* target = live(label))
        destroy_window(*target);
    drain();
}

// Adds to any pending count for the op. Destroyed records are found too, but check refuses them
// before using the count. An unknown label is ignored.
void SimBackend::fail_next(const std::string& label, SimOp op, int times)
{
    if (SimWindow* target = window(label))
        target->failures[op] += times;
}

// Fires on the next create_window only; a second call before then replaces the message.
void SimBackend::fail_next_window_creation(std::string message)
{
    m_fail_create = std::move(message);
}

void SimBackend::fail_next_set_menu(std::string message)
{
    m_fail_menu = std::move(message);
}

} // namespace qm::platform::sim

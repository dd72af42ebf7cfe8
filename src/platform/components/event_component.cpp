// The core components. "event" lets pages listen for, and emit, events; the other
// core components are registered by name so that their commands reach the access
// rule, and they offer no command of their own on this platform.

#include "platform/core.h"
#include "platform/invoke.h"

#include <nlohmann/json.hpp>

#include <array>

namespace qm::platform::detail {

// Accepts only a non-empty name made solely of ASCII letters, digits, '-', '/', ':' and '_'. For
// example "app:ready/1" passes, while "a b" and "" fail. Both listen and emit check names here
// before a name reaches a window's listeners or a dispatch script.
bool is_valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Copies the matching window entries under windows_mutex, then works on the copy after the lock is
// released, so eval runs without that mutex held. With no target label every window is a
// candidate; with one, only windows whose label equals it exactly. Each page gets a single
// dispatch script carrying the ids of all its listeners for this exact event name.
void AppCore::deliver_event(std::optional<std::string_view> target_label, std::string_view event,
                            const std::string& payload_js)
{
    std::vector<std::shared_ptr<WindowEntry>> targets;
    {
        std::lock_guard lock(windows_mutex);
        for (auto& entry : windows)
            if (!target_label || entry->label == *target_label)
                targets.push_back(entry);
    }
    for (auto& entry : targets) {
        std::vector<uint64_t> ids;
        for (auto& [id, name] : entry->listeners)
            if (name == event)
                ids.push_back(id);
        if (ids.empty())
            continue;  // this page does not listen: it hears nothing
        // A window whose native view is not live is skipped. The eval result is discarded, so a
        // failing script in one page does not stop delivery to the pages after it.
        if (auto native = live_native(*entry); native.ok())
            (void)(*native)->eval(event_dispatch_script(event, ids, payload_js));
    }
}

namespace {

class EventComponent final : public Component {
public:
    std::string_view name() const override { return "event"; }

    // "emit" passes no target, so it reaches every window. Returning false for any other name
    // tells the caller that the command is unknown here.
    bool invoke(std::string_view command, Invoke& call) override
    {
        if (command == "listen")
            listen(call);
        else if (command == "unlisten")
            unlisten(call);
        else if (command == "emit")
            emit(call, std::nullopt);
        else if (command == "emit_to")
            emit_to(call);
        else
            return false;
        return true;
    }

private:
    // Gives a name only when arguments is an object, "event" is a string and the string passes
    // is_valid_event_name. Any other shape yields nullopt, which each caller turns into a reject.
    static std::optional<std::string> event_name(const Invoke& call)
    {
        if (!call.arguments.is_object())
            return std::nullopt;
        auto found = call.arguments.find("event");
        if (found == call.arguments.end() || !found->is_string())
            return std::nullopt;
        std::string name = found->get<std::string>();
        if (!is_valid_event_name(name))
            return std::nullopt;
        return name;
    }

    // Only a JSON unsigned integer is taken: 7 passes, while -1, 7.5 and "7" yield nullopt. On a
    // non-object, nlohmann's find returns end(), so no object check is needed first.
    static std::optional<uint64_t> id_argument(const Invoke& call, const char* key)
    {
        auto found = call.arguments.find(key);
        if (found == call.arguments.end() || !found->is_number_unsigned())
            return std::nullopt;
        return found->get<uint64_t>();
    }

    static std::shared_ptr<AppCore> core_of(Invoke& call) { return call.app.core(); }

    // Listeners belong to the calling page's own window. They are keyed by handler id, so a second
    // listen with the same id replaces its event name instead of adding a listener. The call
    // resolves with the id as text.
    static void listen(Invoke& call)
    {
        auto event = event_name(call);
        if (!event)
            return call.responder.reject("listen: expected an \"event\" name of letters, digits, -, /, : or _");
        auto id = id_argument(call, "handler");
        if (!id)
            return call.responder.reject("listen: expected a \"handler\" id");
        auto entry = core_of(call)->find_window(call.window_label);
        if (!entry)
            return call.responder.reject("listen: no window \"" + call.window_label + "\"");
        entry->listeners[*id] = *event;
        call.responder.resolve(std::to_string(*id));
    }

    // The listener is removed only when both the id and the event name match. A missing window, an
    // unknown id or a different name still resolves with null; only malformed arguments reject.
    static void unlisten(Invoke& call)
    {
        auto event = event_name(call);
        auto id = id_argument(call, "eventId");
        if (!event || !id)
            return call.responder.reject("unlisten: expected an \"event\" name and an \"eventId\"");
        if (auto entry = core_of(call)->find_window(call.window_label)) {
            auto found = entry->listeners.find(*id);
            if (found != entry->listeners.end() && found->second == *event)
                entry->listeners.erase(found);
        }
        call.responder.resolve("null");
    }

    static void emit(Invoke& call, std::optional<std::string_view> target)
    {
        auto event = event_name(call);
        if (!event)
            return call.responder.reject("emit: expected an \"event\" name of letters, digits, -, /, : or _");
        nlohmann::json payload;
        if (auto found = call.arguments.find("payload"); found != call.arguments.end())
            payload = *found;
        core_of(call)->deliver_event(target, *event, payload.dump(-1, ' ', true));
        call.responder.resolve("null");
    }

    static void emit_to(Invoke& call)
    {
        // The target is a label, or an object naming one.
        std::string target;
        // Accepts {"target": "main"} or {"target": {"label": "main"}}. Any other form, or an empty
        // label, leaves target empty and is rejected below.
        if (call.arguments.is_object()) {
            auto found = call.arguments.find("target");
            if (found != call.arguments.end() && found->is_string())
                target = found->get<std::string>();
            else if (found != call.arguments.end() && found->is_object() && found->contains("label") &&
                     (*found)["label"].is_string())
                target = (*found)["label"].get<std::string>();
        }
        if (target.empty())
            return call.responder.reject("emit_to: expected a \"target\" label");
        // The optional string_view views the local target string; deliver_event finishes using it
        // before this function returns.
        emit(call, target);
    }
};

// A core component with no command here: every call of it reaches "not found".
class NamedComponent final : public Component {
public:
    // Only a view is stored, so the name must outlive the component. make_core_components passes
    // views of literals held in a static array.
    explicit NamedComponent(std::string_view name) : m_name(name) {}
    std::string_view name() const override { return m_name; }
    bool invoke(std::string_view, Invoke&) override { return false; }

private:
    std::string_view m_name;
};

} // namespace

// Builds fresh instances on each call, one per name in the array's order. "event" gets
// EventComponent, and the other eight names get a NamedComponent.
std::vector<std::shared_ptr<Component>> make_core_components()
{
    static constexpr std::array<std::string_view, 9> NAMES{"app",       "event", "image",   "menu",  "path",
                                                           "resources", "tray",  "webview", "window"};
    std::vector<std::shared_ptr<Component>> components;
    for (std::string_view name : NAMES) {
        if (name == "event")
            components.push_back(std::make_shared<EventComponent>());
        else
            components.push_back(std::make_shared<NamedComponent>(name));
    }
    return components;
}

} // namespace qm::platform::detail

#pragma once
// A page's call through the command bridge, as handed to the shell's command handler
// or to a component once the access check admitted it.

#include "platform/app.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace qm::platform {

// Answers a call exactly once; later answers are ignored. Safe from any thread.
class Responder {
public:
    using Sink = std::function<void(bool ok, std::string body)>;
    explicit Responder(Sink sink);
    Responder() = default;

    void resolve(std::string json_body);   // the page's call resolves to this JSON value
    void reject(std::string message);      // the page's call fails with this text
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// The scope values that apply to a component command (from the admitted grants and
// the component-wide scope): deny values win over allow values.
struct ScopeValues {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct Invoke {
    std::string command;       // the whole name as the page sent it
    nlohmann::json arguments;  // null when none
    std::string window_label;
    std::string webview_label;
    std::string origin;        // the calling page's origin URL as the engine reported it
    ScopeValues scopes;        // component commands only
    AppHandle app;
    Responder responder;
};

// The shell's handler for its own commands: true when it took the call.
// CommandHandler: see platform/app.h

} // namespace qm::platform

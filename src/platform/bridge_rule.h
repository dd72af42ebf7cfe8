#pragma once
// The bridge's view of the access rule: who may call what, reduced to what the
// bridge does next. Kept apart from the core's headers so that the rule's own
// header stays the one place that decides.

#include "context/capability_tables.h"
#include "platform/invoke.h"

#include <memory>
#include <string>
#include <string_view>

namespace qm::platform::detail {

// The run's invoke key and which pages count as local: the local page scheme, and
// the frontend's origin when the configuration serves the frontend from a URL
// rather than from a folder of embedded assets.
struct BridgeRule;
std::shared_ptr<const BridgeRule> make_bridge_rule(std::string invoke_key, std::string_view frontend);

struct BridgeVerdict {
    enum class Kind {
        Drop,       // no answer at all
        Refuse,     // answer as failed with `message`
        Own,        // to the shell's command handler
        Component,  // to the component `component`, command `command`, with `scopes`
    };
    Kind kind = Kind::Drop;
    std::string message;
    std::string component;
    std::string command;
    ScopeValues scopes;
};

struct CallFacts {
    std::string_view command;
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view origin;
    std::string_view invoke_key;
};

BridgeVerdict judge_call(const BridgeRule& rule, const context::CapabilityTables& tables, const CallFacts& call);

std::string command_not_found(std::string_view command);
std::string component_not_found(std::string_view component);

} // namespace qm::platform::detail

/*
 * Reduces the access rule to what the bridge does next. make_bridge_rule stores the run's invoke
 * key and, only for an http or https frontend, the local pages under LOCAL_PAGE_SCHEME. judge_call
 * passes each call's facts with that rule to decide_access and maps the decision onto a
 * BridgeVerdict. For component calls it also copies out the allow and deny scope values gathered
 * for the decision's grants, so the verdict owns them.
 */
#include "platform/bridge_rule.h"

#include "platform/access.h"

namespace qm::platform::detail {

struct BridgeRule {
    BridgeAccess access;
};

std::shared_ptr<const BridgeRule> make_bridge_rule(std::string invoke_key, std::string_view frontend)
{
    auto rule = std::make_shared<BridgeRule>();
    rule->access.invoke_key = std::move(invoke_key);
    // No further scheme is registered with the web views.
    auto url = base::Url::parse(frontend);
    // A frontend that fails to parse or has another scheme, such as a folder of assets, leaves
    // local_pages unset, and so does a LocalPages::make that fails.
    bool served_from_url = url.ok() && (url->scheme() == "http" || url->scheme() == "https");
    if (served_from_url) {
        if (auto pages = LocalPages::make(std::string(LOCAL_PAGE_SCHEME), frontend, {}); pages.ok())
            rule->access.local_pages = std::move(pages).value();
    }
    return rule;
}

BridgeVerdict judge_call(const BridgeRule& rule, const context::CapabilityTables& tables, const CallFacts& call)
{
    AccessDecision decision = decide_access(
        tables, rule.access,
        CallRecord{call.command, call.window_label, call.webview_label, call.origin, call.invoke_key});

    BridgeVerdict verdict;
    switch (decision.kind) {
    case AccessDecision::Kind::Drop:
        verdict.kind = BridgeVerdict::Kind::Drop;
        break;
    case AccessDecision::Kind::Refuse:
        verdict.kind = BridgeVerdict::Kind::Refuse;
        verdict.message = std::move(decision.message);
        break;
    case AccessDecision::Kind::DispatchOwn:
        verdict.kind = BridgeVerdict::Kind::Own;
        break;
    case AccessDecision::Kind::DispatchComponent: {
        verdict.kind = BridgeVerdict::Kind::Component;
        verdict.component = std::string(decision.component);
        verdict.command = std::string(decision.command);
        // gather_scope_values yields pointers into the tables; each value is copied into the
        // verdict.
        ScopeRefs refs = gather_scope_values(tables, decision.component, decision.grants);
        for (const nlohmann::json* value : refs.allow)
            verdict.scopes.allow.push_back(*value);
        for (const nlohmann::json* value : refs.deny)
            verdict.scopes.deny.push_back(*value);
        break;
    }
    }
    return verdict;
}

std::string command_not_found(std::string_view command)
{
    return command_not_found_message(command);
}

std::string component_not_found(std::string_view component)
{
    return component_not_found_message(component);
}

} // namespace qm::platform::detail

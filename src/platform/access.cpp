/*
 * Decides whether a page's command call may run and what it may reach. decide_access first
 * compares the call's key with the run's key. It then classes the caller as local or remote
 * through LocalPages, splits component commands, and consults the capability tables through
 * match_grants, where a deny that fits the caller outweighs every allow. The admitted grants feed
 * gather_scope_values and check_fetch_url. These collect scope values from the grants and the
 * component, and check a URL against the http scopes. The message helpers fill the placeholder in
 * the error texts.
 */
#include "platform/access.h"

#include <algorithm>

namespace qm::platform {

namespace {

// Replaces the first "{}" in text with value and leaves any later ones as they are. For example,
// "{} is not allowed" with "x" gives "x is not allowed".
std::string fill_placeholder(std::string_view text, std::string_view value)
{
    std::string out;
    auto at = text.find("{}");
    out.reserve(text.size() + value.size());
    out.append(text.substr(0, at));
    out.append(value);
    out.append(text.substr(at + 2));
    return out;
}

// Compares the whole of both keys whatever their contents, so the time taken says
// nothing about how much of a guessed key was right.
bool keys_equal(std::string_view sent, std::string_view expected)
{
    // A length mismatch already makes the result false, yet the loop still visits every byte of
    // expected, and bytes missing from sent count as 0. Example: sent "ab" and expected "abc" set
    // difference to 1 from the sizes, and 0 ^ 'c' adds more bits.
    unsigned char difference = sent.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        unsigned char a = i < sent.size() ? static_cast<unsigned char>(sent[i]) : 0;
        difference |= a ^ static_cast<unsigned char>(expected[i]);
    }
    return difference == 0;
}

// A local grant admits only local callers. Any other grant needs a remote caller with a URL that
// its URL pattern matches, so a local caller never fits a remote grant even when its URL would
// match.
bool context_matches(const context::GrantContext& grant, const Caller& caller)
{
    if (grant.kind() == context::GrantContextKind::Local)
        return caller.kind == Caller::Kind::Local;
    return caller.kind == Caller::Kind::Remote && caller.url && grant.url()->matches(*caller.url);
}

bool any_label_matches(const std::vector<base::Glob>& patterns, std::string_view label)
{
    return std::any_of(patterns.begin(), patterns.end(),
                       [label](const base::Glob& pattern) { return pattern.matches(label); });
}

// Stores pointers into scope, so the refs are valid only while the tables they point into stay
// alive and unchanged.
void append_scope(ScopeRefs& refs, const context::CommandScope& scope)
{
    for (const auto& value : scope.allow)
        refs.allow.push_back(&value);
    for (const auto& value : scope.deny)
        refs.deny.push_back(&value);
}

Result<std::vector<base::UrlPattern>> parse_url_values(const std::vector<nlohmann::json>& values)
{
    std::vector<base::UrlPattern> patterns;
    patterns.reserve(values.size());
    for (const auto& value : values) {
        auto url = value.is_object() ? value.find("url") : value.end();
        if (!value.is_object() || url == value.end() || !url->is_string())
            return Error("http scope: expected an object with a \"url\" text, got " + value.dump());
        auto pattern = base::UrlPattern::parse(url->get_ref<const std::string&>());
        if (!pattern.ok())
            return Error("http scope: " + pattern.error_message());
        patterns.push_back(std::move(pattern).value());
    }
    return patterns;
}

bool any_pattern_matches(const std::vector<base::UrlPattern>& patterns, const base::Url& url)
{
    return std::any_of(patterns.begin(), patterns.end(),
                       [&url](const base::UrlPattern& pattern) { return pattern.matches(url); });
}

} // namespace

std::string not_allowed_message(std::string_view command) { return fill_placeholder(NOT_ALLOWED_TEXT, command); }
std::string command_not_found_message(std::string_view command) { return fill_placeholder(COMMAND_NOT_FOUND_TEXT, command); }
std::string component_not_found_message(std::string_view component) { return fill_placeholder(COMPONENT_NOT_FOUND_TEXT, component); }
std::string url_not_in_scope_message(std::string_view url) { return fill_placeholder(URL_NOT_IN_SCOPE_TEXT, url); }

// For a name that is the prefix followed by "a|b|c", the split at the first bar gives component
// "a" and command "b", and anything after a second bar is dropped. Without a bar the command is
// empty. A name without the prefix is no component command.
std::optional<ComponentCommand> split_component_command(std::string_view name)
{
    if (!name.starts_with(COMPONENT_COMMAND_PREFIX))
        return std::nullopt;
    name.remove_prefix(COMPONENT_COMMAND_PREFIX.size());
    auto bar = name.find('|');
    if (bar == std::string_view::npos)
        return ComponentCommand{name, {}};
    std::string_view command = name.substr(bar + 1);
    return ComponentCommand{name.substr(0, bar), command.substr(0, command.find('|'))};
}

LocalPages LocalPages::shell_defaults()
{
    auto pages = make(std::string(LOCAL_PAGE_SCHEME), LOCAL_PAGE_URL, {});
    // The constants above always parse.
    return std::move(pages).value();
}

// Builds the plain origin from the local scheme and LOCAL_PAGE_HOST, plus a form ending in a
// slash. It keeps the application URL's scheme, host (empty when there is none) and port for the
// second rule of is_local.
Result<LocalPages> LocalPages::make(std::string local_scheme, std::string_view application_url,
                                    std::vector<std::string> custom_schemes)
{
    auto app = base::Url::parse(application_url);
    if (!app.ok())
        return Error("application URL \"" + std::string(application_url) + "\": " + app.error_message());
    LocalPages pages;
    pages.m_plain_origin = local_scheme + "://" + std::string(LOCAL_PAGE_HOST);
    pages.m_plain_origin_with_slash = pages.m_plain_origin + "/";
    pages.m_local_scheme = std::move(local_scheme);
    pages.m_app_scheme = std::string(app->scheme());
    pages.m_app_host = std::string(app->host().value_or(""));
    pages.m_app_port = app->port();
    pages.m_custom_schemes = std::move(custom_schemes);
    return pages;
}

// Origins are compared part by part, so a path on the application URL never matters.
bool LocalPages::is_local(const base::Url& origin) const
{
    auto host = origin.host();
    // 1. The local page scheme on the local page URL's domain.
    if (origin.scheme() == m_local_scheme && host && *host == LOCAL_PAGE_HOST)
        return true;
    // 2. The scheme, host and port of the application URL.
    if (origin.scheme() == m_app_scheme && host.value_or("") == m_app_host && origin.port() == m_app_port)
        return true;
    // 3. A custom scheme the web views serve.
    return std::find(m_custom_schemes.begin(), m_custom_schemes.end(), origin.scheme()) != m_custom_schemes.end();
}

// Returns pointers into the allowed grants of tables, valid while tables lives. An empty result
// means refused, whether by a fitting deny, an unknown key or no fitting allow.
AdmittedGrants match_grants(const context::CapabilityTables& tables, std::string_view command_key,
                            std::string_view window_label, std::string_view webview_label,
                            const Caller& caller)
{
    // 1. A deny whose context fits the caller wins, whatever its label patterns.
    if (auto denied = tables.denied.find(command_key); denied != tables.denied.end()) {
        for (const auto& grant : denied->second)
            if (context_matches(grant.context, caller))
                return {};
    }
    // 2. The allowed grants that fit the caller's context and one of its labels.
    AdmittedGrants admitted;
    auto allowed = tables.allowed.find(command_key);
    if (allowed == tables.allowed.end())
        return admitted; // 3. an unknown key admits nothing
    for (const auto& grant : allowed->second) {
        if (!context_matches(grant.context, caller))
            continue;
        // A grant fits when its webview patterns match the webview label or its window patterns
        // match the window label; one match is enough.
        if (any_label_matches(grant.webviews, webview_label) || any_label_matches(grant.windows, window_label))
            admitted.push_back(&grant);
    }
    return admitted;
}

AccessDecision decide_access(const context::CapabilityTables& tables, const BridgeAccess& bridge,
                             const CallRecord& call)
{
    AccessDecision decision;
    // A call without the run's key did not come from a page the shell set up:
    // it gets no answer and never reaches the tables.
    if (!keys_equal(call.invoke_key, bridge.invoke_key)) {
        decision.kind = AccessDecision::Kind::Drop;
        return decision;
    }

    // When the origin is neither the plain local origin nor a parseable URL, the caller keeps its
    // default kind and gets no URL, so no remote grant can fit it.
    Caller caller;
    // Declared outside the branch so that caller.url, which points into it, stays valid through
    // match_grants.
    std::optional<base::Url> origin;
    if (bridge.local_pages.is_plain_local_origin(call.origin)) {
        caller.kind = Caller::Kind::Local;
    } else if (auto parsed = base::Url::parse(call.origin); parsed.ok()) {
        origin = std::move(parsed).value();
        caller.url = &*origin;
        if (bridge.local_pages.is_local(*origin))
            caller.kind = Caller::Kind::Local;
    }

    auto component_command = split_component_command(call.command);
    // The shell's own commands from its own pages need no grant while the tables
    // hold no permissions of the application's own.
    if (!component_command && caller.kind == Caller::Kind::Local && !tables.app_manifest_present) {
        decision.kind = AccessDecision::Kind::DispatchOwn;
        return decision;
    }

    decision.grants = match_grants(tables, call.command, call.window_label, call.webview_label, caller);
    // The channel data fetch command goes on even with no admitted grants; every other command
    // needs at least one.
    if (decision.grants.empty() && call.command != CHANNEL_DATA_FETCH_COMMAND) {
        decision.kind = AccessDecision::Kind::Refuse;
        decision.message = not_allowed_message(call.command);
        return decision;
    }
    if (component_command) {
        decision.kind = AccessDecision::Kind::DispatchComponent;
        decision.component = component_command->component;
        decision.command = component_command->command;
    } else {
        decision.kind = AccessDecision::Kind::DispatchOwn;
    }
    return decision;
}

// Collects allow and deny values from the scope of each admitted grant, then from the component's
// own scope. Grants without a scope id, or whose id is not in the table, add nothing.
ScopeRefs gather_scope_values(const context::CapabilityTables& tables, std::string_view component,
                              const AdmittedGrants& grants)
{
    ScopeRefs refs;
    for (const context::CommandGrant* grant : grants) {
        if (!grant->scope_id)
            continue;
        if (auto scope = tables.scopes.find(*grant->scope_id); scope != tables.scopes.end())
            append_scope(refs, scope->second);
    }
    if (auto scope = tables.component_scopes.find(component); scope != tables.component_scopes.end())
        append_scope(refs, scope->second);
    return refs;
}

Result<HttpUrlScope> parse_http_url_scope(const context::CommandScope& scope)
{
    HttpUrlScope parsed;
    parsed.allow = QM_TRY(parse_url_values(scope.allow));
    parsed.deny = QM_TRY(parse_url_values(scope.deny));
    return parsed;
}

// Any deny in any scope refuses at once. Otherwise at least one allow across all scopes is needed,
// so an empty span refuses every URL.
Result<void> check_http_url(std::span<const std::shared_ptr<const HttpUrlScope>> scopes, const base::Url& url)
{
    bool allowed = false;
    for (const auto& scope : scopes) {
        if (any_pattern_matches(scope->deny, url))
            return Error(url_not_in_scope_message(url.href()));
        allowed = allowed || any_pattern_matches(scope->allow, url);
    }
    if (!allowed)
        return Error(url_not_in_scope_message(url.href()));
    return success();
}

Result<void> check_fetch_url(const context::CapabilityTables& tables, const AdmittedGrants& grants,
                             const base::Url& url)
{
    // The extra parentheses keep the commas of the template call from splitting the macro
    // argument.
    auto scopes = QM_TRY((parsed_scopes<HttpUrlScope>(tables, "http", grants, parse_http_url_scope)));
    return check_http_url(scopes, url);
}

} // namespace qm::platform

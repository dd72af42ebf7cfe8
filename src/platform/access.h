#pragma once
// The access rule of the command bridge: for every call a page makes, decide
// from plain values whether it is dropped, refused, or dispatched (and with which
// grants). The bridge calls decide_access() and nothing else to decide; the tables
// are read-only after start-up, so the check itself takes no lock.
//
// Command names: "plugin:<component>|<command>" is a component command, every
// other name is one of the shell's own commands.
//
// The channel-data fetch command, CHANNEL_DATA_FETCH_COMMAND, is how a page pulls
// the body of a large answer that the bridge parked for it. It carries nothing of
// its own (only data the page was already allowed to receive), so the rule lets it
// through for every page whose invoke key is right; its dispatcher must still hand
// out data only to the web view it was parked for.

#include "platform/local_page.h"
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/url.h"
#include "base/url_pattern.h"
#include "context/capability_tables.h"

namespace qm::platform {

inline constexpr std::string_view COMPONENT_COMMAND_PREFIX = "plugin:";
inline constexpr std::string_view CHANNEL_DATA_FETCH_COMMAND = "plugin:__internal|fetch_channel_data";

// Texts of failed calls; the placeholder is filled by the helpers below.
inline constexpr std::string_view NOT_ALLOWED_TEXT = "Command {} not allowed by ACL";
inline constexpr std::string_view COMMAND_NOT_FOUND_TEXT = "Command {} not found";
inline constexpr std::string_view COMPONENT_NOT_FOUND_TEXT = "plugin {} not found";
inline constexpr std::string_view URL_NOT_IN_SCOPE_TEXT = "url not allowed on the configured scope: {}";

std::string not_allowed_message(std::string_view command);
std::string command_not_found_message(std::string_view command);
std::string component_not_found_message(std::string_view component);
std::string url_not_in_scope_message(std::string_view url);

// "plugin:http|fetch" gives component "http" and command "fetch"; "plugin:http"
// gives "http" and the empty command; "plugin:a|b|c" gives "a" and "b".
struct ComponentCommand {
    std::string_view component;
    std::string_view command;

    bool operator==(const ComponentCommand&) const = default;
};
std::optional<ComponentCommand> split_component_command(std::string_view name);

// Which pages count as the shell's own. Built once per run.
class LocalPages {
public:
    // The shipped setting: the local page scheme, its URL as the application URL,
    // and no further custom scheme.
    static LocalPages shell_defaults();
    // `application_url` must parse; `custom_schemes` are the schemes the web views
    // serve beside the local page scheme, compared as exact text.
    static Result<LocalPages> make(std::string local_scheme, std::string_view application_url,
                                   std::vector<std::string> custom_schemes);

    bool is_local(const base::Url& origin) const;
    // The origin the engine sends for the shell's own pages, spelled exactly;
    // lets the common call skip parsing. Anything else still goes through is_local().
    bool is_plain_local_origin(std::string_view origin) const
    {
        return origin == m_plain_origin || origin == m_plain_origin_with_slash;
    }

private:
    LocalPages() = default;

    std::string m_plain_origin;            // "qmshell://localhost"
    std::string m_plain_origin_with_slash; // "qmshell://localhost/"

    std::string m_local_scheme;
    std::string m_app_scheme;
    std::string m_app_host;
    std::optional<std::uint16_t> m_app_port;
    std::vector<std::string> m_custom_schemes;
};

// Settings of the bridge for one run.
struct BridgeAccess {
    std::string invoke_key; // the run's key; every call must carry it
    LocalPages local_pages = LocalPages::shell_defaults();
};

// Who is calling: a local page, or a remote page with its URL (absent when the
// engine's origin text was not a URL; such a caller matches no remote grant).
struct Caller {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Remote;
    const base::Url* url = nullptr;
};

using AdmittedGrants = std::vector<const context::CommandGrant*>;

// The grants admitting the call, in list order; empty means none.
AdmittedGrants match_grants(const context::CapabilityTables& tables, std::string_view command_key,
                            std::string_view window_label, std::string_view webview_label,
                            const Caller& caller);

// One call as it reaches the bridge.
struct CallRecord {
    std::string_view command;       // the whole name as the page sent it
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view origin;        // the URL the engine attached (Origin header), never the page's claim
    std::string_view invoke_key;    // as the page sent it
};

struct AccessDecision {
    enum class Kind {
        Drop,              // wrong invoke key: no answer at all
        Refuse,            // answer as failed with `message`
        DispatchOwn,       // to the shell's command handler
        DispatchComponent, // to `component`, command `command`, with `grants`
    };
    Kind kind = Kind::Drop;
    std::string message;
    std::string_view component; // views into the call's command name
    std::string_view command;
    AdmittedGrants grants;
};

AccessDecision decide_access(const context::CapabilityTables& tables, const BridgeAccess& bridge,
                             const CallRecord& call);

// Scope lookup for a component running an admitted command: the command scopes
// of the admitted grants, in grant order, then the component-wide scope.
struct ScopeRefs {
    std::vector<const nlohmann::json*> allow;
    std::vector<const nlohmann::json*> deny;
};
ScopeRefs gather_scope_values(const context::CapabilityTables& tables, std::string_view component,
                              const AdmittedGrants& grants);

// The same lookup in a component's parsed form, each scope parsed once per run and
// kept in the tables' scope state cache. `parse` turns a CommandScope into
// Result<Parsed>.
template <typename Parsed, typename Parse>
Result<std::vector<std::shared_ptr<const Parsed>>> parsed_scopes(const context::CapabilityTables& tables,
                                                                 std::string_view component,
                                                                 const AdmittedGrants& grants, Parse&& parse)
{
    std::vector<std::shared_ptr<const Parsed>> parsed;
    for (const context::CommandGrant* grant : grants) {
        if (!grant->scope_id)
            continue;
        auto scope = tables.scopes.find(*grant->scope_id);
        context::ScopeState* slot = tables.scope_states.slot(*grant->scope_id);
        if (scope == tables.scopes.end() || !slot)
            return Error("scope " + std::to_string(*grant->scope_id) + " is missing from the tables");
        auto value = slot->get_or_try_insert<Parsed>([&] { return parse(scope->second); });
        if (!value.ok())
            return value.error();
        parsed.push_back(std::move(value).value());
    }
    if (auto scope = tables.component_scopes.find(component); scope != tables.component_scopes.end()) {
        auto value = tables.scope_states.component_slot().get_or_try_insert<Parsed>(
            component, [&] { return parse(scope->second); });
        if (!value.ok())
            return value.error();
        parsed.push_back(std::move(value).value());
    }
    return parsed;
}

// The HTTP fetch component's parsed scope: the "url" patterns of the values.
struct HttpUrlScope {
    std::vector<base::UrlPattern> allow;
    std::vector<base::UrlPattern> deny;
};
Result<HttpUrlScope> parse_http_url_scope(const context::CommandScope& scope);

// A request URL passes when no deny pattern matches it and an allow pattern does;
// with no allow pattern at all nothing passes.
Result<void> check_http_url(std::span<const std::shared_ptr<const HttpUrlScope>> scopes, const base::Url& url);

// The lookup and the test together, as the HTTP fetch component runs them.
Result<void> check_fetch_url(const context::CapabilityTables& tables, const AdmittedGrants& grants,
                             const base::Url& url);

} // namespace qm::platform

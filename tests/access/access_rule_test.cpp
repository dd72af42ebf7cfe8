// The bridge's access rule over the shipped tables: every command of every manifest,
// the shell's own command and malformed names, from local and remote pages of the
// main window and of a sign-in popup, with the right and a wrong invoke key.

#include <gtest/gtest.h>

#include <set>

#include "platform/access.h"
#include "shipped_tables.h"

namespace qm::platform {
// Google Test finds this printer by argument-dependent lookup because it sits in the enum's own
// namespace, so failed assertions print the kind's name instead of a number. The array is indexed
// by the enum's value, so its order must follow the order in which the kinds are declared.
void PrintTo(AccessDecision::Kind kind, std::ostream* out)
{
    const char* names[] = {"Drop", "Refuse", "DispatchOwn", "DispatchComponent"};
    *out << names[static_cast<int>(kind)];
}
} // namespace qm::platform

namespace {

using namespace qm::platform;
using qm::context::CapabilityTables;
using qm::context::CommandGrant;
using qm::context::CommandScope;
using qm::context::GrantContext;
using Kind = AccessDecision::Kind;

constexpr std::string_view RUN_KEY = "f!3kQ0a.Zr8B/wQ+x2]m"; // 20 characters, as Z85 makes them
constexpr std::string_view WRONG_KEY = "f!3kQ0a.Zr8B/wQ+x2]n";

// Every test uses the same bridge: the right invoke key plus the shell's default rule for which
// pages count as local.
BridgeAccess shipped_bridge() { return BridgeAccess{std::string(RUN_KEY), LocalPages::shell_defaults()}; }

// `compile` returns a variant, and `std::get` throws `bad_variant_access` when it holds no Glob. A
// malformed pattern in a fixture therefore fails the test at once rather than yielding an empty
// pattern.
qm::base::Glob glob(std::string_view text) { return std::get<qm::base::Glob>(qm::base::Glob::compile(text)); }

// `window` serves as both the window label and the web view label of the call. `local` is what the
// rule is expected to decide about `origin`, not something computed from it.
struct Page {
    const char* name;
    const char* window;
    const char* origin;
    bool local;
};
// These are the four callers the sweep uses: the main window and the sign-in popup, each with a
// local and a remote origin.
const Page PAGES[] = {
    {"local page in main", "main", "qmshell://localhost", true},
    {"remote page in main", "main", "https://app.quillmoor.com", false},
    {"local page in signin-0", "signin-0", "qmshell://localhost", true},
    {"remote page in signin-0", "signin-0", "https://accounts.google.com", false},
};

// Every command any manifest names, allowed or denied, as the page would call it.
std::set<std::string> every_manifest_command(const CapabilityTables& tables)
{
    // A set removes duplicates, so a command named by several permissions, or by both an allow and
    // a deny list, is tested once, and the sweep runs in sorted order.
    std::set<std::string> keys;
    for (const auto& [key, manifest] : tables.manifests) {
        // A manifest key with the five-character "core:" prefix drops it, so a key "core:window"
        // with command "title" gives "plugin:window|title".
        std::string component = key.starts_with("core:") ? key.substr(5) : key;
        for (const auto& [identifier, permission] : manifest.permissions) {
            for (const auto& command : permission.commands_allow)
                keys.insert("plugin:" + component + "|" + command);
            for (const auto& command : permission.commands_deny)
                keys.insert("plugin:" + component + "|" + command);
        }
    }
    return keys;
}

// `component`, `command` and `grants` are compared only when the kind is DispatchComponent. The
// other kinds leave them empty and zero.
struct Expected {
    Kind kind;
    std::string message;
    std::string component;
    std::string command;
    std::size_t grants = 0;
};

// The outcome the rule must give, written from the rule's table rather than its code.
Expected expected_outcome(const std::string& name, const Page& page, bool right_key,
                          const std::set<std::string>& granted)
{
    // The key is checked first. A wrong key drops every call, including the channel-data command
    // and calls from local pages.
    if (!right_key)
        return {Kind::Drop, "", "", "", 0};
    const bool component = name.starts_with("plugin:");
    // The channel-data command goes to the internal component from any page and window, with no
    // grants. This check comes before the own/component split.
    if (name == CHANNEL_DATA_FETCH_COMMAND)
        return {Kind::DispatchComponent, "", "__internal", "fetch_channel_data", 0};
    // A name without the exact "plugin:" prefix is an own command. Local pages dispatch it whether
    // or not the handler knows it, and remote pages are refused.
    if (!component)
        return page.local ? Expected{Kind::DispatchOwn, "", "", "", 0}
                          : Expected{Kind::Refuse, "Command " + name + " not allowed by ACL", "", "", 0};
    // A component command is admitted only for a local page in main whose full name is in the
    // granted set. Every remote page and every call from the popup is refused.
    const bool admitted = page.local && std::string_view(page.window) == "main" && granted.contains(name);
    if (!admitted)
        return {Kind::Refuse, "Command " + name + " not allowed by ACL", "", "", 0};
    // The component runs from index 7, just after "plugin:", up to the first bar. For
    // "plugin:window|title", bar is 13, so the component is substr(7, 6) = "window" and the
    // command is "title". Only the HTTP component's commands expect two grants.
    auto bar = name.find('|');
    return {Kind::DispatchComponent, "", name.substr(7, bar - 7), name.substr(bar + 1),
            name.starts_with("plugin:http|") ? 2u : 1u};
}

// The parameter is a function that returns the tables, so each source is built lazily when its own
// instance runs.
class AccessSweep : public ::testing::TestWithParam<const CapabilityTables& (*)()> {};
// The name generator labels instance 0 "Resolved" (the loaded tables) and instance 1 "Generated".
INSTANTIATE_TEST_SUITE_P(Sources, AccessSweep,
                         ::testing::Values(&qm::test::loaded_tables, &qm::test::generated_tables),
                         [](const auto& info) { return info.index == 0 ? "Resolved" : "Generated"; });

TEST_P(AccessSweep, EveryCommandFromEveryPageMatchesTheRule)
{
    // GetParam() yields the function pointer, and the second call runs it to get the tables.
    const CapabilityTables& tables = GetParam()();
    const BridgeAccess bridge = shipped_bridge();
    const std::set<std::string> granted = qm::test::granted_command_keys();

    std::vector<std::string> names;
    for (const auto& key : every_manifest_command(tables))
        names.push_back(key);
    // The number of distinct manifest commands is pinned as a sum of fixed counts. Any change to
    // the manifests stops the test here, before the sweep runs.
    ASSERT_EQ(names.size(), 16u + 4 + 5 + 22 + 8 + 1 + 12 + 18 + 79 + 5 + 3 + 4 + 3);
    // These names are in no manifest: near-misses of an own command, truncated or over-split
    // component names, wrong case, stray spaces, a "core:" prefix left inside the name, the empty
    // name, a lone bar and internal component names.
    for (const char* odd : {"orq_update_status", "orq_update_Status", "orq_update_statu", "plugin:http", "plugin:",
                            "plugin:|", "plugin:http|", "plugin:http|fetch|extra", "plugin:window|Title",
                            "plugin:core:window|title", "plugin:window |title", "Plugin:window|title", "", "|",
                            "plugin:__internal|fetch_channel_data", "plugin:__internal|other"})
        names.push_back(odd);

    // This counts admitted component dispatches that carry at least one grant, across both keys
    // and all four pages.
    std::size_t admitted = 0;
    for (const std::string& name : names) {
        for (const Page& page : PAGES) {
            for (bool right_key : {true, false}) {
                // The page's window label is passed twice, so the web view label always equals the
                // window label in the sweep.
                CallRecord call{name, page.window, page.window, page.origin, right_key ? RUN_KEY : WRONG_KEY};
                AccessDecision decision = decide_access(tables, bridge, call);
                Expected expected = expected_outcome(name, page, right_key, granted);
                SCOPED_TRACE(name + " / " + page.name + (right_key ? " / right key" : " / wrong key"));
                // ASSERT stops the whole test at the first wrong kind. A wrong kind would make the
                // message and field checks that follow meaningless.
                ASSERT_EQ(decision.kind, expected.kind);
                EXPECT_EQ(decision.message, expected.message);
                if (decision.kind == Kind::DispatchComponent) {
                    EXPECT_EQ(decision.component, expected.component);
                    EXPECT_EQ(decision.command, expected.command);
                    EXPECT_EQ(decision.grants.size(), expected.grants);
                    // A DispatchComponent decision with no grants, such as the channel-data
                    // command, is not counted.
                    admitted += decision.grants.empty() ? 0 : 1;
                }
                // Whatever the kind, a page that is not local must never come back with grants.
                if (!page.local) {
                    EXPECT_TRUE(decision.grants.empty()) << "a remote page was admitted";
                }
            }
        }
    }
    EXPECT_EQ(admitted, 99u); // only from the local page in main
}

// The fixture uses the generated tables and the shipped bridge. `call` reuses the window label as
// the web view label and sends the right key unless told otherwise.
class AccessRule : public ::testing::Test {
protected:
    const CapabilityTables& tables = qm::test::generated_tables();
    const BridgeAccess bridge = shipped_bridge();

    AccessDecision call(std::string_view command, std::string_view window, std::string_view origin,
                        std::string_view key = RUN_KEY) const
    {
        return decide_access(tables, bridge, CallRecord{command, window, window, origin, key});
    }
};

TEST_F(AccessRule, RemoteApplicationIsRefusedWhatTheLocalPageMayCall)
{
    // The same command from the same window is refused for the remote application but dispatched
    // for the local page. The local call gets exactly one grant, and that grant carries no scope
    // id.
    auto remote = call("plugin:window|title", "main", "https://app.quillmoor.com");
    EXPECT_EQ(remote.kind, Kind::Refuse);
    EXPECT_EQ(remote.message, "Command plugin:window|title not allowed by ACL");

    auto local = call("plugin:window|title", "main", "qmshell://localhost");
    ASSERT_EQ(local.kind, Kind::DispatchComponent);
    EXPECT_EQ(local.component, "window");
    EXPECT_EQ(local.command, "title");
    ASSERT_EQ(local.grants.size(), 1u);
    EXPECT_FALSE(local.grants[0]->scope_id.has_value());

    auto own_remote = call("orq_update_status", "main", "https://app.quillmoor.com");
    EXPECT_EQ(own_remote.kind, Kind::Refuse);
    EXPECT_EQ(own_remote.message, "Command orq_update_status not allowed by ACL");
    // A local origin with a path still counts as local, because only scheme and host are compared.
    EXPECT_EQ(call("orq_update_status", "main", "qmshell://localhost/index.html").kind, Kind::DispatchOwn);
    // An own name the handler does not know still passes; the dispatcher answers it.
    EXPECT_EQ(call("no_such_command", "main", "qmshell://localhost").kind, Kind::DispatchOwn);
    // These pin the wording of the not-found messages that the dispatcher and the component lookup
    // return, which differs from the ACL refusal text.
    EXPECT_EQ(command_not_found_message("no_such_command"), "Command no_such_command not found");
    EXPECT_EQ(component_not_found_message("nothing"), "plugin nothing not found");
}

TEST_F(AccessRule, CommandsWithoutAGrantAreRefusedEverywhere)
{
    // Each of these commands is named in a manifest but granted to no window. It is refused from
    // all four pages even with the right key.
    for (const char* name : {"plugin:updater|check", "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
                             "plugin:window-state|save_window_state", "plugin:window|toggle_maximize"})
        for (const Page& page : PAGES)
            EXPECT_EQ(call(name, page.window, page.origin).kind, Kind::Refuse) << name << " / " << page.name;
}

TEST_F(AccessRule, WrongOrMissingKeyIsDroppedBeforeAnythingElse)
{
    // The cases are a key differing in its last character, an empty key, the first 19 of the 20
    // characters, and a one-character key. All are dropped, and a drop carries no message.
    for (std::string_view key : {WRONG_KEY, std::string_view{}, RUN_KEY.substr(0, 19), std::string_view("x")}) {
        auto decision = call("orq_update_status", "main", "qmshell://localhost", key);
        EXPECT_EQ(decision.kind, Kind::Drop);
        EXPECT_TRUE(decision.message.empty());
    }
    // A key one character longer than the right one is also dropped, so the key must match exactly
    // and not merely start with the right key.
    std::string longer = std::string(RUN_KEY) + "!";
    EXPECT_EQ(call("plugin:window|title", "main", "qmshell://localhost", longer).kind, Kind::Drop);
}

TEST_F(AccessRule, WhichOriginsCountAsLocal)
{
    // Each origin is sent as an own command from main, so local means DispatchOwn and anything
    // else means Refuse.
    struct Row {
        const char* origin;
        bool local;
    };
    const Row rows[] = {
        {"qmshell://localhost", true},
        {"qmshell://localhost/", true},
        {"qmshell://localhost/index.html?x#y", true},
        {"qmshell://localhost.evil.com", false},
        {"qmshell://evil.com", false},
        {"qmshell://LOCALHOST", false},   // an opaque host is compared as written
        {"qmshell://localhost:8080", true}, // the shell's own scheme: only the domain counts
        {"QMSHELL://localhost", true},    // schemes are lower-cased by the parser
        {"https://localhost", false},
        {"http://localhost", false},
        {"asset://localhost", false},
        {"null", false},
        {"", false},
        {"about:blank", false},
        {"https://app.quillmoor.com", false},
    };
    for (const Row& row : rows) {
        auto decision = call("orq_update_status", "main", row.origin);
        EXPECT_EQ(decision.kind, row.local ? Kind::DispatchOwn : Kind::Refuse) << row.origin;
    }
}

TEST(LocalPages, ApplicationUrlAndCustomSchemes)
{
    // The arguments are the shell's scheme, the application URL, and extra schemes. The
    // application URL matches on scheme, host and port, and its path is ignored. An extra scheme
    // matches any URL of that scheme, opaque ones included, but not a longer scheme that merely
    // starts with it.
    auto pages = LocalPages::make("qmshell", "https://app.example:8443/start", {"qmextra"});
    ASSERT_TRUE(pages.ok());
    auto local = [&](std::string_view text) { return pages->is_local(qm::base::Url::parse(text).value()); };
    EXPECT_TRUE(local("https://app.example:8443"));
    EXPECT_TRUE(local("https://app.example:8443/other/path"));
    // A URL with no port uses the scheme's default, 443 for https, which differs from 8443, so it
    // is not local.
    EXPECT_FALSE(local("https://app.example"));
    EXPECT_FALSE(local("https://app.example:8444"));
    EXPECT_FALSE(local("http://app.example:8443"));
    EXPECT_TRUE(local("qmextra://anything"));
    EXPECT_TRUE(local("qmextra:opaque"));
    EXPECT_FALSE(local("qmextra2://anything"));
    EXPECT_TRUE(local("qmshell://localhost"));
    // An application URL that does not parse makes `make` return an error rather than a set of
    // local pages.
    EXPECT_FALSE(LocalPages::make("qmshell", "not a url", {}).ok());
}

TEST(SplitComponentCommand, Names)
{
    struct Row {
        const char* name;
        // nullopt means the name lacks the exact lower-case "plugin:" prefix. Otherwise the
        // component runs to the first bar, and the command runs from that bar to the next one or
        // to the end, so "plugin:a|b|c" gives command "b".
        std::optional<ComponentCommand> split;
    };
    const Row rows[] = {
        {"plugin:http|fetch", ComponentCommand{"http", "fetch"}},
        {"plugin:http", ComponentCommand{"http", ""}},
        {"plugin:", ComponentCommand{"", ""}},
        {"plugin:|", ComponentCommand{"", ""}},
        {"plugin:a|b|c", ComponentCommand{"a", "b"}},
        {"plugin:window-state|filename", ComponentCommand{"window-state", "filename"}},
        {"orq_update_status", std::nullopt},
        {"plugin", std::nullopt},
        {"Plugin:http|fetch", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(split_component_command(row.name), row.split) << row.name;
}

// Small tables for the parts of the rule the shipped tables do not exercise.
class CustomTables : public ::testing::Test {
protected:
    // The tables are filled by hand in the constructor body. The members are already default-built
    // by then, so `tables` starts empty.
    CustomTables()
    {
        auto remote_page = qm::base::UrlPattern::parse("https://app.example/*").value();
        auto add = [](qm::context::GrantMap& map, const char* key, GrantContext context,
                      std::vector<qm::base::Glob> windows, std::vector<qm::base::Glob> webviews,
                      std::optional<std::uint64_t> scope = std::nullopt) {
            // `operator[]` creates an empty list for a new key. Repeated keys append, which keeps
            // grants in the order they were added.
            map[key].push_back(CommandGrant{std::move(context), std::move(windows), std::move(webviews), scope});
        };
        // This grant serves only remote pages whose URL matches the app.example pattern, and only
        // in main.
        add(tables.allowed, "plugin:demo|remote_only", GrantContext::remote(remote_page), {glob("main")}, {});
        add(tables.allowed, "plugin:demo|popups", GrantContext::local(), {glob("signin-*")}, {});
        // The window pattern matches no window, so only the web view pattern can admit the call.
        // Because "?" matches exactly one character, "view-1" passes and "view-10" does not.
        add(tables.allowed, "plugin:demo|by_webview", GrantContext::local(), {glob("nothing")}, {glob("view-?")});
        // Three grants for one command carry scopes 1, 2 and 3. From main, "main" and "m*" match,
        // so scopes 1 and 3 are admitted and 2 is skipped.
        add(tables.allowed, "plugin:demo|two", GrantContext::local(), {glob("main")}, {}, 1);
        add(tables.allowed, "plugin:demo|two", GrantContext::local(), {glob("other")}, {}, 2);
        add(tables.allowed, "plugin:demo|two", GrantContext::local(), {glob("m*")}, {}, 3);
        add(tables.allowed, "plugin:demo|denied", GrantContext::local(), {glob("main")}, {});
        // This deny names a window that never exists, yet it still refuses calls from main: a
        // matching deny ignores its label patterns.
        add(tables.denied, "plugin:demo|denied", GrantContext::local(), {glob("no-window-matches")}, {});
        add(tables.allowed, "plugin:demo|denied_remotely", GrantContext::local(), {glob("main")}, {});
        // This deny applies only to remote pages matching the pattern, so local callers still get
        // the allow above it.
        add(tables.denied, "plugin:demo|denied_remotely", GrantContext::remote(remote_page), {glob("main")}, {});
        add(tables.allowed, "own_command", GrantContext::local(), {glob("main")}, {});
        // Each scope is a list of allow values followed by a list of deny values, each value a
        // JSON object. Scope 3 is the only one with a deny entry.
        tables.scopes[1] = CommandScope{{{{"url", "https://one.example/*"}}}, {}};
        tables.scopes[2] = CommandScope{{{{"url", "https://two.example/*"}}}, {}};
        tables.scopes[3] = CommandScope{{{{"url", "https://*.example/*"}}}, {{{"url", "https://bad.example/*"}}}};
        tables.component_scopes["demo"] = CommandScope{{{{"url", "https://wide.example/*"}}}, {}};
        tables.build_scope_state_cache();
    }

    AccessDecision call(std::string_view command, std::string_view window, std::string_view origin,
                        std::string_view webview = "") const
    {
        // An empty web view argument falls back to the window label, matching how the sweep builds
        // calls.
        return decide_access(tables, bridge, CallRecord{command, window, webview.empty() ? window : webview,
                                                        origin, RUN_KEY});
    }

    CapabilityTables tables;
    BridgeAccess bridge = shipped_bridge();
};

TEST_F(CustomTables, RemoteGrantsServeOnlyMatchingRemotePages)
{
    // A page deeper under the pattern's path is admitted. A different host, a local origin, or an
    // origin that does not parse is refused.
    EXPECT_EQ(call("plugin:demo|remote_only", "main", "https://app.example").kind, Kind::DispatchComponent);
    EXPECT_EQ(call("plugin:demo|remote_only", "main", "https://app.example/deep/page").kind, Kind::DispatchComponent);
    EXPECT_EQ(call("plugin:demo|remote_only", "main", "https://other.example").kind, Kind::Refuse);
    EXPECT_EQ(call("plugin:demo|remote_only", "main", "qmshell://localhost").kind, Kind::Refuse);
    EXPECT_EQ(call("plugin:demo|remote_only", "main", "not a url").kind, Kind::Refuse);
}

TEST_F(CustomTables, LabelPatternsOfWindowsAndWebViews)
{
    EXPECT_EQ(call("plugin:demo|popups", "signin-0", "qmshell://localhost").kind, Kind::DispatchComponent);
    EXPECT_EQ(call("plugin:demo|popups", "signin-12", "qmshell://localhost").kind, Kind::DispatchComponent);
    EXPECT_EQ(call("plugin:demo|popups", "main", "qmshell://localhost").kind, Kind::Refuse);
    EXPECT_EQ(call("plugin:demo|popups", "xsignin-0", "qmshell://localhost").kind, Kind::Refuse);
    EXPECT_EQ(call("plugin:demo|by_webview", "main", "qmshell://localhost", "view-1").kind, Kind::DispatchComponent);
    EXPECT_EQ(call("plugin:demo|by_webview", "main", "qmshell://localhost", "view-10").kind, Kind::Refuse);
}

TEST_F(CustomTables, OnlyTheMatchingGrantsAreAdmittedInListOrder)
{
    // The admitted grants keep table order, so scope 1 comes before scope 3.
    auto decision = call("plugin:demo|two", "main", "qmshell://localhost");
    ASSERT_EQ(decision.grants.size(), 2u);
    EXPECT_EQ(decision.grants[0]->scope_id, 1u);
    EXPECT_EQ(decision.grants[1]->scope_id, 3u);
    // Scope values: the admitted grants' scopes in grant order, then the component's.
    ScopeRefs refs = gather_scope_values(tables, "demo", decision.grants);
    // The allow values are scope 1's, then scope 3's, then the "demo" component's wide value last.
    // The single deny value comes from scope 3.
    ASSERT_EQ(refs.allow.size(), 3u);
    EXPECT_EQ((*refs.allow[0])["url"], "https://one.example/*");
    EXPECT_EQ((*refs.allow[1])["url"], "https://*.example/*");
    EXPECT_EQ((*refs.allow[2])["url"], "https://wide.example/*");
    ASSERT_EQ(refs.deny.size(), 1u);
}

TEST_F(CustomTables, AMatchingDenyWinsWhateverItsLabels)
{
    // The deny added above matches even though its window pattern matches nothing.
    EXPECT_EQ(call("plugin:demo|denied", "main", "qmshell://localhost").kind, Kind::Refuse);
    // A deny for remote pages does not touch local callers.
    EXPECT_EQ(call("plugin:demo|denied_remotely", "main", "qmshell://localhost").kind, Kind::DispatchComponent);
}

// While `app_manifest_present` is false, own commands pass from local pages with no grant. Once it
// is set, an own command without a grant is refused with the ACL message, and a granted one
// dispatches with its grant attached.
TEST_F(CustomTables, OwnCommandsNeedAGrantOnceTheAppDeclaresPermissions)
{
    EXPECT_EQ(call("orq_update_status", "main", "qmshell://localhost").kind, Kind::DispatchOwn);
    tables.app_manifest_present = true;
    auto refused = call("orq_update_status", "main", "qmshell://localhost");
    EXPECT_EQ(refused.kind, Kind::Refuse);
    EXPECT_EQ(refused.message, "Command orq_update_status not allowed by ACL");
    auto granted = call("own_command", "main", "qmshell://localhost");
    EXPECT_EQ(granted.kind, Kind::DispatchOwn);
    EXPECT_EQ(granted.grants.size(), 1u);
    // The channel-data command is still dispatched for a remote page after the flag is set, so it
    // bypasses both checks.
    EXPECT_EQ(call(CHANNEL_DATA_FETCH_COMMAND, "main", "https://app.quillmoor.com").kind, Kind::DispatchComponent);
}

// ---- URL scopes of the HTTP fetch component ----

TEST(FetchScope, LocalMainFetchSeesScopesOneAndSevenTogether)
{
    // Fresh tables, so the cache starts empty.
    CapabilityTables tables = qm::test_generated::build_capability_tables();
    // From the local page in main, the HTTP fetch command is admitted with two grants. Their
    // scopes are the ones this test expects.
    auto decision = decide_access(tables, shipped_bridge(),
                                  CallRecord{"plugin:http|fetch", "main", "main", "qmshell://localhost", RUN_KEY});
    ASSERT_EQ(decision.kind, Kind::DispatchComponent);
    ASSERT_EQ(decision.grants.size(), 2u);

    ScopeRefs refs = gather_scope_values(tables, "http", decision.grants);
    std::vector<std::string> patterns;
    for (const auto* value : refs.allow)
        patterns.push_back((*value)["url"]);
    // The allow patterns appear in grant order, with the component's own scope values after them.
    // The list has six patterns in all and no deny.
    EXPECT_EQ(patterns, (std::vector<std::string>{"https://app.quillmoor.com/*", "https://app.tembrook.com/*",
                                                  "https://qmxkzvbnrtyplwhd.supabase.co/*",
                                                  "https://tbvrwqzkmnhjxcpa.supabase.co/*",
                                                  "https://app.fenwarde.com/*", "https://app.brackenly.com/*"}));
    EXPECT_TRUE(refs.deny.empty());

    struct Row {
        const char* url;
        bool allowed;
    };
    // Host case and the explicit default port 443 normalise to an allowed URL. A different port,
    // plain http, a longer host, a host with an extra suffix, or a host hidden behind user info
    // does not.
    const Row rows[] = {
        {"https://app.quillmoor.com/", true},
        {"https://app.quillmoor.com/api/v1/contacts?page=2#top", true},
        {"https://APP.Quillmoor.com/x", true}, // hosts are lower-cased by the parser
        {"https://app.quillmoor.com:443/x", true},
        {"https://app.tembrook.com/a", true},
        {"https://qmxkzvbnrtyplwhd.supabase.co/rest/v1/x", true},
        {"https://tbvrwqzkmnhjxcpa.supabase.co/auth", true},
        {"https://app.fenwarde.com/", true},
        {"https://app.brackenly.com/z", true},
        {"https://evil.example/", false},
        {"http://app.quillmoor.com/", false},
        {"https://app.quillmoor.com:8443/", false},
        {"https://xapp.quillmoor.com/", false},
        {"https://app.quillmoor.com.evil.example/", false},
        {"https://other.supabase.co/", false},
        {"https://user:pw@evil.example/@app.quillmoor.com/", false},
    };
    for (const Row& row : rows) {
        auto url = qm::base::Url::parse(row.url).value();
        auto checked = check_fetch_url(tables, decision.grants, url);
        EXPECT_EQ(checked.ok(), row.allowed) << row.url;
        if (!checked.ok()) {
            // The refusal message ends with the URL in its parsed, normalised form, not the text
            // as written.
            EXPECT_EQ(checked.error_message(), "url not allowed on the configured scope: " + url.href());
        }
    }
    // Parsed once per scope id, kept in that scope's slot; other slots stay empty.
    for (std::uint64_t id = 1; id <= 11; ++id)
        EXPECT_EQ(tables.scope_states.slot(id)->size(), (id == 1 || id == 7) ? 1u : 0u) << id;
    // Parsing the same grants twice returns the same shared object, so each scope is parsed once
    // and then served from its cache slot.
    auto first = parsed_scopes<HttpUrlScope>(tables, "http", decision.grants, parse_http_url_scope);
    auto again = parsed_scopes<HttpUrlScope>(tables, "http", decision.grants, parse_http_url_scope);
    ASSERT_TRUE(first.ok() && again.ok());
    EXPECT_EQ(first.value()[0].get(), again.value()[0].get());
    // The six patterns are split between the two admitted scopes.
    EXPECT_EQ(first.value()[0]->allow.size() + first.value()[1]->allow.size(), 6u);
}

TEST(FetchScope, DenyWinsAndAnEmptyAllowListRefuses)
{
    // The helper turns a scope into a shared, read-only parsed form. `value()` is called on the
    // parse result.
    auto parse = [](CommandScope scope) { return std::make_shared<const HttpUrlScope>(parse_http_url_scope(scope).value()); };
    auto url = [](const char* text) { return qm::base::Url::parse(text).value(); };
    // `wide` allows any https URL, `deny_one` has only a deny, and `empty` has neither.
    auto wide = parse({{{{"url", "https://*"}}}, {}});
    auto deny_one = parse({{}, {{{"url", "https://blocked.example/*"}}}});
    auto empty = parse({{}, {}});

    std::vector<std::shared_ptr<const HttpUrlScope>> both{wide, deny_one};
    // A deny in any of the scopes refuses the URL, even when another scope allows it. With no
    // allow at all (a deny-only scope, an empty scope, or no scopes), every URL is refused.
    EXPECT_TRUE(check_http_url(both, url("https://fine.example/")).ok());
    EXPECT_FALSE(check_http_url(both, url("https://blocked.example/x")).ok());
    std::vector<std::shared_ptr<const HttpUrlScope>> only_deny{deny_one};
    EXPECT_FALSE(check_http_url(only_deny, url("https://fine.example/")).ok());
    std::vector<std::shared_ptr<const HttpUrlScope>> only_empty{empty};
    EXPECT_FALSE(check_http_url(only_empty, url("https://fine.example/")).ok());
    EXPECT_FALSE(check_http_url({}, url("https://fine.example/")).ok());
}

TEST(FetchScope, ScopeValuesThatAreNotUrlPatternsAreAnError)
{
    // The bad values are a bare string instead of an object, a non-string "url", the wrong key,
    // and a pattern with a port. Each one makes parsing fail.
    for (const nlohmann::json& bad : {nlohmann::json("https://*"), nlohmann::json{{"url", 3}},
                                      nlohmann::json{{"path", "https://*"}}, nlohmann::json{{"url", "https://a.b:1/"}}}) {
        auto parsed = parse_http_url_scope(CommandScope{{bad}, {}});
        EXPECT_FALSE(parsed.ok()) << bad.dump();
    }
}

} // namespace

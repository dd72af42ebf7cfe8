// The shipped manifests and resolved tables, checked against the lists the shell
// is built to: once as resolved from config/, once as rebuilt by the generated code.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "shipped_tables.h"

namespace {

using namespace qm::context;

using TablesSource = const CapabilityTables& (*)();

// Parameterised fixture: each TEST_P below runs once for every TablesSource, a function returning
// a reference to a CapabilityTables, and tables() calls that function on each use instead of
// keeping a copy.
class ShippedTables : public ::testing::TestWithParam<TablesSource> {
protected:
    const CapabilityTables& tables() const { return GetParam()(); }
    // Looks a manifest up by its exact key. The check uses EXPECT rather than ASSERT because
    // gtest's ASSERT macros can only be used in functions returning void, and this one returns a
    // reference. A miss is still recorded as a failure that names the key.
    const PermissionManifest& manifest(std::string_view key) const
    {
        const PermissionManifest* found = tables().manifests.find(key);
        EXPECT_NE(found, nullptr) << key;
        return *found;
    }
};

// Index 0 is the tables resolved from config/ and index 1 the tables rebuilt by generated code.
// The name generator turns the index into the suffix, so each test appears twice, for example
// PermissionAndDefaultSetCounts/Resolved and PermissionAndDefaultSetCounts/Generated.
INSTANTIATE_TEST_SUITE_P(Sources, ShippedTables,
                         ::testing::Values(&qm::test::loaded_tables, &qm::test::generated_tables),
                         [](const auto& info) { return info.index == 0 ? "Resolved" : "Generated"; });

// Collects keys in the map's own iteration order, so comparing the result with a literal vector
// checks both which keys exist and their order. It works for any map whose elements destructure
// into a key and a value; here that is ManifestMap and the allowed map.
std::vector<std::string> keys_of(const auto& map)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : map)
        keys.push_back(key);
    return keys;
}

// The literal is in byte order: "core" comes first because it is a prefix of every "core:" key,
// and all "core:" keys sort before "http" because 'c' < 'h'.
TEST_P(ShippedTables, FourteenManifestsInByteOrderOfKeys)
{
    EXPECT_EQ(keys_of(tables().manifests),
              (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                        "core:resources", "core:tray", "core:webview", "core:window", "http",
                                        "opener", "updater", "window-state"}));
}

// Beyond the counts, every manifest must have a default set whose identifier is "default" and
// whose description is empty. It must have no other permission sets and no global scope schema.
// named_set("default") must return null, which shows that the default set is kept apart from
// permission_sets.
TEST_P(ShippedTables, PermissionAndDefaultSetCounts)
{
    struct Row {
        const char* key;
        std::size_t permissions;
        std::size_t defaults;
    };
    const Row rows[] = {
        {"core", 0, 9},          {"core:app", 32, 8},       {"core:event", 8, 4},  {"core:image", 10, 5},
        {"core:menu", 44, 22},   {"core:path", 16, 8},      {"core:resources", 2, 1}, {"core:tray", 24, 12},
        {"core:webview", 36, 4}, {"core:window", 158, 28},  {"http", 10, 5},       {"opener", 7, 3},
        {"updater", 8, 4},       {"window-state", 6, 3},
    };
    std::size_t part_seven = 0;
    for (const Row& row : rows) {
        const PermissionManifest& m = manifest(row.key);
        EXPECT_EQ(m.permissions.size(), row.permissions) << row.key;
        ASSERT_NE(m.default_permission_set(), nullptr) << row.key;
        EXPECT_EQ(m.default_permission_set()->members.size(), row.defaults) << row.key;
        EXPECT_EQ(m.default_permission_set()->identifier, "default");
        EXPECT_EQ(m.default_permission_set()->description, "") << row.key;
        EXPECT_TRUE(m.permission_sets.empty()) << row.key;
        EXPECT_EQ(m.named_set("default"), nullptr) << row.key;
        EXPECT_EQ(m.global_scope_schema(), nullptr) << row.key;
        if (std::set<std::string>{"core:resources", "core:tray", "core:webview", "http", "opener", "updater",
                                  "window-state"}
                .contains(row.key))
            part_seven += m.permissions.size();
    }
    EXPECT_EQ(part_seven, 93u);
}

// For every permission, the map key must equal its identifier and all optional fields must be
// absent. Apart from opener's allow-default-urls, each identifier must be "allow-" or "deny-"
// followed by its single command with underscores turned into hyphens.
TEST_P(ShippedTables, EveryPermissionFollowsTheCommandRuleExceptDefaultUrls)
{
    for (const auto& [key, m] : tables().manifests) {
        // These count allow and deny permissions per manifest. The skipped allow-default-urls is
        // never counted, and opener is exempted from the equality check after the loop.
        std::size_t allows = 0, denies = 0;
        for (const auto& [identifier, p] : m.permissions) {
            EXPECT_EQ(identifier, p.identifier);
            // Absent, not empty: every optional field of every permission.
            EXPECT_FALSE(p.description.has_value()) << key << ":" << identifier;
            EXPECT_FALSE(p.scope_deny.has_value()) << key << ":" << identifier;
            EXPECT_FALSE(p.platforms.has_value()) << key << ":" << identifier;
            EXPECT_FALSE(p.version.has_value()) << key << ":" << identifier;
            if (key == "opener" && identifier == "allow-default-urls")
                continue;
            EXPECT_FALSE(p.scope_allow.has_value()) << key << ":" << identifier;
            // Any identifier that does not start with "allow-" is treated as a deny permission,
            // and the identifier check further down then requires it to start with "deny-".
            bool allow = identifier.starts_with("allow-");
            const auto& named = allow ? p.commands_allow : p.commands_deny;
            const auto& other = allow ? p.commands_deny : p.commands_allow;
            // ASSERT ends the whole test at the first permission without exactly one command,
            // because named[0] below needs that entry.
            ASSERT_EQ(named.size(), 1u) << identifier;
            EXPECT_TRUE(other.empty()) << identifier;
            // Hyphenates a copy of the command. For example, the command "remove_at" gives
            // "remove-at", so the identifier must be "allow-remove-at" or "deny-remove-at".
            std::string hyphenated = named[0];
            std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
            EXPECT_EQ(identifier, (allow ? "allow-" : "deny-") + hyphenated);
            (allow ? allows : denies)++;
        }
        if (key != "opener") {
            EXPECT_EQ(allows, denies) << key;
        }
        // Every allow permission before every deny permission.
        auto first_deny = std::find_if(m.permissions.begin(), m.permissions.end(),
                                       [](const auto& e) { return e.first.starts_with("deny-"); });
        // Nothing after the first "deny-" key may be an allow key. Because the map iterates in
        // byte order and "allow-" < "deny-", this holds whenever every key has one of the two
        // prefixes. If a manifest has no deny key, first_deny is end() and all_of over the empty
        // range is true.
        EXPECT_TRUE(std::all_of(first_deny, m.permissions.end(),
                                [](const auto& e) { return e.first.starts_with("deny-"); }))
            << key;
    }
}

// allow-default-urls holds no commands, only four scope_allow objects of the form {"url":
// pattern}, compared in their stored order.
TEST_P(ShippedTables, DefaultUrlsCarriesItsFourPatternsAndNoCommands)
{
    const Permission* p = manifest("opener").permission("allow-default-urls");
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->commands_allow.empty());
    EXPECT_TRUE(p->commands_deny.empty());
    ASSERT_TRUE(p->scope_allow.has_value());
    EXPECT_EQ(*p->scope_allow, (std::vector<nlohmann::json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}},
                                                             {{"url", "http://*"}}, {{"url", "https://*"}}}));
    EXPECT_FALSE(p->scope_deny.has_value());
    // First in identifier order, ahead of "allow-open-path".
    EXPECT_EQ(manifest("opener").permissions.begin()->first, "allow-default-urls");
    // Its neighbour in the map must also exist. In the default set below, allow-default-urls comes
    // last even though it sorts first in the map: set members keep their stored order.
    EXPECT_NE(manifest("opener").permission("allow-open-path"), nullptr);
    const auto& members = manifest("opener").default_permission_set()->members;
    EXPECT_EQ(members, (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

// Default-set members are compared as stored, not sorted. For example, core lists
// "core:path:default" before "core:event:default", and core:app starts with "allow-version" before
// "allow-name".
TEST_P(ShippedTables, DefaultSetsKeepTheirStoredOrder)
{
    struct Row {
        const char* key;
        std::vector<std::string> members;
    };
    const Row rows[] = {
        {"core",
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
          "core:tray:default"}},
        {"core:app",
         {"allow-version", "allow-name", "allow-framework-version", "allow-identifier", "allow-bundle-type",
          "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
        {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        {"core:webview",
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
        {"core:path",
         {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
          "allow-extname", "allow-basename", "allow-is-absolute"}},
        {"http", {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body",
                  "allow-fetch-cancel-body"}},
        {"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(manifest(row.key).default_permission_set()->members, row.members) << row.key;

    // For core:window only the size, the two ends and indexes 1 and 26 are pinned, plus two
    // identifiers that must not appear.
    const auto& window = manifest("core:window").default_permission_set()->members;
    ASSERT_EQ(window.size(), 28u);
    EXPECT_EQ(window.front(), "allow-get-all-windows");
    EXPECT_EQ(window[1], "allow-scale-factor");
    EXPECT_EQ(window[26], "allow-scene-identifier");
    EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
    // A count of 0 shows the identifier is not in the default set.
    for (const char* absent : {"allow-toggle-maximize", "allow-start-dragging"})
        EXPECT_EQ(std::count(window.begin(), window.end(), absent), 0) << absent;
    const auto& app = manifest("core:app").default_permission_set()->members;
    for (const char* absent : {"allow-app-hide", "allow-exit", "allow-set-dock-visibility"})
        EXPECT_EQ(std::count(app.begin(), app.end(), absent), 0) << absent;
    const auto& tray = manifest("core:tray").default_permission_set()->members;
    EXPECT_EQ(tray.front(), "allow-new");
    EXPECT_EQ(tray.back(), "allow-set-show-menu-on-left-click");
}

// Neighbours in the permission map where byte order is easy to get wrong.
TEST_P(ShippedTables, PermissionMapsRunInByteOrder)
{
    struct Row {
        const char* key;
        const char* before;
        const char* after; // the entry right after `before`
    };
    // Each row pins the entry right after `before`. A hyphen (0x2D) sorts below every letter, so
    // "allow-set-max-size" comes before "allow-set-maximizable", and "allow-set-as-window-menu"
    // comes before "allow-set-as-windows-menu-for-nsapp". A bare prefix sorts first, so
    // "allow-remove" comes before "allow-remove-at".
    const Row rows[] = {
        {"core:menu", "allow-insert", "allow-is-checked"},
        {"core:menu", "allow-is-enabled", "allow-items"},
        {"core:menu", "allow-remove", "allow-remove-at"},
        {"core:menu", "allow-text", "deny-append"},
        {"core:menu", "allow-set-as-help-menu-for-nsapp", "allow-set-as-window-menu"},
        {"core:menu", "allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"},
        {"core:tray", "allow-set-icon", "allow-set-icon-as-template"},
        {"core:tray", "allow-set-icon-as-template", "allow-set-icon-with-as-template"},
        {"core:tray", "allow-set-icon-with-as-template", "allow-set-menu"},
        {"core:tray", "allow-set-visible", "deny-get-by-id"},
        {"core:window", "allow-set-fullscreen", "allow-set-fullscreen-on-monitor"},
        {"core:window", "allow-set-max-size", "allow-set-maximizable"},
        {"core:window", "allow-set-size", "allow-set-size-constraints"},
        {"core:window", "allow-set-size-constraints", "allow-set-skip-taskbar"},
        {"core:window", "allow-unminimize", "deny-activity-name"},
    };
    for (const Row& row : rows) {
        const auto& permissions = manifest(row.key).permissions;
        auto at = permissions.find(row.before);
        ASSERT_NE(at, permissions.end()) << row.before;
        // Both ASSERTs stop the test before std::next(at) is dereferenced at end().
        ASSERT_NE(std::next(at), permissions.end()) << row.before;
        EXPECT_EQ(std::next(at)->first, row.after) << row.key;
    }
    // rbegin() gives the last key in byte order, which is always a "deny-" key once any exist.
    const auto& tray = manifest("core:tray").permissions;
    EXPECT_EQ(tray.begin()->first, "allow-get-by-id");
    EXPECT_EQ(tray.rbegin()->first, "deny-set-visible");
    const auto& window = manifest("core:window").permissions;
    EXPECT_EQ(window.begin()->first, "allow-activity-name");
    EXPECT_EQ(window.rbegin()->first, "deny-unminimize");
    EXPECT_NE(window.find("allow-set-visible-on-all-workspaces"), window.end());
    EXPECT_NE(window.find("deny-set-visible-on-all-workspaces"), window.end());
}

// Lookups compare exact bytes. "allow-remove_at" misses even though the command is remove_at,
// "Core" misses because case matters, and find() does not split a qualified reference such as
// "core:app:default".
TEST_P(ShippedTables, LookupsAreExact)
{
    const PermissionManifest& menu = manifest("core:menu");
    ASSERT_NE(menu.permission("allow-remove-at"), nullptr);
    EXPECT_EQ(menu.permission("allow-remove-at")->commands_allow, std::vector<std::string>{"remove_at"});
    EXPECT_TRUE(menu.permission("allow-remove-at")->commands_deny.empty());
    EXPECT_EQ(menu.permission("deny-remove-at")->commands_deny, std::vector<std::string>{"remove_at"});
    EXPECT_TRUE(menu.permission("deny-remove-at")->commands_allow.empty());
    EXPECT_EQ(menu.permission("allow-remove")->commands_allow, std::vector<std::string>{"remove"});
    EXPECT_EQ(menu.permission("allow-remove_at"), nullptr);
    EXPECT_EQ(manifest("core:window").permission("allow-set_title"), nullptr);
    EXPECT_EQ(manifest("http").permission("allow-fetch")->commands_allow, std::vector<std::string>{"fetch"});
    EXPECT_EQ(tables().manifests.find("core:app:default"), nullptr);
    EXPECT_EQ(tables().manifests.find("Core"), nullptr);
}

// resolve returns a variant. For each member of core's default set it must hold a const
// PermissionSet* that is the default set of the manifest named by split_qualified_reference;
// "core:window:default" splits into key "core:window" and name "default". resolve fails for an
// unknown name in a known manifest, an unknown manifest, or a reference with no colon.
TEST_P(ShippedTables, QualifiedReferencesSplitAtTheLastColon)
{
    const auto& manifests = tables().manifests;
    for (const auto& member : manifest("core").default_permission_set()->members) {
        auto entry = manifests.resolve(member);
        ASSERT_TRUE(entry.has_value()) << member;
        auto split = split_qualified_reference(member);
        ASSERT_TRUE(split.has_value());
        EXPECT_EQ(std::get<const PermissionSet*>(*entry), manifest(split->key).default_permission_set()) << member;
    }
    EXPECT_EQ(split_qualified_reference("core:window:default"), (QualifiedReference{"core:window", "default"}));
    EXPECT_EQ(split_qualified_reference("http:allow-fetch"), (QualifiedReference{"http", "allow-fetch"}));
    EXPECT_EQ(split_qualified_reference("default"), std::nullopt);

    auto fetch = manifests.resolve("http:allow-fetch");
    ASSERT_TRUE(fetch.has_value());
    EXPECT_EQ(std::get<const Permission*>(*fetch), manifest("http").permission("allow-fetch"));
    EXPECT_FALSE(manifests.resolve("core:app:allow-nothing").has_value());
    EXPECT_FALSE(manifests.resolve("core:nothing:default").has_value());
    EXPECT_FALSE(manifests.resolve("core").has_value());
}

// granted_command_keys returns a std::set, whose sorted iteration matches the allowed map's order.
// Every grant must be Local, limited to exactly the window "main", and have no webviews. A
// scope_id, when present, must name an entry in scopes.
TEST_P(ShippedTables, AllowedMapHoldsTheNinetyNineCommandsWithTheirGrants)
{
    const std::set<std::string> granted = qm::test::granted_command_keys();
    const std::vector<std::string> expected(granted.begin(), granted.end());
    ASSERT_EQ(expected.size(), 99u);
    EXPECT_EQ(keys_of(tables().allowed), expected);

    std::size_t grants = 0;
    for (const auto& [key, list] : tables().allowed) {
        ASSERT_FALSE(list.empty()) << key;
        grants += list.size();
        for (const CommandGrant& grant : list) {
            EXPECT_EQ(grant.context.kind(), GrantContextKind::Local) << key;
            ASSERT_EQ(grant.windows.size(), 1u) << key;
            EXPECT_EQ(grant.windows[0].text(), "main");
            EXPECT_TRUE(grant.webviews.empty()) << key;
            if (grant.scope_id) {
                EXPECT_TRUE(tables().scopes.contains(*grant.scope_id)) << key;
            }
        }
        const bool scoped = key.starts_with("plugin:http|") || key == "plugin:opener|open_url";
        EXPECT_EQ(std::all_of(list.begin(), list.end(), [](const auto& g) { return g.scope_id.has_value(); }), scoped)
            << key;
        // Each http key carries two grants and every other key one. With the five http keys listed
        // further down, 5 × 2 + 94 × 1 = 104, the total checked below.
        EXPECT_EQ(list.size(), key.starts_with("plugin:http|") ? 2u : 1u) << key;
    }
    EXPECT_EQ(grants, 104u);
    EXPECT_TRUE(tables().denied.empty());
    EXPECT_TRUE(tables().component_scopes.empty());
    EXPECT_FALSE(tables().app_manifest_present);
}

// The rows show how ids are handed out: http's first grants take 1–5 command by command, opener's
// open_url takes 6, and http's second grants take 7–11.
TEST_P(ShippedTables, ScopeIdsFollowTheDocumentOrder)
{
    struct Row {
        const char* key;
        std::vector<std::uint64_t> ids;
    };
    const Row rows[] = {
        {"plugin:http|fetch", {1, 7}},           {"plugin:http|fetch_cancel", {2, 8}},
        {"plugin:http|fetch_send", {3, 9}},      {"plugin:http|fetch_read_body", {4, 10}},
        {"plugin:http|fetch_cancel_body", {5, 11}}, {"plugin:opener|open_url", {6}},
    };
    for (const Row& row : rows) {
        std::vector<std::uint64_t> ids;
        // at() throws on a missing key, and *grant.scope_id assumes each grant of these scoped
        // keys has an id.
        for (const auto& grant : tables().allowed.at(row.key))
            ids.push_back(*grant.scope_id);
        EXPECT_EQ(ids, row.ids) << row.key;
    }

    // Builds a list of {"url": pattern} objects. Each CommandScope below is an allow list with an
    // empty deny list.
    auto urls = [](std::initializer_list<const char*> patterns) {
        std::vector<nlohmann::json> values;
        for (const char* pattern : patterns)
            values.push_back({{"url", pattern}});
        return values;
    };
    const CommandScope first_party{urls({"https://app.quillmoor.com/*", "https://app.tembrook.com/*",
                                         "https://qmxkzvbnrtyplwhd.supabase.co/*",
                                         "https://tbvrwqzkmnhjxcpa.supabase.co/*"}),
                                   {}};
    const CommandScope siblings{urls({"https://app.fenwarde.com/*", "https://app.brackenly.com/*"}), {}};
    const CommandScope links{urls({"https://*", "mailto:*"}), {}};
    ASSERT_EQ(tables().scopes.size(), 11u);
    for (std::uint64_t id = 1; id <= 11; ++id) {
        // Maps each id to its scope: ids 1–5 share one allow list, id 6 has its own, and ids 7–11
        // share a third.
        const CommandScope& expected = id <= 5 ? first_party : id == 6 ? links : siblings;
        EXPECT_EQ(tables().scopes.at(id), expected) << id;
    }
}

// The fresh tables come from the same source as the parameter: compared against loaded_tables, the
// test loads from config again, otherwise it calls the generated builder. Slot ids run from 1 to
// 11, so both 0 and 12 have no slot.
TEST_P(ShippedTables, ScopeStateCacheHasAnEmptySlotPerScopeId)
{
    // A fresh copy: other tests may have filled slots of the shared tables.
    const CapabilityTables fresh = GetParam() == &qm::test::loaded_tables
        ? std::move(qm::gen::load_capability_tables(QM_SOURCE_DIR "/config")).value()
        : qm::test_generated::build_capability_tables();
    EXPECT_EQ(fresh.scope_states.ids(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    for (std::uint64_t id = 1; id <= 11; ++id)
        EXPECT_TRUE(fresh.scope_states.slot(id)->empty()) << id;
    EXPECT_EQ(fresh.scope_states.slot(0), nullptr);
    EXPECT_EQ(fresh.scope_states.slot(12), nullptr);
    EXPECT_TRUE(fresh.scope_states.component_slot().empty());
}

// A failing builder returns its error and leaves the slot empty. The first successful builder's
// value is stored, and later calls return that same object without running their builder, so
// builds ends at 2 (the failure plus the first success). Named slots are separate, which gives
// size 3: one unnamed value and two named ones.
TEST(ScopeState, KeepsTheFirstValueAndStoresNothingOnFailure)
{
    ScopeState slot;
    int builds = 0;
    auto failing = slot.get_or_try_insert<int>([&]() -> qm::Result<int> { ++builds; return qm::Error("bad"); });
    EXPECT_FALSE(failing.ok());
    EXPECT_TRUE(slot.empty());
    auto first = slot.get_or_try_insert<int>([&]() -> qm::Result<int> { ++builds; return 7; });
    auto second = slot.get_or_try_insert<int>([&]() -> qm::Result<int> { ++builds; return 8; });
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first.value().get(), second.value().get());
    EXPECT_EQ(*second.value(), 7);
    EXPECT_EQ(builds, 2);
    // The component-wide slot keeps one value per component name.
    auto http = slot.get_or_try_insert<int>("http", []() -> qm::Result<int> { return 1; });
    auto opener = slot.get_or_try_insert<int>("opener", []() -> qm::Result<int> { return 2; });
    EXPECT_EQ(*http.value(), 1);
    EXPECT_EQ(*opener.value(), 2);
    EXPECT_EQ(slot.size(), 3u);
}

// insert returns true for a new key and false for a duplicate. Iteration is byte order whatever
// the insert order, so "Core" comes before "core" because 'C' (0x43) < 'c' (0x63).
TEST(ManifestMap, IteratesInByteOrderWhateverTheInsertOrder)
{
    ManifestMap map;
    for (const char* key : {"window-state", "core:app", "http", "core", "core:window", "Core"})
        EXPECT_TRUE(map.insert(key, PermissionManifest{}));
    EXPECT_FALSE(map.insert("core", PermissionManifest{}));
    EXPECT_EQ(keys_of(map), (std::vector<std::string>{"Core", "core", "core:app", "core:window", "http",
                                                      "window-state"}));
}

// Default construction gives zero scope slots and an empty component slot. A moved-to table keeps
// the built table's 99 allowed keys and 11 slots.
TEST(CapabilityTables, DefaultConstructsEmptyAndMoves)
{
    CapabilityTables tables;
    EXPECT_EQ(tables.scope_states.slot_count(), 0u);
    EXPECT_TRUE(tables.scope_states.component_slot().empty());
    CapabilityTables built = qm::test_generated::build_capability_tables();
    CapabilityTables moved = std::move(built);
    EXPECT_EQ(moved.allowed.size(), 99u);
    EXPECT_EQ(moved.scope_states.slot_count(), 11u);
}

} // namespace

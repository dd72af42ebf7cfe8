/*
 * Checks the context built from the shipped configuration: product identity and package data, the
 * single main window, build and bundle settings, component sections, the window icon, the assets,
 * the scope-state tables and the host tables. Each test builds a fresh context with build_context
 * over the embedded asset table. The only thing two contexts share is constant data such as the
 * icon's pixels, which the icon test compares by pointer. The last test runs the same construction
 * on the context thread.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/semver.h"
#include "context/context_thread.h"
#include "context/generated_context.h"
#include "shell_hosts.h"

namespace {

using qm::context::ShellContext;

ShellContext shipped_context()
{
    return qm::generated::build_context(qm::generated::embedded_asset_table());
}

TEST(ShippedContext, ProductIdentityAndPackage)
{
    const ShellContext context = shipped_context();
    EXPECT_EQ(context.config.product_name, "Quillmoor");
    EXPECT_EQ(context.config.main_binary_name, "Quillmoor");
    EXPECT_EQ(context.config.version, "1.0.1");
    EXPECT_EQ(context.config.identifier, "com.quillmoor.desktop");
    EXPECT_EQ(context.package.name, "Quillmoor");
    EXPECT_EQ(context.package.authors, "Wexhollow Inc.");
    // Only the description's length and two substrings are pinned, not its full text.
    EXPECT_EQ(context.package.description.size(), 62u);
    EXPECT_NE(context.package.description.find("Mac App Store"), std::string_view::npos);
    EXPECT_NE(context.package.description.find("Tembrook"), std::string_view::npos);
    EXPECT_EQ(context.package.short_name, "fenwarde-desktop");

    // Compared as a version, not as text.
    const auto& version = context.package.version;
    EXPECT_EQ(version, *qm::base::SemVer::parse("1.0.1"));
    EXPECT_TRUE(version.pre_release.empty());
    EXPECT_TRUE(version.build.empty());
    // Precedence compares version numbers as numbers, so 1.0.1 is below both 1.0.10 and 1.1.0; a
    // negative result means lower.
    EXPECT_TRUE(qm::base::compare_precedence(version, *qm::base::SemVer::parse("1.0.10")) < 0);
    EXPECT_TRUE(qm::base::compare_precedence(version, *qm::base::SemVer::parse("1.1.0")) < 0);
    EXPECT_TRUE(qm::base::compare_precedence(version, *qm::base::SemVer::parse("1.0.1")) == 0);
}

TEST(ShippedContext, OneMainWindowAsTheApplicationOpensIt)
{
    const ShellContext context = shipped_context();
    ASSERT_EQ(context.config.app.windows.size(), 1u);
    // Window lookup by label is case-sensitive, so "Main" misses.
    const auto* main = context.config.find_window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(context.config.find_window("Main"), nullptr);
    EXPECT_EQ(context.config.find_window("signin-0"), nullptr);

    EXPECT_FALSE(main->create);
    // external_url() is non-null only when the window's URL is an external address rather than an
    // asset path.
    ASSERT_NE(main->external_url(), nullptr);
    EXPECT_EQ(main->external_url()->scheme(), "https");
    EXPECT_EQ(main->external_url()->path(), "/");
    EXPECT_EQ(main->external_url()->host()->substr(0, 4), "app.");
    EXPECT_FALSE(main->drag_drop_enabled);
    EXPECT_EQ(main->width, 1440.0);
    EXPECT_EQ(main->height, 900.0);
    EXPECT_EQ(main->min_width, 1000.0);
    EXPECT_EQ(main->min_height, 640.0);
    EXPECT_EQ(main->title, "Quillmoor");
    // All four channels at 255.
    EXPECT_EQ(main->background_color, (qm::context::Color{255, 255, 255, 255}));

    // Everything else keeps the value of a left-out key.
    qm::context::WindowSettings expected;
    expected.create = false;
    expected.url = main->url;
    expected.drag_drop_enabled = false;
    expected.width = 1440.0;
    expected.height = 900.0;
    expected.min_width = 1000.0;
    expected.min_height = 640.0;
    expected.title = "Quillmoor";
    expected.background_color = qm::context::Color{255, 255, 255, 255};
    EXPECT_EQ(*main, expected);
}

TEST(ShippedContext, BuildAndBundleSettings)
{
    const ShellContext context = shipped_context();
    EXPECT_EQ(context.config.build.frontend_dist, "../web-shell");
    EXPECT_EQ(context.config.bundle.icons, (std::vector<std::string>{"icons/qm-direct/icon.png",
                                                                     "icons/qm-direct/icon.icns",
                                                                     "icons/qm-direct/icon.ico"}));
    const auto& macos = context.config.bundle.macos;
    EXPECT_EQ(macos.minimum_system_version, "10.13");
    EXPECT_EQ(macos.bundle_version, "1");
    EXPECT_EQ(macos.sdk_version, "15.0");
    EXPECT_EQ(macos.dmg.window_size, (qm::context::DiskImageSize{660, 400}));
    EXPECT_EQ(macos.dmg.app_position, (qm::context::DiskImagePosition{180, 170}));
    EXPECT_EQ(macos.dmg.application_folder_position, (qm::context::DiskImagePosition{480, 170}));
    // No CSP is set, which fits the empty hash lists in the shipped asset table.
    EXPECT_FALSE(context.config.app.security.csp);
    EXPECT_FALSE(context.config.app.page_wide_api);
    EXPECT_FALSE(context.page_api_scripts);
    EXPECT_FALSE(context.encoded_icon);
}

TEST(ShippedContext, ComponentSettings)
{
    const ShellContext context = shipped_context();
    EXPECT_EQ(context.config.components.size(), 2u);
    const nlohmann::json* updater = context.config.component("updater");
    ASSERT_NE(updater, nullptr);
    // nlohmann::json keeps object keys sorted by default, so "endpoints" comes first and the keys
    // below are in alphabetical order.
    EXPECT_EQ(updater->dump().substr(0, 14), "{\"endpoints\":[");
    std::vector<std::string> keys;
    for (const auto& [key, value] : updater->items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
    ASSERT_EQ((*updater)["endpoints"].size(), 1u);
    EXPECT_EQ((*updater)["endpoints"][0].get<std::string>().rfind("https://", 0), 0u);
    EXPECT_EQ((*updater)["windows"], (nlohmann::json{{"installMode", "passive"}}));

    // The signing key: 152 characters of unpadded base64 of a two-line minisign public key.
    const std::string pubkey = (*updater)["pubkey"].get<std::string>();
    // 152 characters with no '=' padding.
    EXPECT_EQ(pubkey.size(), 152u);
    EXPECT_EQ(pubkey.find('='), std::string::npos);

    const nlohmann::json* web = context.config.component("desktop-web");
    ASSERT_NE(web, nullptr);
    EXPECT_EQ((*web)["firstRun"], "https://quillmoor.com/launch?utm_source=desktop&utm_campaign=qm-desktop");
    // A component that is absent gives null rather than an empty object.
    EXPECT_EQ(context.config.component("opener"), nullptr);
}

TEST(ShippedContext, WindowIconIsReferencedConstantData)
{
    const ShellContext first = shipped_context();
    const ShellContext second = shipped_context();
    EXPECT_EQ(first.icon.width, 1024u);
    EXPECT_EQ(first.icon.height, 1024u);
    EXPECT_EQ(first.icon.pixels().size(), 4194304u);
    // Both contexts point at the same pixels: nothing was copied.
    EXPECT_EQ(first.icon.rgba, second.icon.rgba);
    // The drawing has transparent corners and an opaque middle.
    EXPECT_EQ(first.icon.pixels()[3], 0);
    // The centre pixel (512, 512) has its alpha byte at (512 × 1024 + 512) × 4 + 3 = 2099203.
    EXPECT_EQ(first.icon.pixels()[(512 * 1024 + 512) * 4 + 3], 255);
}

TEST(ShippedContext, AssetsAreReachedThroughTheAssetInterface)
{
    const ShellContext context = shipped_context();
    ASSERT_NE(context.assets, nullptr);
    // The test calls setup_assets before any lookup through the interface.
    context.assets->setup_assets();
    EXPECT_EQ(context.assets->get_asset("/index.html")->size(), 303u);
    EXPECT_EQ(context.assets->iter_assets().remaining(), 1u);
}

TEST(ShippedContext, ScopeStateCacheHasOneEmptySlotPerScope)
{
    const ShellContext context = shipped_context();
    const auto& tables = context.tables;
    // One slot for each scope; ids() lists them in the order the scopes map iterates.
    EXPECT_EQ(tables.scope_states.slot_count(), tables.scopes.size());
    std::vector<std::uint64_t> expected;
    for (const auto& [id, scope] : tables.scopes)
        expected.push_back(id);
    EXPECT_EQ(tables.scope_states.ids(), expected);
    for (auto id : expected) {
        ASSERT_NE(tables.scope_states.slot(id), nullptr);
        EXPECT_TRUE(tables.scope_states.slot(id)->empty());
    }
    // The component slot starts empty as well, apart from the per-scope slots.
    EXPECT_TRUE(tables.scope_states.component_slot().empty());
    EXPECT_FALSE(tables.app_manifest_present);
    EXPECT_TRUE(tables.denied.empty());
    EXPECT_TRUE(tables.component_scopes.empty());
}

TEST(ShippedContext, ShippedScopeIdsAreOneToEleven)
{
    const ShellContext context = shipped_context();
    std::vector<std::uint64_t> one_to_eleven;
    // The shipped scope ids run from 1 to 11 with no gaps, in ascending order.
    for (std::uint64_t id = 1; id <= 11; ++id)
        one_to_eleven.push_back(id);
    EXPECT_EQ(context.tables.scope_states.ids(), one_to_eleven);
}

TEST(ShippedContext, HostTables)
{
    EXPECT_EQ(qm::generated::AUTH_POPUP_HOSTS[0], "accounts.google.com");
    EXPECT_EQ(qm::generated::AUTH_POPUP_HOSTS[2], "appleid.apple.com");
    EXPECT_EQ(qm::generated::POPUP_EXTRA_HOSTS[0], "www.google.com");
    EXPECT_EQ(qm::generated::PAYMENT_HOSTS[0], "whop.com");
    EXPECT_EQ(qm::generated::PAYMENT_HOST_SUFFIX, ".whop.com");
    EXPECT_EQ(qm::generated::BACKEND_HOST_SUFFIX, ".supabase.co");
    EXPECT_EQ(qm::generated::POPUP_CLOSE_HOST, "popup-close.invalid");
}

TEST(ShippedContext, BuiltOnTheContextThread)
{
    // The same construction as the other tests, run on the context thread.
    auto context = qm::context::try_build_on_context_thread(
        [] { return qm::generated::build_context(qm::generated::embedded_asset_table()); });
    ASSERT_TRUE(context.has_value());
    EXPECT_NE(context->config.find_window("main"), nullptr);
}

} // namespace

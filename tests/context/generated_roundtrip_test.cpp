// A second shell generated from tests/context/fixtures/test-shell.conf.json,
// where every window key and every kind of JSON value differs from its default:
// the compiled-in context must equal what the generator read.

#include <gtest/gtest.h>

#include <fstream>

#include "context/generated_context.h"
#include "embedded_files.h"
#include "shell_document.h"
#include "shell_hosts.h"

namespace {

// The build generates the second shell from this document, and the tests below read it again at
// run time to compare.
const char* const FIXTURE = QM_SOURCE_DIR "/tests/context/fixtures/test-shell.conf.json";

qm::gen::ShellDocument fixture_document()
{
    auto document = qm::gen::read_shell_document(FIXTURE);
    // EXPECT rather than ASSERT, because gtest's ASSERT can only be used in functions that return
    // void.
    EXPECT_TRUE(document.ok()) << document.error_message();
    return std::move(document).value();
}

TEST(GeneratedRoundTrip, ConfigurationEqualsTheDocument)
{
    const qm::gen::ShellDocument document = fixture_document();
    // This context is compiled into the test binary, so it must equal what the generator reads
    // now.
    const qm::context::ShellContext context = qm::generated::build_context(qm::generated::embedded_asset_table());

    EXPECT_EQ(context.config.product_name, "Test Shell");
    EXPECT_EQ(context.config.main_binary_name, "Test Shell");
    ASSERT_EQ(context.config.app.windows.size(), 2u);
    EXPECT_EQ(context.config.app.windows[0], document.config.app.windows[0]);
    EXPECT_EQ(context.config.app.windows[1], document.config.app.windows[1]);
    // The first window differs from the defaults, so its equality with the document is not just
    // defaults matching defaults.
    EXPECT_NE(context.config.app.windows[0], qm::context::WindowSettings{});
    // The second window's URL is a relative asset path, not an external URL.
    EXPECT_EQ(context.config.app.windows[1].url,
              qm::context::WindowUrl{qm::context::AssetPath{"pages/second.html"}});
    EXPECT_EQ(context.config.components, document.config.components);
    // The string holds a NUL byte, so the explicit length 3 checks that embedding did not cut the
    // text at it.
    EXPECT_EQ(context.config.components.at("zeta")["nested"]["b"][7].get<std::string>(), std::string("x\0y", 3));
    // The largest 64-bit unsigned value must come through exactly.
    EXPECT_EQ(context.config.components.at("numbers")[0].get<uint64_t>(), 18446744073709551615ULL);
    EXPECT_EQ(context.config.build, document.config.build);
    EXPECT_EQ(context.config.bundle, document.config.bundle);

    EXPECT_EQ(context.package.version, document.version);
    // Pre-release and build metadata both survive the round trip.
    EXPECT_EQ(context.package.version.to_string(), "2.3.4-rc.1+build.5");
    // Quotes and a backslash survive being embedded in generated source.
    EXPECT_EQ(context.package.authors, "Test \"Authors\" \\ Co.");
    EXPECT_EQ(context.package.short_name, "test-shell");
}

TEST(GeneratedRoundTrip, EveryFrontendFileIsAnAsset)
{
    const qm::context::AssetTable table = qm::generated::embedded_asset_table();
    // The fixture's front-end folder holds three files, one of them empty.
    const auto assets = qm::gen::collect_assets(QM_SOURCE_DIR "/tests/context/fixtures/test-web");
    ASSERT_TRUE(assets.ok());
    ASSERT_EQ(assets->size(), 3u);
    EXPECT_EQ(table.iter_assets().remaining(), 3u);
    for (const auto& asset : *assets) {
        SCOPED_TRACE(asset.path);
        auto content = table.get_asset(asset.path);
        ASSERT_TRUE(content.has_value());
        EXPECT_EQ(*content, asset.content);
    }
    // An empty file is still an asset, with zero bytes, unlike an absent path.
    EXPECT_EQ(table.get_asset("/empty.txt")->size(), 0u);
    // A folder name and a path without its leading slash both miss.
    EXPECT_FALSE(table.get_asset("/app").has_value());
    EXPECT_FALSE(table.get_asset("app/main.js").has_value());
}

TEST(GeneratedRoundTrip, HostTablesComeFromTheDocument)
{
    // Index 1 of the three authentication popup hosts.
    EXPECT_EQ(qm::generated::AUTH_POPUP_HOSTS[1], "b.test");
    EXPECT_EQ(qm::generated::PAYMENT_HOST_SUFFIX, ".shop.com");
    EXPECT_EQ(qm::generated::BACKEND_HOST_SUFFIX, ".backends.io");
}

} // namespace

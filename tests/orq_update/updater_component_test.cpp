// The updater component as the service meets it: its settings are taken at start-up
// (a configured feed that breaks the endpoint rule stops the build), and the
// updaters it makes ask the feed as the running package version.

#include "update_fixture.h"

#include <gtest/gtest.h>

namespace qm::orq_update {
namespace {

using namespace testing;

TEST_F(UpdateService, ConfiguredFeedMustBeHttps)
{
    const std::string insecure = "http://127.0.0.1:" + std::to_string(server.port()) + "/latest.json";
    struct Case {
        const char* name;
        nlohmann::json changes;  // merged into the "updater" section
        std::string build_error;  // empty: builds
    };
    const Case cases[] = {
        {"http feed", {{"endpoints", {insecure}}},
         "component \"updater\" failed to initialise: The configured updater endpoint must use a secure protocol "
         "like `https`."},
        {"http feed allowed", {{"endpoints", {insecure}}, {"dangerousInsecureTransportProtocol", true}}, ""},
        {"no key", {{"pubkey", nullptr}}, "component \"updater\" failed to initialise: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::SimApp app_fixture;
        app_fixture.builder.register_component(std::make_shared<platform::UpdaterComponent>());
        auto context = update_context();
        context.config.components["updater"].merge_patch(c.changes);
        auto app = app_fixture.build(std::move(context));
        if (c.build_error.empty())
            EXPECT_TRUE(app.ok()) << app.error_message();
        else
            EXPECT_TRUE(!app.ok() && app.error_message().starts_with(c.build_error))
                << (app.ok() ? "built" : app.error_message());
    }
}

TEST_F(UpdateService, FeedIsAskedAsThePackageVersion)
{
    answer_feed(204);
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend&) {
        ScopedEnv env("ORQ_UPDATE_FEED", feed_url() + "?running={{current_version}}");
        EXPECT_TRUE(check_and_download(app).ok());
        EXPECT_EQ(requested_targets(), std::vector<std::string>{std::string(FEED_PATH) + "?running=1.0.1"});
    });
}

} // namespace
} // namespace qm::orq_update

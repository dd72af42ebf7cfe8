// The bridge over the shipped context: the tables and the page that the shell is
// built with, on the simulated platform.

#include "context/generated_context.h"
#include "platform/core.h"
#include "platform/invoke.h"
#include "platform/sim/sim_backend.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

constexpr std::string_view LOCAL = "qmshell://localhost";
constexpr std::string_view REMOTE = "https://app.quillmoor.com";

// The app is built from the generated context and the embedded asset table, so the access rules
// checked here are those of the shipped context.
TEST(ShippedBridge, RemotePagesAreRefusedLocalPagesOfMainAdmitted)
{
    AppBuilder builder;
    // The handler answers only orq_update_status. Returning false lets every other command fall
    // through to the bridge's own lookup and errors.
    builder.invoke_handler([](Invoke& call) {
        if (call.command != "orq_update_status")
            return false;
        call.responder.resolve(R"({"state":"none","version":null})");
        return true;
    });
    // Both windows load the same page, so in the rows below only the label and the origin decide
    // the outcome.
    builder.setup([](AppHandle& app) -> Result<void> {
        QM_TRY_VOID(WindowBuilder(app, "main", AssetPath{"index.html"}).build());
        QM_TRY_VOID(WindowBuilder(app, "signin-0", AssetPath{"index.html"}).build());
        return success();
    });
    // The raw pointer is taken before the backend is moved into build. The app owns the backend
    // from then on, and the pointer stays usable while the app lives.
    auto backend = std::make_unique<sim::SimBackend>();
    sim::SimBackend* sim = backend.get();
    auto app = builder.build(generated::build_context(generated::embedded_asset_table()), std::move(backend));
    ASSERT_TRUE(app.ok()) << app.error_message();
    AppHandle handle = app->handle();

    // Captures handle by reference; this is sound because the scenario runs inside app->run below,
    // while handle is still alive.
    sim->set_scenario([&](sim::SimBackend& sim) {
        // Each invoke carries the run's key, so only the window, origin and command vary between
        // rows.
        const std::string& key = handle.invoke_key();
        struct Case {
            const char* window;
            std::string_view origin;
            const char* command;
            const char* args;
            bool ok;
            const char* body;
        };
        // The access rules are checked before the command lookup: a remote origin is refused even
        // for commands that exist. From local main, lookup is case-sensitive, and the
        // plugin:window error names only "title". signin-0 is refused the same command, so grants
        // depend on the window. plugin:updater|check is refused even from local main.
        const Case cases[] = {
            {"main", REMOTE, "orq_update_status", "", false, "Command orq_update_status not allowed by ACL"},
            {"main", LOCAL, "orq_update_status", "", true, R"({"state":"none","version":null})"},
            {"main", LOCAL, "orq_update_Status", "", false, "Command orq_update_Status not found"},
            {"main", REMOTE, "plugin:window|title", "", false, "Command plugin:window|title not allowed by ACL"},
            {"main", LOCAL, "plugin:window|title", "", false, "Command title not found"},
            {"signin-0", LOCAL, "plugin:window|title", "", false, "Command plugin:window|title not allowed by ACL"},
            {"main", LOCAL, "plugin:updater|check", "", false, "Command plugin:updater|check not allowed by ACL"},
            {"main", REMOTE, "plugin:event|listen", R"({"event":"orq-update","handler":1})", false,
             "Command plugin:event|listen not allowed by ACL"},
            {"main", LOCAL, "plugin:event|listen", R"({"event":"orq-update","handler":2})", true, "2"},
        };
        // Each call must be answered; ok and body are compared exactly, including the error text.
        for (const Case& c : cases) {
            auto response = sim.invoke(c.window, c.origin, c.command, c.args, key);
            EXPECT_TRUE(response.answered) << c.command;
            EXPECT_EQ(response.ok, c.ok) << c.command << " from " << c.origin;
            EXPECT_EQ(response.body, c.body) << c.command << " from " << c.origin;
        }
        // emit_to only queues the event; drain delivers it. Exactly one script reaches main, and
        // it carries handler id 2: the listen with handler 1 came from the remote origin and was
        // refused, so it was never registered.
        ASSERT_TRUE(handle.emit_to("main", "orq-update", R"({"state":"ready","version":"1.5.0"})").ok());
        sim.drain();
        ASSERT_EQ(sim.window("main")->evaluated_scripts.size(), 1u);
        EXPECT_NE(sim.window("main")->evaluated_scripts[0].find(R"("orq-update",[2],{"state":"ready")"),
                  std::string::npos);

        // The embedded page is served under the local page scheme.
        auto page = handle.core()->asset("/index.html");
        // Assets are looked up by a path with a leading slash. A path not in the embedded table
        // gives an empty result instead of an error.
        ASSERT_TRUE(page);
        EXPECT_FALSE(page->empty());
        EXPECT_FALSE(handle.core()->asset("/missing.html"));
    });
    // Passes no run-event callback; the scenario set above does all the checking inside the loop.
    app->run({});
}

} // namespace
} // namespace qm::platform

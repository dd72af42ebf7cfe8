// The command bridge end to end on the simulated platform: the access rule over a
// small set of tables, dispatch to the shell's handler and to components, and
// events to the pages that listen.

#include "platform/invoke.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

using testing::local_grant;

constexpr std::string_view LOCAL = "qmshell://localhost";
constexpr std::string_view REMOTE = "https://app.example.com";

// Grants for the event commands, the window title command and plugin:nope|x go to window "main"
// only, so "signin-0" is refused every plugin command. plugin:scoped|get is granted with scope id
// 1, whose allow list names a.example and deny list names b.example; ComponentCommands checks that
// the component receives exactly these two lists.
context::ShellContext bridge_context()
{
    auto context = testing::make_context();
    auto& tables = context.tables;
    for (const char* command : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                                "plugin:window|title", "plugin:nope|x"})
        tables.allowed[command].push_back(local_grant("main"));
    tables.allowed["plugin:scoped|get"].push_back(local_grant("main", 1));
    tables.scopes[1] = context::CommandScope{{nlohmann::json{{"url", "https://a.example/*"}}},
                                             {nlohmann::json{{"url", "https://b.example/*"}}}};
    tables.build_scope_state_cache();
    return context;
}

// Records the scopes and arguments of the last "get" call, so the test can read them after run
// returns. It answers "[1,2]" and returns true only for "get"; any other command returns false
// without answering.
struct ScopedComponent final : Component {
    std::optional<ScopeValues> scopes;
    nlohmann::json arguments;
    std::string_view name() const override { return "scoped"; }
    bool invoke(std::string_view command, Invoke& call) override
    {
        if (command != "get")
            return false;
        scopes = call.scopes;
        arguments = call.arguments;
        call.responder.resolve("[1,2]");
        return true;
    }
};

// Each test calls run once: it registers the component and the handler, opens two windows and
// builds the app. The scenario then runs inside the simulated loop, and the assertions placed
// after run read what the loop left behind.
struct Bridge : ::testing::Test {
    testing::SimApp fixture;
    std::shared_ptr<ScopedComponent> scoped = std::make_shared<ScopedComponent>();
    std::vector<std::string> handled;  // own commands the handler saw

    void run(std::function<void(AppHandle, sim::SimBackend&)> scenario)
    {
        fixture.builder.register_component(scoped);
        // Logs every call it is given as "command@window arguments" before deciding whether to
        // take it. Only orq_update_status is taken; for any other command it returns false, and
        // the bridge then answers "Command <name> not found" itself.
        fixture.builder.invoke_handler([this](Invoke& call) {
            handled.push_back(call.command + "@" + call.window_label + " " + call.arguments.dump());
            if (call.command != "orq_update_status")
                return false;
            call.responder.resolve(R"({"state":"none","version":null})");
            return true;
        });
        fixture.builder.setup([](AppHandle& app) -> Result<void> {
            // "main" holds every grant and "signin-0" holds none, so calls from "signin-0" can
            // reach only the shell's own commands.
            QM_TRY_VOID(WindowBuilder(app, "main", AssetPath{"index.html"}).build());
            QM_TRY_VOID(WindowBuilder(app, "signin-0", AssetPath{"index.html"}).build());
            return success();
        });
        auto app = fixture.build(bridge_context());
        // ASSERT_TRUE returns from run on failure, so the scenario never runs and the test's later
        // checks see empty records.
        ASSERT_TRUE(app.ok()) << app.error_message();
        AppHandle handle = app->handle();
        // The handle is captured by value because the scenario runs later, when app->run starts
        // the simulated loop.
        fixture.sim->set_scenario([handle, scenario](sim::SimBackend& sim) { scenario(handle, sim); });
        app->run({});
    }
};

TEST_F(Bridge, OwnCommands)
{
    run([this](AppHandle app, sim::SimBackend& sim) {
        // Calls that present a different key are never answered, as wrong_key below shows.
        const std::string& key = app.invoke_key();

        // The arguments reach the handler unchanged, and it ignores them; the handled log at the
        // end shows them as {"ignored":true}.
        auto ok = sim.invoke("main", LOCAL, "orq_update_status", R"({"ignored":true})", key);
        EXPECT_TRUE(ok.answered);
        EXPECT_TRUE(ok.ok);
        EXPECT_EQ(ok.body, R"({"state":"none","version":null})");

        // A local page in another window: an own command needs no grant.
        EXPECT_TRUE(sim.invoke("signin-0", LOCAL, "orq_update_status", "", key).ok);

        // The name differs only in case. It needs no grant, so it still reaches the handler, which
        // declines it; the bridge then answers "not found" and the handled log lists it.
        auto unknown = sim.invoke("main", LOCAL, "orq_update_Status", "", key);
        EXPECT_TRUE(unknown.answered);
        EXPECT_FALSE(unknown.ok);
        EXPECT_EQ(unknown.body, "Command orq_update_Status not found");

        // The same command from REMOTE is refused before dispatch, so it never appears in the
        // handled log.
        auto remote = sim.invoke("main", REMOTE, "orq_update_status", "", key);
        EXPECT_TRUE(remote.answered);
        EXPECT_FALSE(remote.ok);
        EXPECT_EQ(remote.body, "Command orq_update_status not allowed by ACL");

        auto wrong_key = sim.invoke("main", LOCAL, "orq_update_status", "", "0000000000000000000x");
        EXPECT_FALSE(wrong_key.answered);
        EXPECT_FALSE(sim.invoke("main", LOCAL, "orq_update_status", "", "").answered);
        // A dropped call is reported before the call returns, so that a backend can
        // let go of it at once.
        std::optional<bool> reported;
        // The key "wrong" is rejected. The callback runs before ipc_request returns, so reported
        // already holds false on the next line.
        sim.host()->ipc_request(IpcRequest{"main", "main", "orq_update_status", std::string(LOCAL), "wrong", ""},
                                [&reported](IpcResponse response) { reported = response.answered; });
        EXPECT_EQ(reported, std::optional<bool>(false));

        // Malformed JSON gets a failed answer without reaching the handler: the handled log keeps
        // only three entries.
        auto bad_json = sim.invoke("main", LOCAL, "orq_update_status", "{nope", key);
        EXPECT_TRUE(bad_json.answered);
        EXPECT_FALSE(bad_json.ok);
    });
    // Only admitted calls reached the handler, with their arguments (null when none).
    EXPECT_EQ(handled, (std::vector<std::string>{R"(orq_update_status@main {"ignored":true})",
                                                 "orq_update_status@signin-0 null",
                                                 "orq_update_Status@main null"}));
}

TEST_F(Bridge, ComponentCommands)
{
    run([this](AppHandle app, sim::SimBackend& sim) {
        const std::string& key = app.invoke_key();
        struct Case {
            const char* window;
            std::string_view origin;
            const char* command;
            bool ok;
            const char* body;
        };
        // The grant is checked before any lookup. plugin:http has no grant, so it is refused by
        // the ACL even from "main". Granted commands are then looked up by plugin, giving "plugin
        // nope not found", and then by command, giving "Command title not found", which names the
        // command without its prefix.
        const Case cases[] = {
            {"main", LOCAL, "plugin:window|title", false, "Command title not found"},
            {"main", REMOTE, "plugin:window|title", false, "Command plugin:window|title not allowed by ACL"},
            {"signin-0", LOCAL, "plugin:window|title", false, "Command plugin:window|title not allowed by ACL"},
            {"main", LOCAL, "plugin:nope|x", false, "plugin nope not found"},
            {"main", LOCAL, "plugin:http", false, "Command plugin:http not allowed by ACL"},
            {"main", LOCAL, "plugin:scoped|get", true, "[1,2]"},
        };
        for (const Case& c : cases) {
            auto response = sim.invoke(c.window, c.origin, c.command, R"({"n":1})", key);
            EXPECT_TRUE(response.answered) << c.command;
            EXPECT_EQ(response.ok, c.ok) << c.command;
            EXPECT_EQ(response.body, c.body) << c.command << " from " << c.window << " " << c.origin;
        }
    });
    ASSERT_TRUE(scoped->scopes);
    EXPECT_EQ(scoped->scopes->allow, (std::vector<nlohmann::json>{{{"url", "https://a.example/*"}}}));
    EXPECT_EQ(scoped->scopes->deny, (std::vector<nlohmann::json>{{{"url", "https://b.example/*"}}}));
    EXPECT_EQ(scoped->arguments, (nlohmann::json{{"n", 1}}));
    // No "plugin:" command reached the shell's handler, whether it was refused, not found or
    // answered.
    EXPECT_TRUE(handled.empty());
}

// The handler ids named in the dispatch scripts a window received for `event`.
std::vector<std::string> dispatches(sim::SimBackend& sim, const std::string& label, std::string_view event)
{
    std::vector<std::string> found;
    // For event "ping" the marker is b.dispatch("ping", and the part kept runs up to ");})". From
    // b.dispatch("ping",[1,2],[true]);}) this yields "[1,2],[true]": the listening handler ids,
    // then the payload.
    std::string marker = "b.dispatch(\"" + std::string(event) + "\",";
    for (const auto& script : sim.window(label)->evaluated_scripts)
        if (auto at = script.find(marker); at != std::string::npos)
            found.push_back(script.substr(at + marker.size(), script.find(");})", at) - at - marker.size()));
    return found;
}

TEST_F(Bridge, EventsReachOnlyAdmittedListeners)
{
    run([](AppHandle app, sim::SimBackend& sim) {
        const std::string& key = app.invoke_key();
        // A successful listen answers with the handler id it registered, here "4".
        auto listen = sim.invoke("main", LOCAL, "plugin:event|listen", R"({"event":"orq-update","handler":4})", key);
        ASSERT_TRUE(listen.ok) << listen.body;
        EXPECT_EQ(listen.body, "4");

        // A remote page may not listen; a popup's page has no grant either.
        auto remote = sim.invoke("main", REMOTE, "plugin:event|listen", R"({"event":"orq-update","handler":5})", key);
        EXPECT_EQ(remote.body, "Command plugin:event|listen not allowed by ACL");
        EXPECT_FALSE(
            sim.invoke("signin-0", LOCAL, "plugin:event|listen", R"({"event":"orq-update","handler":6})", key).ok);

        // Bad arguments are refused with a message, not taken.
        EXPECT_FALSE(sim.invoke("main", LOCAL, "plugin:event|listen", R"({"event":"bad name","handler":7})", key).ok);
        EXPECT_FALSE(sim.invoke("main", LOCAL, "plugin:event|listen", R"({"event":"x","handler":-1})", key).ok);

        // emit_to only posts the dispatch, so the page's script appears after sim.drain and not
        // before.
        ASSERT_TRUE(app.emit_to("main", "orq-update", R"({"state":"ready","version":"1.5.0"})").ok());
        EXPECT_TRUE(dispatches(sim, "main", "orq-update").empty());  // posted: not yet
        sim.drain();
        EXPECT_EQ(dispatches(sim, "main", "orq-update"),
                  std::vector<std::string>{R"([4],{"state":"ready","version":"1.5.0"})"});
        EXPECT_TRUE(sim.window("signin-0")->evaluated_scripts.empty());

        // Other events and other targets do not reach it.
        ASSERT_TRUE(app.emit_to("main", "other-event", "1").ok());
        ASSERT_TRUE(app.emit_to("signin-0", "orq-update", "1").ok());
        sim.drain();
        EXPECT_EQ(sim.window("main")->evaluated_scripts.size(), 1u);
        EXPECT_TRUE(sim.window("signin-0")->evaluated_scripts.empty());

        // A payload that is not JSON, or a bad event name, never reaches a page.
        EXPECT_FALSE(app.emit_to("main", "orq-update", "1);alert(1").ok());
        EXPECT_FALSE(app.emit_to("main", "orq update", "1").ok());

        // The page goes away: its listeners go with it.
        EXPECT_TRUE(sim.navigate("main", "qmshell://localhost/index.html"));
        ASSERT_TRUE(app.emit_to("main", "orq-update", "2").ok());
        sim.drain();
        EXPECT_EQ(dispatches(sim, "main", "orq-update").size(), 1u);
    });
}

TEST_F(Bridge, UnlistenAndEmitFromAPage)
{
    run([](AppHandle app, sim::SimBackend& sim) {
        const std::string& key = app.invoke_key();
        ASSERT_TRUE(sim.invoke("main", LOCAL, "plugin:event|listen", R"({"event":"ping","handler":1})", key).ok);
        ASSERT_TRUE(sim.invoke("main", LOCAL, "plugin:event|listen", R"({"event":"ping","handler":2})", key).ok);
        // An emit from a page is dispatched by the time invoke returns, with no drain, unlike
        // emit_to. Both listeners are addressed in a single dispatch: [1,2].
        ASSERT_TRUE(sim.invoke("main", LOCAL, "plugin:event|emit", R"({"event":"ping","payload":[true]})", key).ok);
        EXPECT_EQ(dispatches(sim, "main", "ping"), std::vector<std::string>{"[1,2],[true]"});

        // eventId is the handler id given at listen. After it is removed, the next dispatch names
        // only [2].
        ASSERT_TRUE(sim.invoke("main", LOCAL, "plugin:event|unlisten", R"({"event":"ping","eventId":1})", key).ok);
        ASSERT_TRUE(app.emit_to("main", "ping", "null").ok());
        sim.drain();
        EXPECT_EQ(dispatches(sim, "main", "ping"), (std::vector<std::string>{"[1,2],[true]", "[2],null"}));
    });
}

TEST(ResponderTest, AnswersOnce)
{
    std::vector<std::pair<bool, std::string>> answers;
    Responder responder([&](bool ok, std::string body) { answers.emplace_back(ok, std::move(body)); });
    // A copy shares the answered state with the original: once copy resolves with "1", the reject
    // and resolve through responder are ignored, and the sink receives exactly one answer.
    Responder copy = responder;
    EXPECT_FALSE(responder.answered());
    copy.resolve("1");
    responder.reject("late");
    responder.resolve("2");
    EXPECT_TRUE(responder.answered());
    EXPECT_EQ(answers, (std::vector<std::pair<bool, std::string>>{{true, "1"}}));
    Responder empty;
    empty.resolve("x");  // no sink: nothing happens
    EXPECT_FALSE(empty.answered());
}

} // namespace
} // namespace qm::platform

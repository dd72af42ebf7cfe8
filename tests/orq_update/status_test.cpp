// The status command through the bridge: who may ask, and what it answers before
// and after an update is stored, and with the updater disabled.

#include "update_fixture.h"

#include <gtest/gtest.h>

namespace qm::orq_update {
namespace {

using namespace testing;

// The answer when nothing is stored; ask_status returns the body unchanged, so this JSON must
// match byte for byte.
const std::string NONE = R"({"state":"none","version":null})";

struct Ask {
    const char* name;
    std::string_view window;
    std::string_view origin;
    std::string_view command;
    // Sent as given; the "arguments are ignored" row passes JSON that names a state to show it
    // cannot change the answer.
    std::string_view args;
    std::string answer;  // "{ready}" stands for the answer of the current state
};

// Only the exact command name from a local page is answered, in either window; a remote origin is
// refused by the ACL, and a change of case or a trailing blank is not found.
const Ask ASKS[] = {
    {"local page", "main", LOCAL, "orq_update_status", "", "{ready}"},
    {"arguments are ignored", "main", LOCAL, "orq_update_status", R"({"state":"ready","x":[1]})", "{ready}"},
    {"local page of a popup", "signin-0", LOCAL, "orq_update_status", "", "{ready}"},
    {"capital S", "main", LOCAL, "orq_update_Status", "", "failed: Command orq_update_Status not found"},
    {"trailing blank", "main", LOCAL, "orq_update_status ", "", "failed: Command orq_update_status  not found"},
    {"web application", "main", REMOTE, "orq_update_status", "",
     "failed: Command orq_update_status not allowed by ACL"},
    {"web application in a popup", "signin-0", REMOTE, "orq_update_status", "",
     "failed: Command orq_update_status not allowed by ACL"},
};

void expect_answers(SimBackend& sim, const AppHandle& app, const std::string& current)
{
    for (const Ask& ask : ASKS) {
        // Rows marked "{ready}" take `current`, so one table checks the state before and after a
        // store.
        std::string expected = ask.answer == "{ready}" ? current : ask.answer;
        EXPECT_EQ(ask_status(sim, app, ask.origin, ask.window, ask.command, ask.args), expected) << ask.name;
    }
}

TEST_F(UpdateService, StatusBeforeAndAfterAnUpdateIsStored)
{
    offer("1.5.0", to_bytes("archive of 1.5.0"));
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend& sim) {
        // run() does not register Ready, so the test does it before asking; check_and_download
        // stores into it.
        app.manage(std::make_shared<Ready>());
        expect_answers(sim, app, NONE);

        (void)captured_stderr([&] { ASSERT_TRUE(check_and_download(app).ok()); });
        expect_answers(sim, app, R"({"state":"ready","version":"1.5.0"})");

        // A newer offer replaces the stored one: the answer moves from 1.5.0 to 1.5.1.
        offer("1.5.1", to_bytes("archive of 1.5.1"));
        (void)captured_stderr([&] { ASSERT_TRUE(check_and_download(app).ok()); });
        EXPECT_EQ(ask_status(sim, app), R"({"state":"ready","version":"1.5.1"})");
    });
}

TEST_F(UpdateService, StatusWithTheUpdaterDisabled)
{
    run(UpdaterSetting::Disabled, [&](AppHandle app, SimBackend& sim) {
        EXPECT_FALSE(try_ready_state(app));
        // No Ready exists here, yet every local ask still answers NONE.
        expect_answers(sim, app, NONE);
        // Nothing waits, so the exit step says nothing.
        EXPECT_EQ(captured_stderr([&] { install_pending_update(app); }), "");
    });
}

} // namespace
} // namespace qm::orq_update

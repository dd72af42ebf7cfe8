// The check cycle and the worker loop against a local feed: the feed override,
// quiet and failed cycles, one download per new version, the waiting update kept
// when a later cycle fails, and the event that announces a stored update.

#include "update_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sstream>
#include <thread>

namespace qm::orq_update {
namespace {

using namespace testing;

// The exact stderr line for a feed override that uses plain http. The http case expects it twice,
// once for each cycle of its two-cycle loop, and expects no request to reach the server.
const std::string INSECURE_FEED_LINE =
    "orq-update: check failed: The configured updater endpoint must use a secure protocol like `https`.\n";

// The stderr line for one successful download. A cycle that finds the same version already waiting
// prints nothing, so three cycles offering 1.5.0 produce this line once.
std::string downloaded_line(std::string_view version)
{
    return "orq-update: " + std::string(version) + " downloaded, installs on quit\n";
}

// The expected status answer. For example, ready_answer("1.4.0") gives
// {"state":"ready","version":"1.4.0"}.
std::string ready_answer(std::string_view version)
{
    return R"({"state":"ready","version":")" + std::string(version) + R"("})";
}

// Splits on newlines with getline, so "a\nb\n" gives two lines with no empty third one, and an
// empty string gives none. Counting lines this way checks that each cycle reported exactly once.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Each case runs two cycles under one value of the variable. Unset, empty and non-Unicode values
// fall back to the default feed path. An https URL replaces it. Plain http and unparsable values
// fail each cycle before any request is sent.
TEST_F(UpdateService, FeedOverrideIsReadAnewEachCycle)
{
    // A 204 from the feed means no update, which is a quiet cycle with no output.
    answer_feed(204);
    // A second route, so that requests driven by the override can be told apart from default-feed
    // requests.
    server.route("/other.json", {.status = 204});
    const std::string feed = std::string(FEED_PATH);
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::string output;                // both cycles' lines, exact
        // Used when the failure text after the prefix varies. When this is empty, the output is
        // compared exactly with the field above.
        std::string line_prefix;           // or: every line begins so
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"unset", std::nullopt, "", "", {feed, feed}},
        {"empty", "", "", "", {feed, feed}},
        {"not Unicode", "https://127.0.0.1/\xff\xfe", "", "", {feed, feed}},
        {"https URL", server.url("/other.json"), "", "", {"/other.json", "/other.json"}},
        {"http URL", "http://127.0.0.1:" + std::to_string(server.port()) + "/other.json",
         INSECURE_FEED_LINE + INSECURE_FEED_LINE, "", {}},
        {"not a URL", "not a url", "", "orq-update: check failed: ORQ_UPDATE_FEED: ", {}},
        {"relative path", "/other.json", "", "orq-update: check failed: ORQ_UPDATE_FEED: ", {}},
    };
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend&) {
        app.manage(std::make_shared<Ready>());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Cleared per case so that the requests list holds only this case's two cycles.
            server.clear_requests();
            // Set inside the loop so the worker reads this case's value. The nullopt of the unset
            // case leaves the variable absent.
            ScopedEnv env("ORQ_UPDATE_FEED", c.value);
            RecordingSleeper sleeper;
            // The last argument is the cycle count. The pause falls between cycles, not after the
            // last one, so two cycles give one pause and three give two.
            std::string output = captured_stderr([&] { update_worker_loop(app, sleeper.sleeper(), 2); });

            if (c.line_prefix.empty()) {
                EXPECT_EQ(output, c.output);
            } else {
                auto lines = lines_of(output);
                // One line per cycle. The line must also carry text after the prefix, so an empty
                // reason fails the check.
                ASSERT_EQ(lines.size(), 2u) << output;
                for (const auto& line : lines)
                    EXPECT_TRUE(line.starts_with(c.line_prefix) && line.size() > c.line_prefix.size()) << line;
            }
            EXPECT_EQ(requested_targets(), c.requests);
            // Failing cycles still wait a full period before the next cycle.
            EXPECT_EQ(sleeper.pauses, std::vector<std::chrono::seconds>{CHECK_PERIOD});
            // No case stores an update: the feed answers 204 or the check fails.
            EXPECT_FALSE(waiting_update(app));
        }
    });
}

TEST_F(UpdateService, SameVersionOfferedEveryPeriodIsDownloadedOnce)
{
    const auto archive = to_bytes("archive of 1.5.0");
    offer("1.5.0", archive);
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend& sim) {
        app.manage(std::make_shared<Ready>());
        // Registers handler 1 as a local listener in "main". The returned handler id confirms that
        // the listener was admitted.
        ASSERT_EQ(listen_for_updates(sim, app, "main", LOCAL, 1), "1");

        RecordingSleeper sleeper;
        std::string output = captured_stderr([&] { update_worker_loop(app, sleeper.sleeper(), 3); });
        // Runs the tasks the cycles posted, so the announcement scripts have reached the window
        // before the assertions.
        sim.drain();

        EXPECT_EQ(output, downloaded_line("1.5.0"));
        EXPECT_EQ(downloads_of("1.5.0"), 1u);
        // 4 = three feed requests (one per cycle) + one archive fetch.
        EXPECT_EQ(requested_targets().size(), 4u);  // three feed requests, one download
        EXPECT_EQ(sleeper.pauses, (std::vector<std::chrono::seconds>{CHECK_PERIOD, CHECK_PERIOD}));
        // Announced once, even though the feed offered the version on every cycle.
        EXPECT_EQ(sim.window("main")->evaluated_scripts, std::vector<std::string>{update_delivery(1, "1.5.0")});
        expect_waiting(app, "1.5.0", archive);
    });
}

TEST_F(UpdateService, NewerVersionReplacesTheWaitingOne)
{
    const auto older = to_bytes("archive of 1.4.0");
    const auto newer = to_bytes("archive of 1.5.0");
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend& sim) {
        app.manage(std::make_shared<Ready>());
        ASSERT_EQ(listen_for_updates(sim, app, "main", LOCAL, 1), "1");

        // Both checks are captured together so the combined output can be compared in order.
        // check_and_download runs one cycle with no pause.
        std::string output = captured_stderr([&] {
            offer("1.4.0", older);
            EXPECT_TRUE(check_and_download(app).ok());
            EXPECT_EQ(ask_status(sim, app), ready_answer("1.4.0"));
            offer("1.5.0", newer);
            EXPECT_TRUE(check_and_download(app).ok());
            EXPECT_EQ(ask_status(sim, app), ready_answer("1.5.0"));
        });
        sim.drain();

        EXPECT_EQ(output, downloaded_line("1.4.0") + downloaded_line("1.5.0"));
        EXPECT_EQ(downloads_of("1.4.0"), 1u);
        EXPECT_EQ(downloads_of("1.5.0"), 1u);
        EXPECT_EQ(sim.window("main")->evaluated_scripts,
                  (std::vector<std::string>{update_delivery(1, "1.4.0"), update_delivery(1, "1.5.0")}));
        expect_waiting(app, "1.5.0", newer);
    });
}

TEST_F(UpdateService, FailedCycleKeepsTheWaitingUpdate)
{
    const auto stored = to_bytes("archive of 1.4.0");
    const auto next = to_bytes("archive of 1.5.0");
    struct Case {
        const char* name;
        std::function<void()> serve;  // what the server does for the next cycle
        std::string failure;          // the text after "check failed: ", or a part of it
    };
    const Case cases[] = {
        {"signature over other bytes", [&] { offer("1.5.0", next, to_bytes("something else")); },
         "The signature verification failed"},
        {"archive missing",
         [&] {
             offer("1.5.0", next);
             server.route(release_path("1.5.0"), {.status = 404});
         },
         "404"},
        {"feed failing", [&] { answer_feed(500); }, "Could not fetch a valid release JSON from the remote"},
    };
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend& sim) {
        app.manage(std::make_shared<Ready>());
        ASSERT_EQ(listen_for_updates(sim, app, "main", LOCAL, 1), "1");
        // Stores 1.4.0 first and drains so its announcement is delivered before any failing cycle
        // runs. That cycle's output is discarded.
        offer("1.4.0", stored);
        (void)captured_stderr([&] { ASSERT_TRUE(check_and_download(app).ok()); });
        sim.drain();

        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Reconfigures the server for the next cycle only. The signature case signs bytes
            // other than the archive, so verification has to fail.
            c.serve();
            RecordingSleeper sleeper;
            std::string output = captured_stderr([&] { update_worker_loop(app, sleeper.sleeper(), 1); });
            sim.drain();

            EXPECT_TRUE(output.starts_with("orq-update: check failed: ")) << output;
            EXPECT_NE(output.find(c.failure), std::string::npos) << output;
            // One line only: the failure is reported once and no download line follows.
            EXPECT_EQ(lines_of(output).size(), 1u) << output;
            // A failed cycle neither drops the stored archive nor changes the status answer.
            expect_waiting(app, "1.4.0", stored);
            EXPECT_EQ(ask_status(sim, app), ready_answer("1.4.0"));
        }
        // Only the stored update was ever announced.
        EXPECT_EQ(sim.window("main")->evaluated_scripts, std::vector<std::string>{update_delivery(1, "1.4.0")});
    });
}

TEST_F(UpdateService, EventReachesOnlyLocalListenersOfMain)
{
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend& sim) {
        app.manage(std::make_shared<Ready>());
        // The web application in "main" may not listen; a local page of another window may.
        EXPECT_EQ(listen_for_updates(sim, app, "main", REMOTE, 1),
                  "failed: Command plugin:event|listen not allowed by ACL");
        // A local page in another window is admitted as handler 2, yet the last assertion shows
        // that it never receives the update event.
        EXPECT_EQ(listen_for_updates(sim, app, "signin-0", LOCAL, 2), "2");

        offer("1.4.0", to_bytes("archive of 1.4.0"));
        (void)captured_stderr([&] { ASSERT_TRUE(check_and_download(app).ok()); });
        sim.drain();
        // The update was stored, but "main" had no listener, so no script was evaluated there.
        EXPECT_TRUE(sim.window("main")->evaluated_scripts.empty());

        // A listener that comes later hears the next update only; the status command
        // told it about the first one all along.
        EXPECT_EQ(ask_status(sim, app), ready_answer("1.4.0"));
        // Handler 3 is registered only after 1.4.0 was stored. The delivery below carries id 3 and
        // the newer version only.
        EXPECT_EQ(listen_for_updates(sim, app, "main", LOCAL, 3), "3");
        offer("1.5.0", to_bytes("archive of 1.5.0"));
        (void)captured_stderr([&] { ASSERT_TRUE(check_and_download(app).ok()); });
        sim.drain();

        EXPECT_EQ(sim.window("main")->evaluated_scripts, std::vector<std::string>{update_delivery(3, "1.5.0")});
        EXPECT_TRUE(sim.window("signin-0")->evaluated_scripts.empty());
    });
}

// --- the pause between cycles -------------------------------------------------------

std::atomic<int> g_interruptions{0};
// Counts deliveries only, so the test can confirm that at least one signal landed during the
// sleep.
void count_interruption(int)
{
    g_interruptions.fetch_add(1);
}

// sleep_full_period must resume after each interruption. The three signals, 200 ms apart, arrive
// about 600 ms into the 2 s sleep, yet the measured time must still reach 2 s.
TEST(SleepFullPeriod, ResumesAfterInterruptions)
{
    // A handler without SA_RESTART, so the signal really interrupts the sleep.
    struct sigaction action = {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    // The previous handler is saved so it can be restored after the thread joins.
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<bool> sleeping{false};
    std::chrono::steady_clock::duration slept{};
    std::thread sleeper([&] {
        // The main thread spins until this flag is set, so the signals are not sent before the
        // thread is about to sleep.
        sleeping = true;
        auto start = std::chrono::steady_clock::now();
        sleep_full_period(std::chrono::seconds(2));
        slept = std::chrono::steady_clock::now() - start;
    });
    while (!sleeping)
        std::this_thread::yield();
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Aimed at the sleeping thread, so its sleep is the call that gets interrupted, not the
        // main thread's.
        pthread_kill(sleeper.native_handle(), SIGUSR1);
    }
    sleeper.join();
    sigaction(SIGUSR1, &previous, nullptr);

    // At least one, not three, so scheduling delays cannot make the test fail.
    EXPECT_GE(g_interruptions.load(), 1);
    EXPECT_GE(slept, std::chrono::seconds(2));
}

} // namespace
} // namespace qm::orq_update

// The worker thread: it registers Ready once, runs its first cycle at once, and
// stores an update while the page keeps asking for the status on the main thread.

#include "update_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <pthread.h>

namespace qm::orq_update {
namespace {

using namespace testing;

constexpr auto CYCLE_DEADLINE = std::chrono::seconds(120);  // a hang guard, not a speed target

// A pause that reports the end of the first cycle, then never ends: the thread
// touches nothing more for the rest of the program.
struct FirstPause {
    struct Seen {
        std::chrono::seconds period;
        std::string thread_name;
    };
    std::shared_ptr<std::promise<Seen>> promise = std::make_shared<std::promise<Seen>>();
    std::future<Seen> ended = promise->get_future();

    Sleeper sleeper() const
    {
        return [promise = promise](std::chrono::seconds period) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            promise->set_value({period, name});
            for (;;)
                sleep_full_period(period);
        };
    }
    bool wait() { return ended.wait_for(CYCLE_DEADLINE) == std::future_status::ready; }
};

TEST_F(UpdateService, WorkerStoresWhileThePageAsks)
{
    const auto archive = to_bytes("archive of 1.5.0");
    offer("1.5.0", archive);
    // Slow answers keep the cycle busy while the page asks.
    server.route(release_path("1.5.0"), {.status = 200,
                                         .body = std::string(archive.begin(), archive.end()),
                                         .delay = std::chrono::milliseconds(300)});
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend& sim) {
        ASSERT_EQ(listen_for_updates(sim, app, "main", LOCAL, 1), "1");
        FirstPause pause;
        std::vector<std::string> answers;
        std::string output = captured_stderr([&] {
            start_update_worker(app, pause.sleeper());
            const auto deadline = std::chrono::steady_clock::now() + CYCLE_DEADLINE;
            while (pause.ended.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < deadline)
                answers.push_back(ask_status(sim, app));
        });
        ASSERT_EQ(pause.ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        auto seen = pause.ended.get();
        EXPECT_EQ(seen.period, CHECK_PERIOD);
        EXPECT_EQ(seen.thread_name, "orq-update");
        sim.drain();

        EXPECT_EQ(output, "orq-update: 1.5.0 downloaded, installs on quit\n");
        EXPECT_EQ(sim.window("main")->evaluated_scripts, std::vector<std::string>{update_delivery(1, "1.5.0")});
        EXPECT_EQ(downloads_of("1.5.0"), 1u);

        // Every answer on the way was whole: "none" until the store, "ready" after.
        const std::string none = R"({"state":"none","version":null})";
        const std::string ready = R"({"state":"ready","version":"1.5.0"})";
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.front(), none);
        auto first_ready = std::find(answers.begin(), answers.end(), ready);
        EXPECT_TRUE(std::all_of(answers.begin(), first_ready, [&](auto& a) { return a == none; }));
        EXPECT_TRUE(std::all_of(first_ready, answers.end(), [&](auto& a) { return a == ready; }));
        EXPECT_EQ(ask_status(sim, app), ready);
    });
}

TEST_F(UpdateService, SecondStartKeepsTheFirstReady)
{
    answer_feed(204);
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend& sim) {
        EXPECT_FALSE(try_ready_state(app));
        FirstPause first;
        FirstPause second;
        std::string output = captured_stderr([&] {
            start_update_worker(app, first.sleeper());
            // Registered before the thread runs.
            auto ready = try_ready_state(app);
            ASSERT_TRUE(ready);
            ASSERT_TRUE(first.wait());
            {
                std::lock_guard guard(ready->lock);
                PendingUpdate update;
                update.offer.version = "1.4.0";
                update.bytes = base::ByteBuffer::copy_of(to_bytes("archive of 1.4.0")).value();
                ready->pending = std::move(update);
            }

            start_update_worker(app, second.sleeper());
            ASSERT_TRUE(second.wait());
            EXPECT_EQ(try_ready_state(app), ready);
        });
        // Both threads asked the feed and heard that nothing is new.
        EXPECT_EQ(output, "");
        EXPECT_EQ(requested_targets(), (std::vector<std::string>{std::string(FEED_PATH), std::string(FEED_PATH)}));
        EXPECT_EQ(ask_status(sim, app), R"({"state":"ready","version":"1.4.0"})");
    });
}

} // namespace
} // namespace qm::orq_update

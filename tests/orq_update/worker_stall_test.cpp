// A feed or a download that stops sending ends its cycle after the stall time, with
// one "check failed" line, and the next cycle runs on schedule and can succeed.

#include "update_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace qm::orq_update {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds STALL_TIME = 1s;
// The worker notices silence at about one-second intervals; the rest is for a busy
// machine (and sanitizers).
constexpr std::chrono::milliseconds MARGIN = 8s;

TEST_F(UpdateService, StalledRequestEndsItsCycleAndTheNextOneRuns)
{
    limits.stall_time = STALL_TIME;
    const auto archive = to_bytes("archive of 1.5.0");
    const std::string feed = std::string(FEED_PATH);
    const std::string release = release_path("1.5.0");
    // What the stalling answers begin with: part of a real document.
    const std::string feed_start = R"({"version":"1.5.0","notes":")";
    const std::string archive_start(archive.begin(), archive.end());
    struct Case {
        const char* name;
        std::string path;                       // the request that stalls
        std::string body;                       // sent before a filler of 512 KiB
        std::optional<uint64_t> stall_after;    // bytes of the body sent before the silence
        std::chrono::milliseconds delay = 0ms;  // silence before anything at all
        std::string failure;                    // the text after "check failed: "
    };
    const std::string silence = "nothing was received for 1 s for url (";
    const Case cases[] = {
        {"feed without an answer", feed, feed_start, std::nullopt, 4s, "error sending request: " + silence},
        {"feed after its headers", feed, feed_start, 0, 0ms, "error reading response body: " + silence},
        {"feed after part of its body", feed, feed_start, 10, 0ms, "error reading response body: " + silence},
        {"download after its headers", release, archive_start, 0, 0ms, "error reading response body: " + silence},
        {"download after 1 KiB of 512 KiB", release, archive_start, 1024, 0ms,
         "error reading response body: " + silence},
    };
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend&) {
        app.manage(std::make_shared<Ready>());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            offer("1.5.0", archive);
            server.route(c.path, {.body = c.body, .delay = c.delay, .filler_bytes = 512 << 10, .stall_after = c.stall_after});
            {
                auto ready = try_ready_state(app);
                std::lock_guard guard(ready->lock);
                ready->pending.reset();
            }

            std::vector<Clock::duration> cycle_ends;
            const auto start = Clock::now();
            Sleeper sleeper = [&](std::chrono::seconds period) {
                EXPECT_EQ(period, CHECK_PERIOD);
                cycle_ends.push_back(Clock::now() - start);
                offer("1.5.0", archive);  // the server works again
            };
            std::string output = captured_stderr([&] { update_worker_loop(app, sleeper, 2); });

            ASSERT_EQ(cycle_ends.size(), 1u);
            EXPECT_GE(cycle_ends[0], STALL_TIME);
            EXPECT_LT(cycle_ends[0], STALL_TIME + MARGIN);
            const std::string url = server.url(c.path);
            EXPECT_EQ(output, "orq-update: check failed: " + c.failure + url + ")\n"
                                  "orq-update: 1.5.0 downloaded, installs on quit\n");
            expect_waiting(app, "1.5.0", archive);
        }
    });
}

} // namespace
} // namespace qm::orq_update

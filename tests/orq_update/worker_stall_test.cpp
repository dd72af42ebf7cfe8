// A feed or a download that stops sending ends its cycle after the stall time, with
// one "check failed" line, and the next cycle runs on schedule and can succeed. One that
// keeps sending, however slowly, is not cut. Behind a redirect, a request fails as
// its target does.

#include "update_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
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

// One cycle on the worker's own loop: what it printed and how long it took.
struct Cycle {
    std::string output;
    Clock::duration took;
};
Cycle run_cycle(AppHandle app)
{
    const auto start = Clock::now();
    std::string output = captured_stderr([&] { update_worker_loop(app, [](std::chrono::seconds) {}, 1); });
    return {output, Clock::now() - start};
}

void forget_waiting_update(AppHandle app)
{
    auto ready = try_ready_state(app);
    std::lock_guard guard(ready->lock);
    ready->pending.reset();
}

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
        test::HeaderList headers;
        std::string body;                       // sent before a filler of 512 KiB
        std::optional<uint64_t> stall_after;    // bytes of the body sent before the silence
        std::chrono::milliseconds delay = 0ms;  // silence before anything at all
        std::string failure;                    // the text after "check failed: "
    };
    const std::string silence = "nothing was received for 1 s for url (";
    // A redirect that asks to be read to its end; its body never arrives whole, so
    // the answer the request was for never comes.
    const test::HeaderList redirect = {{"Location", "/elsewhere"}, {"Connection", "keep-alive"}};
    const Case cases[] = {
        {"feed without an answer", feed, {}, feed_start, std::nullopt, 4s, "error sending request: " + silence},
        {"feed after its headers", feed, {}, feed_start, 0, 0ms, "error reading response body: " + silence},
        {"feed after part of its body", feed, {}, feed_start, 10, 0ms, "error reading response body: " + silence},
        {"download after its headers", release, {}, archive_start, 0, 0ms, "error reading response body: " + silence},
        {"download after 1 KiB of 512 KiB", release, {}, archive_start, 1024, 0ms,
         "error reading response body: " + silence},
        {"download's redirect after part of its body", release, redirect, "Found.", 3, 0ms,
         "error sending request: " + silence},
    };
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend&) {
        app.manage(std::make_shared<Ready>());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            offer("1.5.0", archive);
            server.route(c.path, {.status = c.headers.empty() ? 200 : 302, .headers = c.headers, .body = c.body,
                                  .delay = c.delay, .filler_bytes = 512 << 10, .stall_after = c.stall_after});
            forget_waiting_update(app);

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

// A transfer that keeps receiving has no time limit: answers that arrive a few bytes
// at a time, each part of them (headers, body, a redirect's discarded body) for longer
// than the stall time, complete.
TEST_F(UpdateService, AnswerThatKeepsArrivingSlowlyIsNotCut)
{
    limits.stall_time = STALL_TIME;
    std::vector<uint8_t> archive = to_bytes("archive of 1.5.0 ");
    archive.resize(3000, 'a');
    const std::string feed = std::string(FEED_PATH);
    const std::string release = release_path("1.5.0");
    const std::string moved = "/releases/moved.tar.gz";
    // Pieces never more than 0.1 s apart: a slow link, never a silent one.
    auto slowly = [](test::CannedResponse answer, size_t bytes_per_piece) {
        answer.trickle = test::Trickle{.bytes = bytes_per_piece, .every = 100ms};
        return answer;
    };
    test::HeaderList many_headers;
    for (int i = 0; i < 20; ++i)
        many_headers.emplace_back("X-Part-" + std::to_string(i), "slow");
    struct Case {
        const char* name;
        std::string path;
        test::CannedResponse answer;  // replaces what offer() serves at `path`
        bool offered = true;          // false: the feed says there is no update
    };
    const Case cases[] = {
        {"feed's headers, a line at a time", feed, slowly({.status = 204, .headers = many_headers}, 10), false},
        {"feed's body", feed, slowly(feed_answer("1.5.0", archive, server.url(release)), 20)},
        {"archive", release, slowly({.body = std::string(archive.begin(), archive.end())}, 100)},
        {"redirect's body, read and discarded before the archive", release,
         slowly({.status = 302,
                 .headers = {{"Location", moved}, {"Connection", "keep-alive"}},
                 .body = std::string(300, 'r')},
                10)},
    };
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend&) {
        app.manage(std::make_shared<Ready>());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            offer("1.5.0", archive);
            server.route(moved, {.body = std::string(archive.begin(), archive.end())});
            server.route(c.path, c.answer);
            forget_waiting_update(app);

            Cycle cycle = run_cycle(app);
            EXPECT_GT(cycle.took, 2 * STALL_TIME) << "the answer did not arrive slowly";
            if (c.offered) {
                EXPECT_EQ(cycle.output, "orq-update: 1.5.0 downloaded, installs on quit\n");
                expect_waiting(app, "1.5.0", archive);
            } else {
                EXPECT_EQ(cycle.output, "");
                EXPECT_FALSE(waiting_update(app));
            }
        }
    });
}

// A line with the milliseconds that vary from run to run ("after 0 ms") left out.
std::string without_timing(const std::string& line)
{
    static const std::regex milliseconds("after [0-9]+ ms");
    return std::regex_replace(line, milliseconds, "after N ms");
}

// Behind a redirect (to another host, as release hosts send their downloads to a
// content network), a feed or a download fails as its target does: the line is the one
// the same fault gives without the redirect, and names the target.
TEST_F(UpdateService, RequestBehindARedirectFailsAsItsTarget)
{
    limits.stall_time = STALL_TIME;
    const auto archive = to_bytes("archive of 1.5.0");
    test::HttpsServer target;
    target.route("/silent", {.held_until = std::make_shared<test::ResponseGate>()});
    target.route("/stops", {.body = "{", .filler_bytes = 4096, .stall_after = 1});
    const std::string refusing = "https://127.0.0.1:" + std::to_string(test::closed_local_port()) + "/refused";
    const std::string silence = "nothing was received for 1 s for url (";
    struct Case {
        const char* name;
        std::string target;            // where the redirect leads
        std::string feed_failure;      // how the line begins when the feed meets the fault
        std::string download_failure;  // ... when the download does
    };
    const std::string sending_silence = "error sending request: " + silence + target.url("/silent") + ")";
    const std::string reading_silence = "error reading response body: " + silence + target.url("/stops") + ")";
    const std::string refused = "error sending request: Failed to connect to 127.0.0.1 port ";
    const Case cases[] = {
        {"target accepts the request and never answers", target.url("/silent"), sending_silence, sending_silence},
        {"target refuses the connection", refusing, refused, refused},
        {"target answers 404", target.url("/missing"), "Could not fetch a valid release JSON from the remote",
         "`Download request failed with status: 404 Not Found`"},
        {"target stops after its headers", target.url("/stops"), reading_silence, reading_silence},
    };
    enum class Request { Feed, Download };
    // The line of one cycle whose feed (or download) is asked for at `url`.
    auto line_for = [&](AppHandle app, Request request, const std::string& url) {
        offer("1.5.0", archive);
        std::optional<ScopedEnv> feed_override;
        if (request == Request::Feed)
            feed_override.emplace("ORQ_UPDATE_FEED", url);
        else
            server.route(std::string(FEED_PATH), feed_answer("1.5.0", archive, url));
        forget_waiting_update(app);
        return without_timing(run_cycle(app).output);
    };
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend&) {
        app.manage(std::make_shared<Ready>());
        for (const Case& c : cases) {
            // A redirect with a body that the client reads to its end before it goes on.
            server.route("/redirect",
                         {.status = 302, .headers = {{"Location", c.target}, {"Connection", "keep-alive"}}, .body = "Found."});
            for (Request request : {Request::Feed, Request::Download}) {
                SCOPED_TRACE(std::string(c.name) + (request == Request::Feed ? ", feed" : ", download"));
                const std::string direct = line_for(app, request, c.target);
                const std::string redirected = line_for(app, request, server.url("/redirect"));
                const std::string& failure = request == Request::Feed ? c.feed_failure : c.download_failure;
                EXPECT_TRUE(direct.starts_with("orq-update: check failed: " + without_timing(failure))) << direct;
                EXPECT_EQ(redirected, direct);
                EXPECT_FALSE(waiting_update(app));
            }
        }
    });
}

} // namespace
} // namespace qm::orq_update

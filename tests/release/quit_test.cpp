// The shell program quit in its first second, at moments spread over it and by each
// way a user quits: SIGTERM (what the session sends at log-out), the main window's
// close button, Ctrl+Q. The update check runs then: it connects to the feed, loads
// the system's certificate store and shakes hands, or waits on a feed or a download
// that hangs. Once the program catches SIGTERM (its event loop runs), every quit must
// end it by itself with status 0, never by a signal; before that a SIGTERM ends it
// as it ends any program (nothing is shown or written yet), and only that way. How
// long each quit took is printed (the benchmark quit_bench measures it).
// A second start while the program runs (a second click on its launcher) ends at
// once, and the first runs on.
//
// The shipped program runs in private network and mount namespaces (it needs root),
// its feed on loopback with a certificate that only the namespace trusts. The
// moments that matter most are counted from the feed's connection: from then until
// its TLS handshake, the program is loading the certificate store.

#include "release_world.h"
#include "support/https_server.h"
#include "support/namespaces.h"
#include "support/temp_dir.h"
#include "support/x_desktop.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const fs::path k_bundle = QM_SHELL_BUNDLE;
constexpr const char* k_feed_path = "/feed/latest.json";
constexpr const char* k_archive_path = "/releases/next.app.tar.gz";
// The feed and the download that hang answer long after the program was quit.
constexpr milliseconds k_hang = 8s;
constexpr milliseconds k_limit = 20s;

enum class QuitWay { Signal, CloseButton, CtrlQ };
// What the feed does when asked.
enum class Feed { NothingNew, Hangs, OffersADownloadThatHangs };
// Where a quit's moment is counted from. Start: the start of the process. Caught:
// the moment the program first catches SIGTERM (its event loop runs).
enum class From { Start, Caught, FeedConnected, FeedAsked, DownloadAsked };

struct QuitCase {
    const char* name;
    QuitWay way;
    Feed feed;
    From from;
    std::vector<milliseconds> offsets;
};

struct QuitRun {
    milliseconds moment {0};  // from the start of the program to the quit
    Ending ending;
    milliseconds took {0};    // from the quit to the end of the process
    bool caught = true;       // the program caught SIGTERM just before it was sent
    std::string problem;      // what went wrong but the ending: no quit as planned, nothing saved
    std::vector<std::string> lines;
};

std::vector<milliseconds> every(milliseconds first, milliseconds last, milliseconds step)
{
    std::vector<milliseconds> offsets;
    for (auto offset = first; offset <= last; offset += step)
        offsets.push_back(offset);
    return offsets;
}

const char* from_text(From from)
{
    switch (from) {
    case From::Start: return "start";
    case From::Caught: return "SIGTERM caught";
    case From::FeedConnected: return "feed connected";
    case From::FeedAsked: return "feed asked";
    case From::DownloadAsked: return "download asked";
    }
    return "";
}

milliseconds since(Clock::time_point earlier, Clock::time_point later)
{
    return std::chrono::duration_cast<milliseconds>(later - earlier);
}

// Whether the process catches SIGTERM (its event loop runs), as /proc shows.
bool catches_quit_signal(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const unsigned long long bit = 1ull << (SIGTERM - 1);
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigCgt:"))
            return std::stoull(line.substr(7), nullptr, 16) & bit;
    return false;
}

// A clean end, or, for a SIGTERM that came before the program caught it, the end
// that signal gives any program.
bool ended_as_it_should(const QuitRun& run)
{
    if (run.ending.clean())
        return true;
    return !run.caught && run.ending.signal == SIGTERM && !run.ending.core_dumped;
}

std::string tail(const std::vector<std::string>& lines, size_t count)
{
    std::string text;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        text += "      " + lines[i] + "\n";
    return text;
}

class QuitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QM_SKIP_WITHOUT_NAMESPACES(enter_private_namespaces());
        // Made inside the namespace, where the program looks for it.
        server = std::make_unique<HttpsServer>();
        ASSERT_EQ(trust_certificate(server->certificate_pem(), temp.path()), "");
        certificate_mounted = true;
        x_server = std::make_unique<XServer>();
        ASSERT_FALSE(x_server->display().empty()) << "Xvfb did not start";
        desktop = std::make_unique<XDesktop>(x_server->display());
        ASSERT_TRUE(desktop->connected());
        make_shell_folders(temp.path());
        server->on_accept([this] {
            std::lock_guard lock(mutex);
            connected_at = Clock::now();
            connected.notify_all();
        });
    }

    void TearDown() override
    {
        if (certificate_mounted)
            forget_trusted_certificate();
    }

    void serve(Feed feed)
    {
        switch (feed) {
        case Feed::NothingNew:
            server->route(k_feed_path, {.status = 204});
            break;
        case Feed::Hangs:
            server->route(k_feed_path, {.status = 204, .delay = k_hang});
            break;
        case Feed::OffersADownloadThatHangs:
            // The download starts before its signature is looked at.
            server->route(k_feed_path, {.status = 200, .body = R"({"version": "99.0.0", "url": ")"
                                           + server->url(k_archive_path) + R"(", "signature": "c2lnbmF0dXJl"})"});
            server->route(k_archive_path, {.status = 200, .body = "archive", .delay = k_hang});
            break;
        }
    }

    bool asked_for(const std::string& path) const
    {
        auto requests = server->requests();
        return std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.target == path; });
    }

    // Waits for the moment the offsets of `from` count from; false if it never came.
    bool wait_for(From from, pid_t pid, Clock::time_point started)
    {
        auto deadline = started + k_limit;
        if (from == From::FeedConnected) {
            std::unique_lock lock(mutex);
            return connected.wait_until(lock, deadline, [&] { return connected_at >= started; });
        }
        auto reached = [&] {
            switch (from) {
            case From::Start: return true;
            case From::Caught: return catches_quit_signal(pid);
            case From::FeedAsked: return asked_for(k_feed_path);
            default: return asked_for(k_archive_path);
            }
        };
        while (!reached())
            if (Clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(1ms);
        return true;
    }

    QuitRun run_once(const QuitCase& each, milliseconds offset)
    {
        server->clear_requests();
        QuitRun run;
        ShellProcess shell(executable_of(k_bundle), shell_environment(temp.path(), x_server->display(),
                                                                      server->url(k_feed_path)));
        if (!wait_for(each.from, shell.pid(), shell.started()))
            run.problem = std::string("never reached: ") + from_text(each.from);
        std::this_thread::sleep_for(offset);

        // A signal does not wait for the window; the other ways need it.
        XWindowId window = desktop->wait_for_window(shell.pid(), each.way == QuitWay::Signal ? 0ms : k_limit);
        if (run.problem.empty() && each.way != QuitWay::Signal && !window)
            run.problem = "the main window was never shown";
        if (!run.problem.empty()) {
            run.ending = shell.end(SIGKILL, k_limit);
            run.lines = shell.lines();
            return run;
        }

        // Written on quit only: the file of an earlier start goes, the quit writes it anew.
        std::error_code no_file;
        fs::remove(window_state_file(), no_file);
        if (each.way == QuitWay::Signal)
            run.caught = catches_quit_signal(shell.pid());
        auto quit_at = Clock::now();
        if (each.way == QuitWay::CloseButton)
            desktop->close(window);
        else if (each.way == QuitWay::CtrlQ)
            desktop->press_ctrl_q(window);
        run.ending = shell.end(each.way == QuitWay::Signal ? SIGTERM : 0, k_limit);
        run.moment = since(shell.started(), quit_at);
        run.took = since(quit_at, run.ending.at);
        run.lines = shell.lines();
        // What the shell keeps of a window that was shown: its state, saved on the quit.
        if (window && run.ending.clean() && !fs::exists(window_state_file()))
            run.problem = "the window state was not saved";
        return run;
    }

    fs::path window_state_file() const { return temp.path() / "data" / "com.quillmoor.desktop" / ".window-state.json"; }

    // Runs every moment of the case; one failure names every run that did not end cleanly.
    void run_case(const QuitCase& each)
    {
        serve(each.feed);
        std::vector<QuitRun> runs;
        for (auto offset : each.offsets)
            runs.push_back(run_once(each, offset));

        std::ostringstream failures;
        std::map<std::string, int> endings;
        std::vector<milliseconds> times;
        for (size_t i = 0; i < runs.size(); ++i) {
            const QuitRun& run = runs[i];
            ++endings[run.problem.empty() ? run.ending.description() : run.problem];
            if (run.problem.empty() && run.ending.clean())
                times.push_back(run.took);
            else if (!run.problem.empty() || !ended_as_it_should(run))
                failures << "  " << from_text(each.from) << " + " << each.offsets[i].count() << " ms (quit at "
                         << run.moment.count() << " ms): " << (run.problem.empty() ? run.ending.description() : run.problem)
                         << "\n" << tail(run.lines, 40);
        }
        std::sort(times.begin(), times.end());
        std::cout << "quit: " << each.name << ": " << runs.size() << " runs:";
        for (auto& [ending, count] : endings)
            std::cout << " " << count << " × " << ending << ";";
        if (!times.empty())
            std::cout << " quit took median " << times[times.size() / 2].count() << " ms, max "
                      << times.back().count() << " ms";
        std::cout << "\n  quit at → took (ms):";
        for (const QuitRun& run : runs)
            std::cout << " " << run.moment.count() << "→" << run.took.count();
        std::cout << std::endl;
        EXPECT_EQ(failures.str(), "") << each.name;
    }

    TempDir temp;
    // What the program starts, ended when the test ends, however it ends.
    StartedProcesses started {started_processes_entry(temp.path())};
    std::unique_ptr<HttpsServer> server;
    std::unique_ptr<XServer> x_server;
    std::unique_ptr<XDesktop> desktop;
    bool certificate_mounted = false;

    std::mutex mutex;
    std::condition_variable connected;
    Clock::time_point connected_at;
};

TEST_F(QuitTest, QuitInTheFirstSecondEndsCleanly)
{
    const QuitCase cases[] = {
        {"SIGTERM at moments of the first second", QuitWay::Signal, Feed::NothingNew, From::Start,
         every(0ms, 950ms, 50ms)},
        {"SIGTERM at moments of the loop's first second", QuitWay::Signal, Feed::NothingNew, From::Caught,
         every(0ms, 950ms, 50ms)},
        {"SIGTERM while the update check sets up TLS", QuitWay::Signal, Feed::NothingNew, From::FeedConnected,
         every(0ms, 45ms, 3ms)},
        {"close button while the update check sets up TLS", QuitWay::CloseButton, Feed::NothingNew,
         From::FeedConnected, every(0ms, 35ms, 5ms)},
        {"Ctrl+Q while the update check sets up TLS", QuitWay::CtrlQ, Feed::NothingNew, From::FeedConnected,
         every(0ms, 35ms, 5ms)},
    };
    for (const auto& each : cases)
        run_case(each);
}

TEST_F(QuitTest, QuitWhileTheFeedOrTheDownloadHangsEndsAtOnce)
{
    const QuitCase cases[] = {
        {"SIGTERM while the feed hangs", QuitWay::Signal, Feed::Hangs, From::FeedAsked, {0ms, 100ms, 300ms}},
        {"SIGTERM while the download hangs", QuitWay::Signal, Feed::OffersADownloadThatHangs, From::DownloadAsked,
         {0ms, 100ms, 300ms}},
        {"Ctrl+Q while the download hangs", QuitWay::CtrlQ, Feed::OffersADownloadThatHangs, From::DownloadAsked,
         {0ms, 200ms}},
    };
    for (const auto& each : cases)
        run_case(each);
}

// The shipped program started a second time while it runs: on the session bus the
// second start hands over (the first one's window comes forward) and ends with 0;
// without one it says why and ends with 1. Neither opens a window or asks the feed,
// and the first runs on with its window, to a clean quit.
TEST_F(QuitTest, ASecondStartWhileTheProgramRunsEndsAtOnce)
{
    serve(Feed::NothingNew);
    SessionBus bus(temp.path());
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    const Environment without_bus = shell_environment(temp.path(), x_server->display(), server->url(k_feed_path));
    Environment with_bus = without_bus;
    with_bus["DBUS_SESSION_BUS_ADDRESS"] = bus.address();

    ShellProcess first(executable_of(k_bundle), with_bus);
    const XWindowId window = desktop->wait_for_window(first.pid(), k_limit);
    ASSERT_NE(window, 0u) << "the first start shows no window";
    ASSERT_TRUE(wait_for(From::FeedAsked, first.pid(), first.started())) << "the first start never asked the feed";

    struct SecondStart {
        const char* name;
        const Environment& environment;
        int status;
        const char* says;  // a line of standard error holds this, when set
    };
    const SecondStart cases[] = {
        {"on the session bus", with_bus, 0, nullptr},
        {"without a session bus", without_bus, 1, "Quillmoor is running already"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        server->clear_requests();
        ShellProcess second(executable_of(k_bundle), each.environment);
        const Ending ending = second.end(0, k_limit);
        const std::vector<std::string> lines = second.lines();
        EXPECT_EQ(ending.exit_status, each.status) << ending.description() << "\n" << tail(lines, 10);
        EXPECT_FALSE(asked_for(k_feed_path)) << "the second start checked for updates";
        if (each.says) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(each.says) != std::string::npos; }))
                << tail(lines, 10);
        }
        EXPECT_EQ(desktop->wait_for_window(first.pid(), 0ms), window) << "the first start lost its window";
    }

    const Ending ending = first.end(SIGTERM, k_limit);
    EXPECT_TRUE(ending.clean()) << ending.description() << "\n" << tail(first.lines(), 20);
}

} // namespace
} // namespace qm::test

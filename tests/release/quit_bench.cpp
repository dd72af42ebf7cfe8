// How long the shell program takes to quit, with an update waiting to be installed at
// exit and without one: from SIGTERM or Ctrl+Q to the end of the process. The
// program is the shipped configuration's bundle (the release tests' build, which
// trusts their test key), a fresh copy for every start; the update is the next build,
// made into a release by the release script and served by a local feed. A start quits
// once its update check is over: with an update, once the program says it has
// downloaded it; without one, once the feed, which offers nothing, has answered.
//
// It runs in private network and mount namespaces, like the release tests, and so
// needs root; elsewhere it says why and ends without figures.
//
// quit_bench [--rounds N]   (default 7; each round quits each way with and without)

#include "release_world.h"
#include "support/https_server.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"
#include "support/x_desktop.h"
#include "support/x_server.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <variant>

namespace {

using namespace qm::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

const fs::path k_old_bundle = QM_OLD_BUNDLE;
const fs::path k_new_bundle = QM_NEW_BUNDLE;
const std::string k_new_version = QM_NEW_VERSION;
constexpr const char* k_offer_feed = "/offer/latest.json";
constexpr const char* k_empty_feed = "/nothing/latest.json";
constexpr milliseconds k_limit = 120s;

enum class QuitWay { Signal, CtrlQ };
enum class Update { None, WaitingForExit };

struct Series {
    QuitWay way;
    Update update;
    std::vector<double> milliseconds;
};

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one_minute;
    in >> one_minute;
    return one_minute;
}

bool asked(const HttpsServer& server, const std::string& path)
{
    auto requests = server.requests();
    return std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.target == path; });
}

class Bench {
public:
    // Empty, or why the benchmark cannot run here.
    std::string set_up()
    {
        if (auto problem = enter_private_namespaces(); !problem.empty())
            return problem;
        m_server = std::make_unique<HttpsServer>();
        if (auto problem = trust_certificate(m_server->certificate_pem(), m_temp.path()); !problem.empty())
            return problem;
        m_x_server = std::make_unique<XServer>();
        if (m_x_server->display().empty())
            return "Xvfb did not start";
        m_desktop = std::make_unique<XDesktop>(m_x_server->display());
        if (!m_desktop->connected())
            return "cannot reach the X display";
        auto release = make_release(k_new_bundle, k_new_version, QM_RELEASE_KEY, m_server->url("/releases/"),
                                    m_temp.path() / "release");
        if (!release)
            return "make-release.sh failed";
        m_server->route(k_offer_feed, {.status = 200, .body = release->manifest});
        m_server->route(k_empty_feed, {.status = 204});
        m_server->route("/releases/" + release->archive.filename().string(),
                        {.status = 200, .body = read_file(release->archive)});
        make_shell_folders(m_temp.path());
        return "";
    }

    // One start, quit once its check is over; the quit's time, or why there is none.
    std::variant<double, std::string> quit_once(QuitWay way, Update update)
    {
        fs::path bundle = m_temp.path() / "Applications" / k_old_bundle.filename();
        fs::remove_all(bundle.parent_path());
        fs::create_directories(bundle.parent_path());
        fs::copy(k_old_bundle, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        m_server->clear_requests();
        const char* feed = update == Update::None ? k_empty_feed : k_offer_feed;
        ShellProcess shell(executable_of(bundle),
                           shell_environment(m_temp.path(), m_x_server->display(), m_server->url(feed)));

        XWindowId window = m_desktop->wait_for_window(shell.pid(), k_limit);
        if (!window)
            return "the main window was never shown";
        if (update == Update::WaitingForExit) {
            if (!shell.wait_for_line("orq-update: " + k_new_version + " downloaded, installs on quit", k_limit))
                return "the update was not downloaded";
        } else {
            auto deadline = std::chrono::steady_clock::now() + k_limit;
            while (!asked(*m_server, feed) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            // The answer takes a moment after the request.
            std::this_thread::sleep_for(300ms);
        }

        auto quit_at = std::chrono::steady_clock::now();
        if (way == QuitWay::CtrlQ)
            m_desktop->press_ctrl_q(window);
        Ending ending = shell.end(way == QuitWay::Signal ? SIGTERM : 0, k_limit);
        if (!ending.clean())
            return "the program ended with " + ending.description();
        auto lines = shell.lines();
        bool installed = std::find(lines.begin(), lines.end(), "orq-update: " + k_new_version + " installed")
            != lines.end();
        if (installed != (update == Update::WaitingForExit))
            return installed ? "an update was installed" : "the update was not installed";
        return std::chrono::duration<double, std::milli>(ending.at - quit_at).count();
    }

    ~Bench()
    {
        if (m_server)
            forget_trusted_certificate();
    }

private:
    TempDir m_temp;
    std::unique_ptr<HttpsServer> m_server;
    std::unique_ptr<XServer> m_x_server;
    std::unique_ptr<XDesktop> m_desktop;
};

// "median (min-max)" in whole milliseconds.
std::string summary(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.0f ms (%.0f-%.0f)", values[values.size() / 2], values.front(),
                  values.back());
    return text;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 7;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));

    Bench bench;
    if (auto problem = bench.set_up(); !problem.empty()) {
        std::printf("quit_bench: skipped: %s\n", problem.c_str());
        return 0;
    }

    std::vector<Series> series = {{QuitWay::Signal, Update::None, {}},
                                  {QuitWay::Signal, Update::WaitingForExit, {}},
                                  {QuitWay::CtrlQ, Update::None, {}},
                                  {QuitWay::CtrlQ, Update::WaitingForExit, {}}};
    std::string load_before = load_average();
    // Round by round, so that a change in the machine's load reaches every series.
    for (int round = 0; round < rounds; ++round)
        for (auto& each : series) {
            auto outcome = bench.quit_once(each.way, each.update);
            if (auto* problem = std::get_if<std::string>(&outcome)) {
                std::fprintf(stderr, "quit_bench: %s\n", problem->c_str());
                return 1;
            }
            each.milliseconds.push_back(std::get<double>(outcome));
        }

    std::printf("quit_bench: %d rounds; load %s at the start, %s at the end (1-minute averages)\n", rounds,
                load_before.c_str(), load_average().c_str());
    std::printf("%-8s  %-24s  %-24s  %s\n", "quit by", "no update waiting", "update installed at exit",
                "the install adds (medians)");
    for (size_t i = 0; i < series.size(); i += 2) {
        const Series& without = series[i];
        const Series& with = series[i + 1];
        std::printf("%-8s  %-24s  %-24s  %+.0f ms\n", without.way == QuitWay::Signal ? "SIGTERM" : "Ctrl+Q",
                    summary(without.milliseconds).c_str(), summary(with.milliseconds).c_str(),
                    median(with.milliseconds) - median(without.milliseconds));
    }
    return 0;
}

// The shipped program's start when what it asks on the session bus does not answer:
// the bus daemon frozen (SIGSTOP), a bus that stops answering at one step of its
// protocol, or the running shell frozen. A start waits for the bus and for a running
// shell at most 10 s (the figure the README states); a bus that does not answer is
// then taken for no bus, and the lock on the data folder decides: free, the start runs
// and shows its window; held, it ends with a line that says why and status 1. Nothing
// else in the process, nor anything it starts, goes to the silent bus afterwards (the
// toolkit's accessibility bridge is on here, as on a desktop).
//
// Runs in private network and mount namespaces (it needs root): the pages of the
// shipped configuration name the real hosts, and loopback is all they reach.

#include "local_origins.h"
#include "release_world.h"
#include "support/namespaces.h"
#include "support/stand_in_bus.h"
#include "support/temp_dir.h"
#include "support/x_desktop.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <thread>

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const fs::path k_bundle = QM_SHELL_BUNDLE;
// The README's bound on the wait for the bus and for a running shell.
constexpr milliseconds k_bound = 10s;
// What a start takes besides the wait: loading, and on a first start the window; also
// the most a shown window takes to ask for its page.
constexpr milliseconds k_margin = 8s;
constexpr milliseconds k_limit = 40s;

milliseconds since(Clock::time_point earlier)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - earlier);
}

// A process held stopped for as long as this lives; it goes on when this goes.
class Frozen {
public:
    explicit Frozen(pid_t pid) : m_pid(pid) { kill(m_pid, SIGSTOP); }
    ~Frozen() { kill(m_pid, SIGCONT); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;

private:
    pid_t m_pid;
};

class UnansweredBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        QM_SKIP_WITHOUT_NAMESPACES(enter_private_namespaces());
        x_server = std::make_unique<XServer>();
        ASSERT_FALSE(x_server->display().empty()) << "Xvfb did not start";
        desktop = std::make_unique<XDesktop>(x_server->display());
        ASSERT_TRUE(desktop->connected());
        make_shell_folders(temp.path());
        bus = std::make_unique<SessionBus>(temp.path());
        ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
        // The update check is refused at once: nothing listens there.
        environment = shell_environment(temp.path(), x_server->display(), "https://127.0.0.1:1/latest.json");
        environment["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
        // The accessibility bridge as on a desktop: it, too, asks the session bus.
        environment.erase("NO_AT_BRIDGE");
        environment.erase("GTK_A11Y");
    }

    // A second start while the first runs: its status, its line and how long it took.
    void expect_second_start_ends(int status, const std::string& line)
    {
        ShellProcess second(executable_of(k_bundle), environment);
        const Ending ending = second.end(0, k_limit);
        const milliseconds took = std::chrono::duration_cast<milliseconds>(ending.at - second.started());
        std::cout << "the second start ended after " << took.count() << " ms" << std::endl;
        EXPECT_EQ(ending.exit_status, status) << ending.description() << "\n" << joined(second.lines());
        EXPECT_TRUE(says(second.lines(), line)) << joined(second.lines());
        EXPECT_LE(took, k_bound + k_margin);
    }

    TempDir temp;
    std::unique_ptr<XServer> x_server;
    std::unique_ptr<XDesktop> desktop;
    std::unique_ptr<SessionBus> bus;
    Environment environment;
};

TEST_F(UnansweredBus, AFrozenBusIsTakenForNoBusAndTheLockDecides)
{
    Frozen frozen(bus->pid());
    ShellProcess first(executable_of(k_bundle), environment);
    const XWindowId window = desktop->wait_for_window(first.pid(), k_bound + k_margin);
    std::cout << "the first start showed its window after " << since(first.started()).count() << " ms" << std::endl;
    ASSERT_NE(window, 0u) << "the first start shows no window\n" << joined(first.lines());

    expect_second_start_ends(1, "the session bus does not answer");
    EXPECT_EQ(desktop->wait_for_window(first.pid(), 0ms), window) << "the first start lost its window";
    const Ending ending = first.end(SIGTERM, k_limit);
    EXPECT_TRUE(ending.clean()) << ending.description() << "\n" << joined(first.lines());
}

TEST_F(UnansweredBus, AFrozenShellIsGivenUpOnWithinTheBound)
{
    ShellProcess first(executable_of(k_bundle), environment);
    ASSERT_NE(desktop->wait_for_window(first.pid(), k_limit), 0u) << "the first start shows no window";
    {
        Frozen frozen(first.pid());
        expect_second_start_ends(1, "Quillmoor is running already but does not answer on the session bus");
    }
    const Ending ending = first.end(SIGTERM, k_limit);
    EXPECT_TRUE(ending.clean()) << ending.description() << "\n" << joined(first.lines());
}

// A bus that stops answering at one step: the connection, its authentication, the
// bus's first call (Hello), the name (RequestName), or the question to the shell a
// bus says holds the name. Whichever, the start goes on within the bound: its loop
// runs, shows the window and the window's page is asked for; and the one connection
// the start made to that bus is the process's last: neither the toolkit, nor its
// accessibility bridge, nor the engine's side of the process goes back to it. A bus
// that then goes away ends nothing either. The desktop is a GNOME one: the engine's
// network process, a child, watches its proxy settings (dconf) on the session bus
// from a thread of its own, which holds up nothing.
class BusSilentAtAStep : public UnansweredBus, public ::testing::WithParamInterface<StandInBus::SilentAt> {
protected:
    void SetUp() override
    {
        UnansweredBus::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        origins = std::make_unique<LocalOrigins>(std::vector<std::string> {"app.quillmoor.com", "quillmoor.com"},
                                                 temp.path());
        ASSERT_EQ(origins->problem(), "");
        const std::string page = "<!doctype html><html><body><p>Quillmoor</p></body></html>";
        for (const char* path : {"/", "/launch"})
            origins->server().route(path, {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = page});
        environment.erase("GSETTINGS_BACKEND");
        environment["XDG_CURRENT_DESKTOP"] = "GNOME";
    }

    bool page_asked_for() const
    {
        const auto requests = origins->server().requests();
        return std::any_of(requests.begin(), requests.end(), [](const auto& request) {
            return request.target == "/" || request.target.rfind("/launch", 0) == 0;
        });
    }

    std::unique_ptr<LocalOrigins> origins;
};

std::string described(const std::vector<StandInBus::Connection>& connections)
{
    std::string text;
    for (const auto& connection : connections) {
        text += "  process " + std::to_string(connection.peer) + " (" + connection.program + "):";
        for (const auto& call : connection.calls)
            text += " " + call;
        text += "\n";
    }
    return text;
}

TEST_P(BusSilentAtAStep, TheStartGoesOnWithoutTheBusAndNothingGoesBackToIt)
{
    StandInBus stand_in(temp.path(), GetParam());
    ASSERT_FALSE(stand_in.address().empty()) << "the stand-in bus does not listen";
    environment["DBUS_SESSION_BUS_ADDRESS"] = stand_in.address();

    ShellProcess shell(executable_of(k_bundle), environment);
    const XWindowId window = desktop->wait_for_window(shell.pid(), k_limit);
    const milliseconds window_after = since(shell.started());
    std::cout << "silent at " << StandInBus::name(GetParam()) << ": the window showed after "
              << window_after.count() << " ms" << std::endl;
    ASSERT_NE(window, 0u) << "the start shows no window\n" << joined(shell.lines());
    EXPECT_LE(window_after, k_bound + k_margin) << joined(shell.lines());
    const auto shown = Clock::now();
    while (!page_asked_for() && Clock::now() < shown + k_limit)
        std::this_thread::sleep_for(20ms);
    const milliseconds page_after = since(shown);
    std::cout << "its page was asked for " << page_after.count() << " ms later" << std::endl;
    EXPECT_LE(page_after, k_margin) << joined(shell.lines());

    // What the window and its page ask of the session bus, they have asked by now.
    std::this_thread::sleep_for(1s);
    const auto connections = stand_in.connections();
    std::cout << "what reached the bus:\n" << described(connections) << std::flush;
    const auto own = std::count_if(connections.begin(), connections.end(),
                                   [&](const auto& connection) { return connection.peer == shell.pid(); });
    EXPECT_LE(own, 1) << "the bus was asked again after the start gave up on it:\n" << described(connections);

    stand_in.hang_up();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(desktop->wait_for_window(shell.pid(), 0ms), window) << "the shell ended when the bus went away\n"
                                                                   << joined(shell.lines());
    const Ending ending = shell.end(SIGTERM, k_limit);
    EXPECT_TRUE(ending.clean()) << ending.description() << "\n" << joined(shell.lines());
}

INSTANTIATE_TEST_SUITE_P(EveryStep, BusSilentAtAStep,
                         ::testing::Values(StandInBus::SilentAt::Accept, StandInBus::SilentAt::Authentication,
                                           StandInBus::SilentAt::Hello, StandInBus::SilentAt::RequestName,
                                           StandInBus::SilentAt::HolderQuestion),
                         [](const auto& info) { return std::string(StandInBus::name(info.param)); });

} // namespace
} // namespace qm::test

// The shipped program when the holder of its name on the session bus goes away while a
// later start asks it to bring its window forward: a shell that hangs (SIGSTOP stands
// in) and is then killed or crashes, or a start that waits for the data folder and
// gives up. The start that asked ends up as the shell, holding the name, so that the
// next start hands over to it.
//
// Runs in private network and mount namespaces (it needs root): the pages of the
// shipped configuration name the real hosts, and loopback is all they reach.

#include "bus_probe.h"
#include "release_world.h"
#include "support/namespaces.h"
#include "support/temp_dir.h"
#include "support/x_desktop.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <thread>

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

const fs::path k_bundle = QM_SHELL_BUNDLE;
// The shipped bundle identifier: the shell's names on the bus begin with it.
constexpr const char* k_identifier = "com.quillmoor.desktop";
// The README's bound on the wait for the bus and for a running shell, and what a
// start takes besides (loading, the window).
constexpr milliseconds k_bound = 10s;
constexpr milliseconds k_margin = 8s;
constexpr milliseconds k_limit = 40s;

std::string described(const std::map<std::string, pid_t>& names)
{
    std::string text;
    for (const auto& [name, pid] : names)
        text += "  " + name + " held by process " + std::to_string(pid) + "\n";
    return text.empty() ? "  (none)\n" : text;
}

// GLib's first question to the holder of an application's name, as a start asks it.
bool asks_the_shell(const BusCall& call)
{
    return call.destination.starts_with(k_identifier);
}

class VanishedShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        QM_SKIP_WITHOUT_NAMESPACES(enter_private_namespaces());
        // A shell made to crash leaves no core file behind.
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        x_server = std::make_unique<XServer>();
        ASSERT_FALSE(x_server->display().empty()) << "Xvfb did not start";
        desktop = std::make_unique<XDesktop>(x_server->display());
        ASSERT_TRUE(desktop->connected());
        make_shell_folders(temp.path());
        bus = std::make_unique<SessionBus>(temp.path());
        ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
        probe = std::make_unique<BusProbe>(bus->address());
        ASSERT_TRUE(probe->connected());
        // The update check is refused at once: nothing listens there.
        environment = shell_environment(temp.path(), x_server->display(), "https://127.0.0.1:1/latest.json");
        environment["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
    }

    std::unique_ptr<ShellProcess> start(const Environment& with)
    {
        return std::make_unique<ShellProcess>(executable_of(k_bundle), with);
    }

    // `shell` runs as the one shell: its window shows, it alone holds the shell's
    // name, and a further start hands over to it (status 0). Then it quits.
    void expect_runs_as_the_shell(ShellProcess& shell)
    {
        EXPECT_NE(desktop->wait_for_window(shell.pid(), k_bound + k_margin), 0u)
            << "it shows no window\n" << joined(shell.lines());
        const auto names = probe->names(k_identifier);
        EXPECT_EQ(names.size(), 1u) << described(names);
        EXPECT_TRUE(!names.empty() && names.begin()->second == shell.pid())
            << "process " << shell.pid() << " does not hold the name:\n" << described(names);

        auto next = start(environment);
        const Ending handed_over = next->end(0, k_limit);
        EXPECT_EQ(handed_over.exit_status, 0) << handed_over.description() << "\n" << joined(next->lines());

        const Ending quit = shell.end(SIGTERM, k_limit);
        EXPECT_TRUE(quit.clean()) << quit.description() << "\n" << joined(shell.lines());
    }

    TempDir temp;
    std::unique_ptr<XServer> x_server;
    std::unique_ptr<XDesktop> desktop;
    std::unique_ptr<SessionBus> bus;
    std::unique_ptr<BusProbe> probe;
    Environment environment;
};

struct Vanishing {
    const char* name;
    int signal;  // what ends the hung shell
};

TEST_F(VanishedShell, AHungShellThatEndsWhileAStartAsksItLeavesTheStartAsTheShell)
{
    for (const Vanishing& each : {Vanishing{"killed", SIGKILL}, Vanishing{"crashed", SIGSEGV}}) {
        SCOPED_TRACE(each.name);
        auto first = start(environment);
        ASSERT_NE(desktop->wait_for_window(first->pid(), k_limit), 0u) << "no window\n" << joined(first->lines());
        BusCallWatch questions(bus->address(), "DescribeAll");
        ASSERT_TRUE(questions.watching()) << "the bus does not let the test watch it";

        kill(first->pid(), SIGSTOP);
        auto later = start(environment);
        ASSERT_TRUE(questions.wait_for(1, asks_the_shell, k_limit)) << "the later start never asked the shell";
        // A stopped process takes the signal as it goes on; SIGKILL ends it as it is.
        kill(first->pid(), each.signal);
        kill(first->pid(), SIGCONT);
        const Ending gone = first->end(0, k_limit);
        EXPECT_EQ(gone.signal, each.signal) << gone.description();

        expect_runs_as_the_shell(*later);
    }
}

// The holder is a start that took the name and waits for the data folder, which a
// shell without this bus holds (another session, as far as this bus can tell): it
// gives up after its wait and ends, while the later start still asks it.
TEST_F(VanishedShell, AStartThatGivesUpWhileAskedLeavesTheStartThatAskedAsTheShell)
{
    Environment without_bus = environment;
    without_bus["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (temp.path() / "runtime" / "no-bus").string();
    auto elsewhere = start(without_bus);
    ASSERT_NE(desktop->wait_for_window(elsewhere->pid(), k_limit), 0u) << joined(elsewhere->lines());

    BusCallWatch questions(bus->address(), "DescribeAll");
    ASSERT_TRUE(questions.watching()) << "the bus does not let the test watch it";
    auto waiting = start(environment);
    auto deadline = std::chrono::steady_clock::now() + k_limit;
    std::map<std::string, pid_t> names;
    while ((names = probe->names(k_identifier)).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(names.size() == 1 && names.begin()->second == waiting->pid()) << described(names);
    auto later = start(environment);
    ASSERT_TRUE(questions.wait_for(1, asks_the_shell, k_limit)) << "the later start never asked the waiting one";

    const Ending gave_up = waiting->end(0, k_limit);
    EXPECT_EQ(gave_up.exit_status, 1) << gave_up.description();
    EXPECT_TRUE(says(waiting->lines(), "but not on this start's session bus")) << joined(waiting->lines());
    // The shell that holds the folder quits: the later start takes the folder.
    const Ending quit = elsewhere->end(SIGTERM, k_limit);
    EXPECT_TRUE(quit.clean()) << quit.description();

    expect_runs_as_the_shell(*later);
    EXPECT_FALSE(says(later->lines(), "running already")) << joined(later->lines());
}

} // namespace
} // namespace qm::test

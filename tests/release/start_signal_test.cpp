// Quit signals and the processes the shell program starts, on the shipped program.
//
// Until its event loop runs, the program has shown nothing and written nothing that
// a signal could leave half-done: SIGTERM and SIGINT end a start at once by their
// default action, even one stuck waiting for a session bus that does not answer.
// Once the loop runs they quit the program as its menu does, and more of them
// during that quit change nothing. Whatever the program starts (the system browser
// or mail client for an outside link, a session bus it launches itself) begins with
// no blocked signal: a child inherits a blocked mask and ignored signals, and would
// not end at a log-out or on Ctrl+C.

#include "release_world.h"
#include "support/https_server.h"
#include "support/minisign_tool.h"
#include "support/namespaces.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/x_desktop.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path k_bundle = QM_SHELL_BUNDLE;
// How long a quit signal may take to end a start.
constexpr std::chrono::milliseconds k_start_quit_bound = 1s;
constexpr std::chrono::milliseconds k_limit = 30s;

bool has_ended(pid_t pid)
{
    siginfo_t info {};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The signals a running process blocks for good: a thread that starts a thread blocks
// every signal for that moment (GLib does), so one reading can catch a passing
// state; a block inherited from the parent shows in every reading.
std::optional<SignalState> lasting_signal_state(pid_t pid)
{
    std::optional<SignalState> lasting = signal_state(pid);
    for (int reading = 0; lasting && reading < 5; ++reading) {
        std::this_thread::sleep_for(20ms);
        const auto state = signal_state(pid);
        if (!state)
            return std::nullopt;
        lasting->blocked &= state->blocked;
        lasting->ignored &= state->ignored;
    }
    return lasting;
}

std::string tail(const std::vector<std::string>& lines)
{
    std::string text;
    for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
        text += "      " + lines[i] + "\n";
    return text;
}

// The shipped program on a private display; no network is needed.
class StartSignalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        x_server = std::make_unique<XServer>();
        ASSERT_FALSE(x_server->display().empty()) << "Xvfb did not start";
        desktop = std::make_unique<XDesktop>(x_server->display());
        ASSERT_TRUE(desktop->connected());
        make_shell_folders(temp.path());
    }

    Environment environment() const
    {
        return shell_environment(temp.path(), x_server->display(),
                                 "https://127.0.0.1:" + std::to_string(closed_local_port()) + "/latest.json");
    }

    TempDir temp;
    // What the program starts, ended when the test ends, however it ends.
    StartedProcesses started {started_processes_entry(temp.path())};
    std::unique_ptr<XServer> x_server;
    std::unique_ptr<XDesktop> desktop;
};

// The bus daemon frozen (SIGSTOP) takes the start's connection and never answers.
TEST_F(StartSignalTest, QuitSignalsEndAStartThatWaitsForTheBus)
{
    SessionBus bus(temp.path());
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    Environment with_bus = environment();
    with_bus["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    ASSERT_EQ(kill(bus.pid(), SIGSTOP), 0);
    struct Thaw {
        pid_t pid;
        ~Thaw() { kill(pid, SIGCONT); }
    } thaw {bus.pid()};

    struct Case {
        const char* name;
        int signal;
        std::chrono::milliseconds after; // from the start of the program
    };
    const Case cases[] = {
        {"SIGTERM early", SIGTERM, 200ms},
        {"SIGTERM late", SIGTERM, 2500ms},
        {"SIGINT early", SIGINT, 200ms},
        {"SIGINT late", SIGINT, 2500ms},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        ShellProcess shell(executable_of(k_bundle), with_bus);
        std::this_thread::sleep_until(shell.started() + each.after);
        ASSERT_FALSE(has_ended(shell.pid())) << "the start did not wait for the bus";
        EXPECT_EQ(desktop->wait_for_window(shell.pid(), 0ms), 0u) << "a window came without the bus";

        const auto sent = Clock::now();
        const Ending ending = shell.end(each.signal, k_start_quit_bound);
        EXPECT_FALSE(ending.timed_out) << "still running " << k_start_quit_bound.count() << " ms after the signal";
        EXPECT_EQ(ending.signal, each.signal) << ending.description() << "\n" << tail(shell.lines());
        EXPECT_FALSE(ending.core_dumped);
        EXPECT_LT(ending.at - sent, k_start_quit_bound);
    }
}

// The shipped program in private network and mount namespaces (root), showing its
// configured origins from a local server, with a recording handler for outside links.
class RunningShellSignalTest : public StartSignalTest {
protected:
    static constexpr const char* k_origins[] = {"app.quillmoor.com", "quillmoor.com"};

    void SetUp() override
    {
        QM_SKIP_WITHOUT_NAMESPACES(enter_private_namespaces());
        server = std::make_unique<HttpsServer>(
            HttpsServerOptions {.port = 443, .host_names = {std::begin(k_origins), std::end(k_origins)}});
        ASSERT_EQ(trust_certificate(server->certificate_pem(), temp.path()), "");
        certificate_mounted = true;
        ASSERT_EQ(resolve_locally({std::begin(k_origins), std::end(k_origins)}, temp.path()), "");
        hosts_mounted = true;
        StartSignalTest::SetUp();
        server->route("/latest.json", {.status = 204});
        serve_page("");
        install_recording_handler();
    }

    void TearDown() override
    {
        if (hosts_mounted)
            forget_local_names();
        if (certificate_mounted)
            forget_trusted_certificate();
    }

    Environment environment() const
    {
        return shell_environment(temp.path(), x_server->display(), server->url("/latest.json"));
    }

    // The main window's page (the landing page of a first start, or the application's
    // own), running `script` once it has loaded.
    void serve_page(const std::string& script)
    {
        const std::string page = "<!doctype html><html><body><p>Quillmoor</p><script>"
            "addEventListener('load', () => setTimeout(() => {" + script + "}, 100));</script></body></html>";
        for (const char* path : {"/", "/launch"})
            server->route(path, {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = page});
    }

    // The default handler for https and mailto links: a script that writes the URL it
    // is given and its own /proc status to a file of its own. The status is read by
    // the shell itself: while it forks a command (cat, say) the shell blocks every
    // signal, and the command could read that passing state.
    void install_recording_handler()
    {
        launches = temp.path() / "launches";
        fs::create_directories(launches);
        const fs::path script = temp.path() / "record-launch.sh";
        write_file(script, "#!/bin/sh\nout='" + launches.string() + "/'$$\n"
                           "{ printf '%s\\n' \"$1\"; while IFS= read -r line; do printf '%s\\n' \"$line\"; done"
                           " < /proc/$$/status; } > \"$out.part\"\nmv \"$out.part\" \"$out\"\n");
        fs::permissions(script, fs::perms(0755));
        fs::create_directories(temp.path() / "data" / "applications");
        write_file(temp.path() / "data" / "applications" / "qm-recorder.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string()
                       + " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n");
        write_file(temp.path() / "config" / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/https=qm-recorder.desktop\n"
                   "x-scheme-handler/mailto=qm-recorder.desktop\n");
    }

    std::vector<fs::path> finished_launches() const
    {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(launches))
            if (entry.path().extension() != ".part")
                files.push_back(entry.path());
        return files;
    }

    std::unique_ptr<HttpsServer> server;
    bool certificate_mounted = false;
    bool hosts_mounted = false;
    fs::path launches;
};

// Tens of outside links handed to the system's handler from a page of the main
// window, both ways: a mail link the page navigates to, an https link it opens in a
// new window (the click goes by the opener's script). Every handler starts with
// nothing blocked or ignored.
TEST_F(RunningShellSignalTest, OutsideLinksStartTheirHandlerWithCleanSignals)
{
    constexpr int k_links = 40;
    serve_page("let i = 0; const next = () => { if (i == " + std::to_string(k_links) + ") return;"
               " if (i % 2) { location.href = 'mailto:someone' + i + '@example.org'; } else {"
               " const link = document.createElement('a'); link.href = 'https://example.org/page' + i;"
               " link.target = '_blank'; document.body.append(link); link.click(); }"
               " ++i; setTimeout(next, 50); }; next();");
    ShellProcess shell(executable_of(k_bundle), environment());
    ASSERT_NE(desktop->wait_for_window(shell.pid(), k_limit), 0u) << tail(shell.lines());
    const auto deadline = Clock::now() + k_limit;
    while (finished_launches().size() < size_t(k_links) && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);

    std::set<std::string> urls;
    for (const fs::path& file : finished_launches()) {
        const std::string record = read_file(file);
        const std::string url = record.substr(0, record.find('\n'));
        urls.insert(url);
        const auto state = parse_signal_state(record);
        ASSERT_TRUE(state) << "no signal lines in " << file;
        EXPECT_TRUE(state->clean()) << url << ": " << state->description();
    }
    EXPECT_EQ(urls.size(), size_t(k_links)) << "the links that reached the handler, each once";
    const Ending ending = shell.end(SIGTERM, k_limit);
    EXPECT_TRUE(ending.clean()) << ending.description() << "\n" << tail(shell.lines());
}

// With a display but no session bus, the start launches one itself (dbus-launch),
// which lives on after the program (the fixture's owner ends it): neither it nor
// anything else the program started holds a signal blocked.
TEST_F(RunningShellSignalTest, WhatTheStartLaunchesBlocksNoSignal)
{
    Environment without_bus = environment();
    without_bus.erase("DBUS_SESSION_BUS_ADDRESS");
    ShellProcess shell(executable_of(k_bundle), without_bus);
    ASSERT_NE(desktop->wait_for_window(shell.pid(), k_limit), 0u) << tail(shell.lines());

    std::set<std::string> names;
    for (pid_t pid : processes_with_environment(started.entry())) {
        const auto state = lasting_signal_state(pid);
        if (!state)
            continue; // gone meanwhile
        const std::string name = process_name(pid);
        names.insert(name);
        // Only the blocked set: a program may ignore a signal itself (the bus daemon
        // ignores SIGPIPE), but blocks none for good.
        EXPECT_EQ(state->blocked, 0u) << name << " (pid " << pid << "): " << state->description();
    }
    EXPECT_TRUE(names.contains("dbus-daemon")) << "no session bus was launched";

    const Ending ending = shell.end(SIGTERM, k_limit);
    EXPECT_TRUE(ending.clean()) << ending.description() << "\n" << tail(shell.lines());
}

// The quit held in its first write (the window state's new file is a FIFO nobody
// reads yet), while SIGTERM and SIGINT keep coming until the process has ended: the
// quit runs to its end, writes the whole state and ends with status 0.
TEST_F(RunningShellSignalTest, QuitSignalsDuringTheQuitChangeNothing)
{
    ShellProcess shell(executable_of(k_bundle), environment());
    ASSERT_NE(desktop->wait_for_window(shell.pid(), k_limit), 0u) << tail(shell.lines());
    const fs::path state_file = temp.path() / "data" / "com.quillmoor.desktop" / ".window-state.json";
    const fs::path held = state_file.string() + ".tmp-" + std::to_string(shell.pid());
    ASSERT_EQ(mkfifo(held.c_str(), 0600), 0);

    ASSERT_EQ(kill(shell.pid(), SIGTERM), 0);
    // Stopped and joined when it goes, also at a failed assertion (the shell is
    // reaped only after that).
    std::jthread volley([&](std::stop_token stop) {
        for (int i = 0; !stop.stop_requested() && !has_ended(shell.pid()); ++i) {
            kill(shell.pid(), i % 2 ? SIGINT : SIGTERM);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(has_ended(shell.pid())) << "the quit was not held at the window state";

    // Reading lets the held write through; the volley goes on to the end.
    std::string written;
    if (int fd = open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        const auto deadline = Clock::now() + k_limit;
        for (char buffer[4096]; Clock::now() < deadline;) {
            pollfd ready {fd, POLLIN, 0};
            poll(&ready, 1, 100);
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                written.append(buffer, size_t(n));
            // The end of the file once the shell has written and closed its end;
            // before the quit reaches its write (a loaded machine), only "no writer yet".
            else if (n == 0 && !written.empty())
                break;
            else if (n == 0)
                std::this_thread::sleep_for(10ms);
        }
        close(fd);
    }
    const auto deadline = Clock::now() + k_limit;
    while (!has_ended(shell.pid()) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    volley.request_stop();
    volley.join();

    const Ending ending = shell.end(0, k_limit);
    EXPECT_TRUE(ending.clean()) << ending.description() << "\n" << tail(shell.lines());
    EXPECT_TRUE(written.starts_with("{") && written.find("\"main\"") != std::string::npos)
        << "the window state as written: " << written;
}

} // namespace
} // namespace qm::test

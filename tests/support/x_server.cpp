/*
 * Starts and stops the helper processes of a private desktop: a virtual X server, a window manager
 * and a session bus. Each child is forked and then run through exec_quietly, which ties its life
 * to the test process and silences its standard input and output. The X server and the bus report
 * readiness by writing one line to a pipe, which start_server reads. The window manager's
 * readiness is found by polling the root window for _NET_SUPPORTING_WM_CHECK. WindowManager needs
 * the display name that XServer reported, so the server must be started first. Destructors stop
 * each child with SIGTERM, then SIGKILL.
 */
#include "support/x_server.h"

#include "support/processes.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm::test {

namespace {

using namespace std::chrono_literals;

// In the child after fork: killed when `parent` ends, standard input and output to
// /dev/null, every other descriptor but `keep_fd` closed, then exec.
[[noreturn]] void exec_quietly(pid_t parent, const char* const* argv, int keep_fd, char* const* environment = environ)
{
    end_with_parent(parent);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    // Closes inherited descriptors up to 1023 so the child keeps no pipe ends belonging to the
    // test process. keep_fd is the readiness pipe's write end, or -1 to keep none. Standard error
    // is left open.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keep_fd)
            close(fd);
    execvpe(argv[0], const_cast<char* const*>(argv), environment);
    // Reached only when exec fails. _exit skips atexit handlers and the flushing of stdio buffers
    // copied from the parent.
    _exit(127);
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // Allows 250 polls of 20 ms, about five seconds, for a clean exit after SIGTERM. Reaping the
    // child here leaves no zombie behind.
    for (int i = 0; i < 250; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(20ms);
    }
    // Still running after the grace period: the child is killed and waited for without a limit.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A window manager has taken the screen when the root window names it.
bool window_manager_running(const std::string& display_name)
{
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return false;
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The check is only that the root window holds exactly one WINDOW under that name; the named
    // window itself is not examined.
    bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                    &format, &count, &after, &data) == Success
        && count == 1;
    if (data)
        XFree(data);
    XCloseDisplay(display);
    return found;
}

// Starts a server that writes one line to the descriptor it is told, once it
// accepts clients: `argv` names that descriptor where "{fd}" stands. Answers the
// line (empty when none came).
std::string start_server(std::vector<std::string> argv, pid_t& pid)
{
    int fds[2];
    // Without a pipe no process starts and `pid` is left as it was, so the caller sees an empty
    // line.
    if (pipe(fds) != 0)
        return {};
    // Made before fork: the child may not allocate.
    for (auto& argument : argv)
        if (auto at = argument.find("{fd}"); at != std::string::npos)
            argument.replace(at, 4, std::to_string(fds[1]));
    // The pointers borrow the strings in `argv`, which lives in this frame until exec in the child
    // or until the read finishes in the parent.
    std::vector<const char*> pointers;
    for (auto& argument : argv)
        pointers.push_back(argument.c_str());
    pointers.push_back(nullptr);
    const pid_t parent = getpid();
    // If fork fails, pid becomes -1 and no child exists. The write end is still closed below, the
    // read then sees end of file, the line is empty, and stop later ignores the pid.
    pid = fork();
    if (pid == 0)
        exec_quietly(parent, pointers.data(), fds[1]);
    // The parent closes its copy of the write end. Otherwise, if the child died without writing,
    // the read below would never see end of file.
    close(fds[1]);
    std::string line;
    char c;
    // Reads one byte at a time up to the first newline. The newline is left out, and a child that
    // exits early yields whatever it wrote.
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(fds[0]);
    return line;
}

} // namespace

XServer::XServer()
{
    // Xvfb writes the display number.
    std::string number = start_server({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1920x1080x24", "-nolisten",
                                       "tcp", "-noreset"},
                                      m_pid);
    // If the line is empty, Xvfb never reported a display, so display() stays empty.
    if (!number.empty())
        m_display = ":" + number;
}

XServer::~XServer()
{
    stop(m_pid);
}

WindowManager::WindowManager(const std::string& display, const std::filesystem::path& folder)
{
    auto config = folder / "openbox.xml";
    // Writes an openbox configuration with smart window placement and focus given to new windows.
    std::ofstream(config) << "<?xml version=\"1.0\"?><openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                             "<placement><policy>Smart</policy></placement>"
                             "<focus><focusNew>yes</focusNew></focus></openbox_config>\n";
    std::string config_text = config.string();
    const char* argv[] = {"openbox", "--sm-disable", "--config-file", config_text.c_str(), nullptr};
    // Our environment with DISPLAY naming this display, made before fork.
    std::vector<std::string> entries = {"DISPLAY=" + display};
    // Every other variable is copied. Any DISPLAY inherited by the test process is dropped, so
    // openbox can only reach this display.
    for (char** entry = environ; *entry; ++entry)
        if (std::string_view(*entry).substr(0, 8) != "DISPLAY=")
            entries.emplace_back(*entry);
    std::vector<char*> environment;
    for (auto& entry : entries)
        environment.push_back(entry.data());
    environment.push_back(nullptr);
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0)
        exec_quietly(parent, argv, -1, environment.data());
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls every 50 ms for up to 20 s. m_running records whether openbox took the screen, and it
    // stays false if the display never came up.
    while (!(m_running = window_manager_running(display)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
}

WindowManager::~WindowManager()
{
    stop(m_pid);
}

SessionBus::SessionBus(const std::filesystem::path& folder)
{
    auto config = folder / "session-bus.xml";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                             "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    // dbus-daemon writes its address to the pipe once it listens. The address is on a new socket
    // under /tmp.
    m_address = start_server({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address={fd}"},
                             m_pid);
}

SessionBus::~SessionBus()
{
    stop(m_pid);
}

} // namespace qm::test

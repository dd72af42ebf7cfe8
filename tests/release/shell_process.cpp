/*
 * Runs the shell program as a child process and reads its standard error as lines. The constructor
 * makes every string and pointer array before fork, then execs the program with its standard error
 * going to a pipe. A reader thread splits that pipe into m_lines under m_mutex and wakes
 * wait_for_line through m_changed. end and terminate send a signal, notice the end through a pidfd
 * without reaping, stamp the time, reap, and then stop the reader through the m_stop pipe. The
 * destructor kills and reaps a process that is still running.
 */
#include "shell_process.h"

#include "support/processes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::test {

namespace {

using namespace std::chrono_literals;

// A NULL-terminated array of pointers into `strings`, made before fork (the child
// may not allocate).
std::vector<char*> pointers(const std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (const auto& text : strings)
        result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

// In the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(pid_t parent, char* const* argv, char* const* environment, int stderr_fd)
{
    end_with_parent(parent);
    // Standard input and output go to /dev/null, and standard error to the pipe's write end.
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(stderr_fd, 2);
    // Every other descriptor up to 1024 is closed, the pipe ends copied from the parent among
    // them.
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    // The program starts as a launcher starts it: nothing blocked, every signal at its
    // default action (this test program ignores SIGPIPE for its servers).
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        sigaction(signal, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv, environment);
    // Reached only when execve failed; the test then sees exit 127.
    _exit(127);
}

bool has_ended(pid_t pid)
{
    siginfo_t info {};
    // WNOWAIT leaves the child unreaped, so its pid cannot be reused and waitpid still gets its
    // status later. With WNOHANG, waitid answers 0 and leaves si_pid 0 while the child runs; that
    // is why `info` starts zeroed.
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits until `pid` has ended, without reaping it; false at the deadline. A pidfd
// says so the moment it happens, which the quit figures rely on.
bool wait_until_ended(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    // The pidfd turns readable when the process ends. When pidfd_open fails (-1), the loop checks
    // again every 2 ms instead.
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    bool ended;
    while (!(ended = has_ended(pid))) {
        // Rounded down to whole milliseconds, so 0.4 ms left counts as 0 and the wait ends.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready { pidfd, POLLIN, 0 };
        if (pidfd < 0 || poll(&ready, 1, int(left.count())) < 0)
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 2ms));
    }
    if (pidfd >= 0)
        close(pidfd);
    return ended;
}

Ending wait_end(pid_t pid, std::chrono::milliseconds limit)
{
    Ending ending;
    if (!wait_until_ended(pid, std::chrono::steady_clock::now() + limit)) {
        ending.timed_out = true;
        // Killed here; the waitpid below reaps it.
        kill(pid, SIGKILL);
    }
    // Stamped as soon as the end is noticed, before reaping.
    ending.at = std::chrono::steady_clock::now();
    int status = 0;
    waitpid(pid, &status, 0);
    // A killed process is reported as timed out only, without its signal.
    if (ending.timed_out)
        return ending;
    if (WIFEXITED(status))
        ending.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        ending.signal = WTERMSIG(status);
        ending.core_dumped = WCOREDUMP(status);
    }
    return ending;
}

} // namespace

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += "  " + line + "\n";
    return text;
}

bool says(const std::vector<std::string>& lines, const std::string& part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.find(part) != std::string::npos; });
}

std::string Ending::description() const
{
    if (timed_out)
        return "still running after the limit";
    if (exit_status)
        return "exit " + std::to_string(*exit_status);
    std::string text = "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return core_dumped ? text + ", core dumped" : text;
}

ShellProcess::ShellProcess(const std::filesystem::path& program, const Environment& environment)
{
    std::vector<std::string> argv = {program.string()};
    std::vector<std::string> env;
    for (const auto& [name, value] : environment)
        env.push_back(name + "=" + value);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    if (pipe2(m_stop, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    // The reader's end only: the program's standard error blocks as usual.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    auto args = pointers(argv);
    auto envp = pointers(env);
    const pid_t parent = getpid();
    m_started = std::chrono::steady_clock::now();
    // If fork fails, m_pid is -1, and the reader sees the end of the pipe once the parent's write
    // end is closed below.
    m_pid = fork();
    if (m_pid == 0)
        exec_child(parent, args.data(), envp.data(), fds[1]);
    // Once the parent's write end is closed, the pipe ends when the child, and whatever it
    // started, have closed theirs.
    close(fds[1]);
    // The reader owns fds[0] and closes it when it is done.
    m_reader = std::thread([this, fd = fds[0]] { read_lines(fd, m_stop[0]); });
}

ShellProcess::~ShellProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    // Only after reaping, so all the program wrote is already in the pipe.
    stop_reading();
}

void ShellProcess::stop_reading()
{
    // There is no reader when the constructor returned early, or when end has stopped it already.
    if (!m_reader.joinable())
        return;
    // The reader may have stopped at the end of the pipe already: the byte waits.
    [[maybe_unused]] const ssize_t told = write(m_stop[1], "", 1);
    m_reader.join();
    // Closed only after the join, so the reader never polls a closed descriptor.
    close(m_stop[0]);
    close(m_stop[1]);
}

void ShellProcess::read_lines(int fd, int stop_fd)
{
    std::string pending;
    char buffer[4096];
    pollfd ready[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (bool stopping = false;;) {
        // Reads before polling, so after a stop request the data still in the pipe is read until
        // EAGAIN.
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0) {
            pending.append(buffer, size_t(count));
            std::lock_guard guard(m_mutex);
            // Splits at every '\n' and keeps the unfinished rest, e.g. "a\nb" adds "a" and leaves
            // "b" pending.
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                m_lines.push_back(pending.substr(0, end));
            m_changed.notify_all();
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // The end of the pipe, or all that is in it once told to stop.
        if (count == 0 || errno != EAGAIN || stopping)
            break;
        // Waits on both pipes without a limit; once the stop pipe is readable, the loop reads once
        // more and stops at EAGAIN.
        if (poll(ready, 2, -1) > 0)
            stopping = ready[1].revents != 0;
    }
    close(fd);
    std::lock_guard guard(m_mutex);
    // A last line without a '\n' still counts.
    if (!pending.empty())
        m_lines.push_back(pending);
    // Lets wait_for_line return before its limit when no more lines can come.
    m_closed = true;
    m_changed.notify_all();
}

bool ShellProcess::wait_for_line(const std::string& line, std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    auto seen = [&] { return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end(); };
    // The predicate searches every line, so a line that came before the call counts as well.
    m_changed.wait_for(lock, limit, [&] { return m_closed || seen(); });
    return seen();
}

std::vector<std::string> ShellProcess::lines() const
{
    std::lock_guard guard(m_mutex);
    return m_lines;
}

std::optional<int> ShellProcess::terminate(std::chrono::milliseconds limit)
{
    // nullopt when the process was killed at the limit or ended by a signal.
    return end(SIGTERM, limit).exit_status;
}

Ending ShellProcess::end(int signal, std::chrono::milliseconds limit)
{
    // Already ended or never started: reported as timed out, without waiting.
    if (m_pid <= 0) {
        Ending none;
        none.timed_out = true;
        none.at = std::chrono::steady_clock::now();
        return none;
    }
    if (signal != 0)
        kill(m_pid, signal);
    Ending ending = wait_end(m_pid, limit);
    // Cleared once the process is reaped, so the destructor never sends a signal to a pid that may
    // belong to another process by then.
    m_pid = -1;
    stop_reading();
    return ending;
}

} // namespace qm::test

#include "shell_process.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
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
[[noreturn]] void exec_child(char* const* argv, char* const* environment, int stderr_fd)
{
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(stderr_fd, 2);
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    execve(argv[0], argv, environment);
    _exit(127);
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
}

} // namespace

ShellProcess::ShellProcess(const std::filesystem::path& program, const Environment& environment)
{
    std::vector<std::string> argv = {program.string()};
    std::vector<std::string> env;
    for (const auto& [name, value] : environment)
        env.push_back(name + "=" + value);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    auto args = pointers(argv);
    auto envp = pointers(env);
    m_pid = fork();
    if (m_pid == 0)
        exec_child(args.data(), envp.data(), fds[1]);
    close(fds[1]);
    m_reader = std::thread([this, fd = fds[0]] { read_lines(fd); });
}

ShellProcess::~ShellProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_reader.joinable())
        m_reader.join();
}

void ShellProcess::read_lines(int fd)
{
    std::string pending;
    char buffer[4096];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, size_t(count));
        std::lock_guard guard(m_mutex);
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            m_lines.push_back(pending.substr(0, end));
        m_changed.notify_all();
    }
    close(fd);
    std::lock_guard guard(m_mutex);
    if (!pending.empty())
        m_lines.push_back(pending);
    m_closed = true;
    m_changed.notify_all();
}

bool ShellProcess::wait_for_line(const std::string& line, std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    auto seen = [&] { return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end(); };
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
    if (m_pid <= 0)
        return std::nullopt;
    kill(m_pid, SIGTERM);
    auto status = wait_exit(m_pid, limit);
    m_pid = -1;
    if (m_reader.joinable())
        m_reader.join();
    return status;
}

} // namespace qm::test

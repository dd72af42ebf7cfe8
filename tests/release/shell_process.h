#pragma once
// The shell program as a child of the bundle update test: started with an
// environment of the test's own, its standard error read line by line as it comes.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace qm::test {

using Environment = std::map<std::string, std::string>;

// How the process ended, and when.
struct Ending {
    std::optional<int> exit_status; // when it exited by itself
    int signal = 0;                 // the signal that ended it, or 0
    bool core_dumped = false;
    bool timed_out = false;         // still running at the limit: it was killed
    std::chrono::steady_clock::time_point at;

    bool clean() const { return exit_status == 0; }
    // "exit 0", "signal 11 (Segmentation fault), core dumped", "still running after the limit".
    std::string description() const;
};

// Lines of standard error, one a row and indented, for a test's message.
std::string joined(const std::vector<std::string>& lines);
// Whether one of `lines` holds `part`.
bool says(const std::vector<std::string>& lines, const std::string& part);

class ShellProcess {
public:
    // Starts `program` with exactly `environment`; standard output is discarded.
    ShellProcess(const std::filesystem::path& program, const Environment& environment);
    ~ShellProcess(); // kills a process still running
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // When the process was started.
    std::chrono::steady_clock::time_point started() const { return m_started; }

    // Waits until a line of standard error equals `line`; false after `limit`.
    bool wait_for_line(const std::string& line, std::chrono::milliseconds limit);
    // Every line of standard error so far.
    std::vector<std::string> lines() const;

    // Sends SIGTERM and waits for the exit; the exit status, or nullopt when the
    // process did not exit by itself within `limit` (it is then killed) or ended
    // by a signal.
    std::optional<int> terminate(std::chrono::milliseconds limit);

    // Sends `signal` (none when 0) and waits for the end, noticed at once; a process
    // still running after `limit` is killed.
    Ending end(int signal, std::chrono::milliseconds limit);

private:
    // Reads standard error until its end, or until told to stop and then to what the
    // pipe holds: once the program is reaped, all it wrote is there, while something
    // it started may still hold the pipe open.
    void read_lines(int fd, int stop_fd);
    void stop_reading();

    pid_t m_pid = -1;
    std::chrono::steady_clock::time_point m_started;
    std::thread m_reader;
    int m_stop[2] = {-1, -1}; // tells the reader to stop
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_closed = false;
};

} // namespace qm::test

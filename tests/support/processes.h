#pragma once
// Processes as /proc shows them, for tests that check what a program started: which
// processes carry an environment entry of the test's own, and the signals each one
// blocks and ignores; and how a test keeps none of its processes running after it.

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qm::test {

// The signal sets of a process's main thread, one bit per signal (bit 0: signal 1).
struct SignalState {
    uint64_t blocked = 0; // SigBlk
    uint64_t ignored = 0; // SigIgn

    // Blocks and ignores none of the signals a program may use. The C library keeps
    // the two below SIGRTMIN for itself, and its posix_spawn hands them on ignored;
    // the new program's C library sets them up again.
    bool clean() const;
    // "SigBlk 0000000000004002 SigIgn 0000000000001000".
    std::string description() const;
};

// The SigBlk and SigIgn lines of a /proc/PID/status text; nothing when one is missing.
std::optional<SignalState> parse_signal_state(std::string_view status_text);
// Those of a running process; nothing when it is gone.
std::optional<SignalState> signal_state(pid_t pid);

// The processes, zombies aside, whose environment holds `entry` ("NAME=value"
// exactly); the calling process is left out.
std::vector<pid_t> processes_with_environment(const std::string& entry);

// The process's name (/proc/PID/comm), or "" when it is gone.
std::string process_name(pid_t pid);

// In a child a test forks, between fork and exec (async-signal-safe): the child is
// killed when the forking thread ends, however it ends (an abort, a crash, the test
// runner's time limit), so that no daemon of a test outlives the test program.
// `parent` is the forking process, read before the fork.
inline void end_with_parent(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) // the parent ended before the line above
        _exit(127);
}

// Owns what a program under test starts and what may outlive it (a session bus it
// launches, a helper it runs, the engine's processes), found by an entry of the
// environment the test gave the program ("NAME=value" exactly), which they inherit.
// When the owner goes, however the test ends, each of them is killed, and the owner
// waits until they are gone.
class StartedProcesses {
public:
    explicit StartedProcesses(std::string entry) : m_entry(std::move(entry)) {}
    ~StartedProcesses();
    StartedProcesses(const StartedProcesses&) = delete;
    StartedProcesses& operator=(const StartedProcesses&) = delete;

    const std::string& entry() const { return m_entry; }

private:
    std::string m_entry;
};

} // namespace qm::test

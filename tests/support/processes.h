#pragma once
// Processes as /proc shows them, for tests that check what a program started: which
// processes carry an environment entry of the test's own, and the signals each one
// blocks and ignores.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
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

} // namespace qm::test

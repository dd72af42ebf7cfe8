/*
 * Reads process details from /proc files: a process's name, its blocked and ignored signal masks
 * from the SigBlk and SigIgn lines of its status, and whether its environment holds an entry.
 * StartedProcesses uses that environment search to kill, on destruction, every process still
 * carrying its entry. The file of a process that is gone reads as empty text.
 */
#include "support/processes.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace qm::test {

namespace {

std::string read_proc_file(pid_t pid, const char* name)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Takes the first line made of the name, a colon and a number. stoull skips the tab after the
// colon, so "SigBlk:\t0000000000004002" gives 0x4002. A line such as "SigBlkX:" does not match,
// and an unreadable number gives nothing.
std::optional<uint64_t> hex_field(std::string_view text, std::string_view name)
{
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            try {
                return std::stoull(std::string(line.substr(name.size() + 1)), nullptr, 16);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

bool SignalState::clean() const
{
    // With SIGRTMIN at 34, signals 32 and 33 become bits 31 and 32, a mask of 0x180000000. Bits
    // set only there still count as clean.
    uint64_t reserved = 0;
    for (int signal = 32; signal < SIGRTMIN; ++signal)
        reserved |= uint64_t(1) << (signal - 1);
    return (blocked & ~reserved) == 0 && (ignored & ~reserved) == 0;
}

std::string SignalState::description() const
{
    char text[64];
    std::snprintf(text, sizeof text, "SigBlk %016llx SigIgn %016llx", static_cast<unsigned long long>(blocked),
                  static_cast<unsigned long long>(ignored));
    return text;
}

std::optional<SignalState> parse_signal_state(std::string_view status_text)
{
    auto blocked = hex_field(status_text, "SigBlk");
    auto ignored = hex_field(status_text, "SigIgn");
    if (!blocked || !ignored)
        return std::nullopt;
    return SignalState {*blocked, *ignored};
}

std::optional<SignalState> signal_state(pid_t pid)
{
    return parse_signal_state(read_proc_file(pid, "status"));
}

std::vector<pid_t> processes_with_environment(const std::string& entry)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = item.path().filename();
        // Only all-digit entries of /proc are processes; entries such as "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        if (pid == getpid())
            continue;
        // A zombie's environment reads empty; one that is running holds the entry
        // between two NULs.
        const std::string environment = '\0' + read_proc_file(pid, "environ");
        // The leading NUL lets the first entry match, and the closing NUL keeps "A=1" from
        // matching "A=12".
        if (environment.find('\0' + entry + '\0') != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

StartedProcesses::~StartedProcesses()
{
    using namespace std::chrono_literals;
    // Killed again while any is left: one may start another meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A zombie reads as empty, so a killed process drops out before it is reaped. After ten
    // seconds the loop gives up, even if some processes are left.
    for (auto left = processes_with_environment(m_entry); !left.empty() && std::chrono::steady_clock::now() < deadline;
         left = processes_with_environment(m_entry)) {
        for (pid_t pid : left)
            kill(pid, SIGKILL);
        std::this_thread::sleep_for(20ms);
    }
}

std::string process_name(pid_t pid)
{
    std::string name = read_proc_file(pid, "comm");
    // comm ends with a newline.
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

} // namespace qm::test

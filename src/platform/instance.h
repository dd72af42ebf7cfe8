#pragma once
// One running copy of the application per user and data folder. Two copies on one
// data folder run two web engines on one store, and two update services on one
// bundle: what one of them stores can be lost. So a start first takes the name of its
// data folder's copy on the session bus (the backend's part), where a later start
// finds the running copy and asks it to bring its window forward; and it locks a file
// in the data folder, which decides where the bus cannot: without a session bus, with
// one that does not answer, or when the copy that runs belongs to another session,
// whose bus this start does not see.

#include "platform/app.h"
#include "platform/backend.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform::detail {

// The lock file in the application's data folder. It stays when the copy ends: a
// file removed while another start waits for its lock would let a third start lock
// a new file beside them.
inline constexpr std::string_view INSTANCE_LOCK_FILE = ".lock";

// A holder of the lock on the data folder (an advisory lock on the open lock file,
// which the system lets go of when the process ends in any way). The lock belongs
// to the process: applications built one after another in one process (as tests
// build them) share it, and the process lets go of it when its last holder goes.
class InstanceLock {
public:
    InstanceLock() = default;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    bool held() const { return !m_file.empty(); }

    enum class Attempt {
        Taken,
        Busy,         // another open file holds it: a copy runs, or is ending
        Unavailable,  // the file cannot be had, or cannot be locked
    };
    // Takes the lock on `file` (made if missing) into `lock`, or one more hold of
    // it when this process has it already.
    static Attempt try_take(const std::filesystem::path& file, InstanceLock& lock);

private:
    void let_go();
    std::filesystem::path m_file;
};

struct InstanceTimings {
    // The most a start waits for the session bus and for a running copy to answer;
    // the wait for the lock below ends by then too.
    std::chrono::milliseconds answer_wait{10000};
    // A copy that quits lets go of its name first and of the lock when its process
    // ends: a held lock is waited for this long before the start is refused.
    std::chrono::milliseconds lock_wait{5000};
    // A copy that ends lets go of its quitting name and of the lock as its process
    // goes, not at the same instant: a lock still held just after that name went is
    // asked for again this long.
    std::chrono::milliseconds ending_wait{500};
    std::chrono::milliseconds retry_interval{100};
};

// The name under which the copy on `data_folder` answers on the session bus. The
// user's own folder (`account_home`/.local/share/`identifier`, the home the system
// knows, whatever HOME says) has the bundle identifier itself; any other folder
// adds an element tagged from its path, so that a copy on another folder never
// answers for this one. Without a known folder, the identifier.
std::string instance_bus_name(std::string_view identifier, const Result<std::filesystem::path>& data_folder,
                              const std::optional<std::filesystem::path>& account_home);

// The name a copy that has begun to quit holds until its process ends, beside its
// own name `bus_name` (which it gives back first).
std::string quitting_bus_name(std::string_view bus_name);

// What a start may do: run (with the lock, when the folder can hold one), or end.
struct InstanceClaim {
    std::optional<SecondStart> second_start;
    InstanceLock lock;
    std::string bus_name;  // the name the start asked for
};

// Decides whether this start runs the application `product_name` with the bundle
// identifier `identifier` and the data folder `data_folder`. A folder that cannot
// hold a lock (none found, read-only, not creatable) does not stop the start.
InstanceClaim claim_instance(Backend& backend, std::string_view product_name, std::string_view identifier,
                             const Result<std::filesystem::path>& data_folder, const InstanceTimings& timings = {});

} // namespace qm::platform::detail

#include "platform/instance.h"

#include "base/siphash.h"
#include "base/unique_fd.h"
#include "platform/core.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <utility>

namespace qm::platform::detail {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Opens the lock file, made if missing. A data folder that may be read but not
// written (a read-only mount) still locks: the lock needs no write access.
int open_lock_file(const std::filesystem::path& file)
{
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 && (errno == EROFS || errno == EACCES))
        fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    return fd;
}

// The locks this process holds: the open lock file and its holders, by file.
struct ProcessLock {
    base::UniqueFd file;
    int holders = 0;
};
std::mutex g_process_locks_mutex;
std::map<std::filesystem::path, ProcessLock> g_process_locks;

// A held lock may belong to a copy that is ending: it is asked for again until
// `give_up_at`.
InstanceLock::Attempt lock_data_folder(const std::filesystem::path& folder, Clock::time_point give_up_at,
                                       const InstanceTimings& timings, InstanceLock& lock)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return InstanceLock::Attempt::Unavailable;
    auto file = folder / std::string(INSTANCE_LOCK_FILE);
    for (;;) {
        auto attempt = InstanceLock::try_take(file, lock);
        if (attempt != InstanceLock::Attempt::Busy || Clock::now() >= give_up_at)
            return attempt;
        std::this_thread::sleep_for(timings.retry_interval);
    }
}

// Whether the copy that answered the activation runs on: it still holds the name
// and has not begun to quit. One that took the activation as it began to quit shows
// no window, and one that has ended since shows none either.
bool answered_by_a_running_copy(Backend& backend, const std::string& name, Clock::time_point give_up_at)
{
    return backend.bus_name_owned(name, give_up_at) && !backend.bus_name_owned(quitting_bus_name(name), give_up_at);
}

// Takes the name, or hands over to the copy that holds it. A holder that does not
// bring its window forward is asked again until `give_up_at`: one that quits stops
// answering, then lets go of the name; a start that waits for the data folder
// answers once it runs, or goes. Once the holder has gone, the name is asked for
// again at once: a start that runs on a bus holds its name.
BusName take_bus_name(Backend& backend, const std::string& name, Clock::time_point give_up_at,
                      const InstanceTimings& timings)
{
    for (;;) {
        BusName answer = backend.register_application(name, give_up_at);
        if (answer == BusName::HandedOver && !answered_by_a_running_copy(backend, name, give_up_at))
            answer = BusName::NotAnswered;
        bool over = Clock::now() >= give_up_at;
        if (answer == BusName::HolderGone) {
            if (!over)
                continue;
            answer = BusName::NotAnswered;
        }
        if (answer != BusName::NotAnswered || over)
            return answer;
        std::this_thread::sleep_for(timings.retry_interval);
    }
}

// The same tag for a folder in every build and every process: a fixed key, so the
// tag is a name, not a secret.
uint64_t folder_tag(std::string_view path)
{
    constexpr base::SipKey FOLDER_TAG_KEY{0x6c6f6f6d6c6c6975ull, 0x7265646c6f662d71ull};
    return base::siphash_64(base::SIPHASH_2_4, FOLDER_TAG_KEY, base::as_bytes(path));
}

// A folder as the system finds it: links followed as far as it exists, so that two
// spellings of one folder get one name.
std::filesystem::path resolved(const std::filesystem::path& folder)
{
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(folder, error);
    return error ? folder.lexically_normal() : canonical;
}

InstanceClaim refused(std::string reason, std::string bus_name)
{
    return {SecondStart{SecondStart::Kind::Refused, std::move(reason)}, {}, std::move(bus_name)};
}

constexpr std::string_view ENDS_ALONE = "this start ends without opening a second copy";

// Why a start whose data folder is held by a copy it could not reach ends. `quitting`:
// the bus showed a copy that quits after the last wait for the folder.
std::string why_unreachable(BusName name, bool quitting, std::string_view product_name,
                            const std::filesystem::path& data_folder)
{
    std::string product(product_name);
    std::string in_use = product + " is running already (its data folder \"" + data_folder.string() + "\" is in use)";
    switch (name) {
    case BusName::NoBus:
        return in_use + ", and without a session bus this start cannot ask it to show its window; " +
               std::string(ENDS_ALONE);
    case BusName::BusSilent:
        return in_use + ", and the session bus does not answer, so this start cannot ask it to show its window; " +
               std::string(ENDS_ALONE);
    default:
        break;
    }
    // A copy that quits has given its name back and holds its data folder until its
    // process ends, which an update installed at exit can make last.
    if (quitting)
        return product + " is still quitting (its data folder \"" + data_folder.string() +
               "\" is in use until it has ended); start it again once it has ended; " + std::string(ENDS_ALONE);
    if (name == BusName::NotTaken)
        return in_use + ", and the session bus would not give this start the application's name, so it cannot "
                        "ask it to show its window; " +
               std::string(ENDS_ALONE);
    return in_use + ", but not on this start's session bus (it runs in another session, or without one); " +
           std::string(ENDS_ALONE);
}

// Locks the data folder for a start that took the name, or found no bus that could
// tell: the lock decides then. `name` is where the start stands on the bus.
InstanceClaim claim_data_folder(Backend& backend, BusName name, const std::string& bus_name,
                                std::string_view product_name, const std::filesystem::path& data_folder,
                                Clock::time_point give_up_at, const InstanceTimings& timings)
{
    // Where the bus answers, it shows whether a copy that quits holds the folder; the
    // last look at the lock after that ends by `give_up_at` too.
    bool bus_answers = name == BusName::Owned || name == BusName::NotTaken;
    auto last_look_wait = bus_answers ? timings.ending_wait : 0ms;
    auto wait_until = std::min(Clock::now() + timings.lock_wait, give_up_at - last_look_wait);
    InstanceLock lock;
    // Taken, or a folder that cannot hold a lock: the start runs.
    if (lock_data_folder(data_folder, wait_until, timings, lock) != InstanceLock::Attempt::Busy)
        return {std::nullopt, std::move(lock), bus_name};
    // A quit may end just now, and its process lets go of the lock and of its
    // quitting name as it goes, in either order: once the bus has shown the name, the
    // lock is tried once more, for a moment longer when the name has gone.
    bool quitting = bus_answers && backend.bus_name_owned(quitting_bus_name(bus_name), Clock::now());
    if (bus_answers) {
        auto last_look = quitting ? Clock::now() : Clock::now() + timings.ending_wait;
        if (lock_data_folder(data_folder, last_look, timings, lock) != InstanceLock::Attempt::Busy)
            return {std::nullopt, std::move(lock), bus_name};
    }
    backend.unregister_application();
    return refused(why_unreachable(name, quitting, product_name, data_folder), bus_name);
}

} // namespace

InstanceLock::Attempt InstanceLock::try_take(const std::filesystem::path& file, InstanceLock& lock)
{
    InstanceLock taken;
    {
        std::lock_guard guard(g_process_locks_mutex);
        auto held = g_process_locks.find(file);
        if (held == g_process_locks.end()) {
            base::UniqueFd opened(open_lock_file(file));
            if (!opened)
                return Attempt::Unavailable;
            if (flock(opened.get(), LOCK_EX | LOCK_NB) != 0)
                return errno == EWOULDBLOCK ? Attempt::Busy : Attempt::Unavailable;
            held = g_process_locks.emplace(file, ProcessLock{std::move(opened), 0}).first;
        }
        ++held->second.holders;
        taken.m_file = file;
    }
    lock = std::move(taken);
    return Attempt::Taken;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : m_file(std::exchange(other.m_file, {})) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        let_go();
        m_file = std::exchange(other.m_file, {});
    }
    return *this;
}

InstanceLock::~InstanceLock()
{
    let_go();
}

void InstanceLock::let_go()
{
    if (m_file.empty())
        return;
    std::lock_guard guard(g_process_locks_mutex);
    auto found = g_process_locks.find(m_file);
    if (found != g_process_locks.end() && --found->second.holders == 0)
        g_process_locks.erase(found);
    m_file.clear();
}

std::string instance_bus_name(std::string_view identifier, const Result<std::filesystem::path>& data_folder,
                              const std::optional<std::filesystem::path>& account_home)
{
    std::string name(identifier);
    if (!data_folder)
        return name;
    auto folder = resolved(*data_folder);
    if (account_home && folder == resolved(*account_home / ".local" / "share" / name))
        return name;
    // An element of letters and digits that starts with a letter, as bus names want.
    char tag[20];
    std::snprintf(tag, sizeof tag, ".d%016llx", static_cast<unsigned long long>(folder_tag(folder.native())));
    return name + tag;
}

std::string quitting_bus_name(std::string_view bus_name)
{
    return std::string(bus_name) + ".Quitting";
}

InstanceClaim claim_instance(Backend& backend, std::string_view product_name, std::string_view identifier,
                             const Result<std::filesystem::path>& data_folder, const InstanceTimings& timings)
{
    auto give_up_at = Clock::now() + timings.answer_wait;
    std::string bus_name = instance_bus_name(identifier, data_folder, account_home_folder());
    BusName name = take_bus_name(backend, bus_name, give_up_at, timings);
    if (name == BusName::HandedOver)
        return {SecondStart{SecondStart::Kind::HandedOver, {}}, {}, bus_name};
    if (name == BusName::NotAnswered) {
        if (backend.bus_name_owned(quitting_bus_name(bus_name), Clock::now()))
            return refused(std::string(product_name) + " is still quitting; start it again once it has ended; " +
                               std::string(ENDS_ALONE),
                           bus_name);
        return refused(std::string(product_name) + " is running already but does not answer on the session bus; " +
                           std::string(ENDS_ALONE),
                       bus_name);
    }

    if (!data_folder)
        return {std::nullopt, {}, bus_name};
    return claim_data_folder(backend, name, bus_name, product_name, *data_folder, give_up_at, timings);
}

void AppCore::activated(const Activation& activation)
{
    // A copy that quits has let go of its name, so that later starts wait for its
    // data folder instead; an activation that reaches it still is dropped.
    if (exit_requested)
        return;
    // Still starting: the window comes up, and then forward, once the setup hook
    // has made it.
    if (!ready_reported) {
        pending_activation = activation;
        return;
    }
    bring_main_window_forward(activation);
}

void AppCore::bring_main_window_forward(const Activation& activation)
{
    // The main window is the one of the first window settings; should it be closed,
    // the oldest window still open stands in for it.
    std::shared_ptr<WindowEntry> entry;
    if (!context->config.app.windows.empty())
        entry = find_window(context->config.app.windows.front().label);
    if (!entry) {
        std::lock_guard lock(windows_mutex);
        if (!windows.empty())
            entry = windows.front();
    }
    if (!entry)
        return;
    if (auto native = live_native(*entry))
        (void)(*native)->bring_to_front(activation);
}

} // namespace qm::platform::detail

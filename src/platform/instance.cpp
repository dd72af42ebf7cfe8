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

// Takes the name, asking again while a running copy holds it without bringing its
// window forward (one that quits stops answering, then lets go of the name), until
// `give_up_at`.
BusName take_bus_name(Backend& backend, const std::string& name, Clock::time_point give_up_at,
                      const InstanceTimings& timings)
{
    for (;;) {
        BusName answer = backend.register_application(name, give_up_at);
        // The copy took the activation as it began to quit: it shows no window.
        if (answer == BusName::HandedOver && backend.bus_name_owned(quitting_bus_name(name), give_up_at))
            answer = BusName::NotAnswered;
        if (answer != BusName::NotAnswered || Clock::now() >= give_up_at)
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

// Why a start whose data folder is held by a copy it could not reach ends.
std::string why_unreachable(Backend& backend, BusName name, const std::string& bus_name,
                            std::string_view product_name, const std::filesystem::path& data_folder)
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
    if (backend.bus_name_owned(quitting_bus_name(bus_name), Clock::now()))
        return product + " is still quitting (its data folder \"" + data_folder.string() +
               "\" is in use until it has ended); start it again once it has ended; " + std::string(ENDS_ALONE);
    return in_use + ", but not on this start's session bus (it runs in another session, or without one); " +
           std::string(ENDS_ALONE);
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
    InstanceLock lock;
    switch (lock_data_folder(*data_folder, std::min(Clock::now() + timings.lock_wait, give_up_at), timings, lock)) {
    case InstanceLock::Attempt::Taken:
        return {std::nullopt, std::move(lock), bus_name};
    case InstanceLock::Attempt::Unavailable:
        return {std::nullopt, {}, bus_name};
    case InstanceLock::Attempt::Busy:
        break;
    }
    backend.unregister_application();
    return refused(why_unreachable(backend, name, bus_name, product_name, *data_folder), bus_name);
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

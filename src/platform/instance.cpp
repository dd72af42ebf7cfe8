#include "platform/instance.h"

#include "base/unique_fd.h"
#include "platform/core.h"

#include <cerrno>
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
// `lock_wait` has passed.
InstanceLock::Attempt lock_data_folder(const std::filesystem::path& folder, const InstanceTimings& timings,
                                       InstanceLock& lock)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return InstanceLock::Attempt::Unavailable;
    auto file = folder / std::string(INSTANCE_LOCK_FILE);
    auto give_up_at = Clock::now() + timings.lock_wait;
    for (;;) {
        auto attempt = InstanceLock::try_take(file, lock);
        if (attempt != InstanceLock::Attempt::Busy || Clock::now() >= give_up_at)
            return attempt;
        std::this_thread::sleep_for(timings.retry_interval);
    }
}

// Takes the name, asking again while a running copy holds it without answering
// (one that quits stops answering before it lets go), until `answer_wait` passed.
BusName take_bus_name(Backend& backend, std::string_view identifier, const InstanceTimings& timings)
{
    auto give_up_at = Clock::now() + timings.answer_wait;
    for (;;) {
        BusName name = backend.register_application(std::string(identifier));
        if (name != BusName::NotAnswered || Clock::now() >= give_up_at)
            return name;
        std::this_thread::sleep_for(timings.retry_interval);
    }
}

InstanceClaim refused(std::string reason)
{
    return {SecondStart{SecondStart::Kind::Refused, std::move(reason)}, {}};
}

constexpr std::string_view ENDS_ALONE = "this start ends without opening a second copy";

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

InstanceClaim claim_instance(Backend& backend, std::string_view product_name, std::string_view identifier,
                             const Result<std::filesystem::path>& data_folder, const InstanceTimings& timings)
{
    BusName name = take_bus_name(backend, identifier, timings);
    if (name == BusName::HandedOver)
        return {SecondStart{SecondStart::Kind::HandedOver, {}}, {}};
    if (name == BusName::NotAnswered)
        return refused(std::string(product_name) + " is running already but does not answer on the session bus; " +
                       std::string(ENDS_ALONE));

    if (!data_folder)
        return {};
    InstanceLock lock;
    switch (lock_data_folder(*data_folder, timings, lock)) {
    case InstanceLock::Attempt::Taken:
        return {std::nullopt, std::move(lock)};
    case InstanceLock::Attempt::Unavailable:
        return {};
    case InstanceLock::Attempt::Busy:
        break;
    }
    backend.unregister_application();
    std::string in_use = std::string(product_name) + " is running already (its data folder \"" +
                         data_folder->string() + "\" is in use)";
    if (name == BusName::NoBus)
        return refused(in_use + ", and without a session bus this start cannot ask it to show its window; " +
                       std::string(ENDS_ALONE));
    return refused(in_use + ", but not on this start's session bus (it runs in another session, or without one); " +
                   std::string(ENDS_ALONE));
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

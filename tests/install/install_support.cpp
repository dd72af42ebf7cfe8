/*
 * Test doubles and helpers for the updater's install tests. TestFs sits in front of each FsOps
 * operation. Its fault() counts the call per Op, appends it to trace, and answers with an injected
 * error when a Fault names that op and call number; otherwise the real operation runs.
 * run_privileged runs the script through /bin/sh with a wrapped mv and adds its mv calls to the
 * same counts and trace afterwards. BundleTree, the file helpers and listing build and inspect a
 * tree on disk, and BoundByPermissions drops root's permission overrides for the calling thread
 * while it lives.
 */
#include "install_support.h"

#include "platform/updater/privileged_script.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qm::test {

using platform::updater::FsOps;
using platform::updater::os_message;
using platform::updater::run_and_wait;
using platform::updater::shell_quote;

std::string_view op_name(Op op)
{
    switch (op) {
    case Op::DeviceOf: return "device_of";
    case Op::MakeDir: return "make_unique_dir";
    case Op::LockDir: return "lock_dir";
    case Op::ListDir: return "list_dir";
    case Op::RemoveEmptyDir: return "remove_empty_dir";
    case Op::WriteEntry: return "write_entry";
    case Op::ModeOf: return "mode_of";
    case Op::Chmod: return "chmod";
    case Op::WatchWriteback: return "watch_writeback";
    case Op::FlushFileSystem: return "flush_file_system";
    case Op::Exchange: return "exchange";
    case Op::Rename: return "rename";
    case Op::RemoveAll: return "remove_all";
    case Op::Privileged: return "run_privileged";
    case Op::ScriptMove: return "script mv";
    }
    // Reached only for a value outside the enumerators listed above.
    return "?";
}

TestFs::TestFs(fs::path temp_dir, fs::path home, fs::path scratch)
    : m_temp_dir(std::move(temp_dir)), m_home(std::move(home)), m_scratch(std::move(scratch))
{
}

int TestFs::calls_of(Op op) const
{
    auto it = calls.find(op);
    return it == calls.end() ? 0 : it->second;
}

std::optional<std::error_code> TestFs::fault(Op op)
{
    // Counts are 1-based per op, so Fault{Op::DeviceOf, 3, ENOENT} hits the third device_of call;
    // the call is counted and traced even when it is the one that fails.
    const int call = ++calls[op];
    trace.emplace_back(op, call);
    // The first matching fault wins; a duplicate entry for the same op and call has no further
    // effect.
    for (const auto& f : faults) {
        if (f.op == op && f.call == call) {
            ++injected;
            return std::error_code(f.error, std::generic_category());
        }
    }
    return std::nullopt;
}

std::error_code TestFs::device_of(const fs::path& path, FollowLinks follow, dev_t& device)
{
    if (auto ec = fault(Op::DeviceOf))
        return *ec;
    return FsOps::device_of(path, follow, device);
}

std::error_code TestFs::make_unique_dir(const fs::path& base, std::string_view prefix, fs::path& created)
{
    if (auto ec = fault(Op::MakeDir))
        return *ec;
    // Only directories actually created are recorded, so a faulted or failed make_unique_dir
    // leaves working_dirs unchanged.
    auto ec = FsOps::make_unique_dir(base, prefix, created);
    if (!ec)
        working_dirs.push_back(created);
    return ec;
}

std::error_code TestFs::lock_dir(const fs::path& dir, platform::updater::FolderLock& lock)
{
    if (auto ec = fault(Op::LockDir))
        return *ec;
    return FsOps::lock_dir(dir, lock);
}

std::error_code TestFs::list_dir(const fs::path& dir, std::string_view prefix, std::vector<std::string>& names)
{
    if (auto ec = fault(Op::ListDir))
        return *ec;
    return FsOps::list_dir(dir, prefix, names);
}

Result<void> TestFs::write_entry(struct archive* disk, struct archive* reader, struct archive_entry* entry)
{
    // write_entry answers a Result rather than an error code, so the injected code becomes its
    // message text.
    if (auto ec = fault(Op::WriteEntry))
        return Error(os_message(*ec));
    return FsOps::write_entry(disk, reader, entry);
}

std::error_code TestFs::mode_of(const fs::path& path, mode_t& mode)
{
    if (auto ec = fault(Op::ModeOf))
        return *ec;
    return FsOps::mode_of(path, mode);
}

std::error_code TestFs::chmod(const fs::path& path, mode_t mode)
{
    if (auto ec = fault(Op::Chmod))
        return *ec;
    return FsOps::chmod(path, mode);
}

std::error_code TestFs::watch_writeback(const fs::path& dir, platform::updater::WritebackWatch& watch)
{
    if (auto ec = fault(Op::WatchWriteback))
        return *ec;
    return FsOps::watch_writeback(dir, watch);
}

std::error_code TestFs::flush_file_system(const platform::updater::WritebackWatch& watch)
{
    if (auto ec = fault(Op::FlushFileSystem))
        return *ec;
    // With sync_to_disk false the call is still counted and may still fail by injection, but no
    // real flush happens.
    return sync_to_disk ? FsOps::flush_file_system(watch) : std::error_code();
}

std::error_code TestFs::exchange(const fs::path& a, const fs::path& b)
{
    if (auto ec = fault(Op::Exchange))
        return *ec;
    return FsOps::exchange(a, b);
}

std::error_code TestFs::rename(const fs::path& from, const fs::path& to, RenameMode mode)
{
    if (auto ec = fault(Op::Rename))
        return *ec;
    return FsOps::rename(from, to, mode);
}

std::error_code TestFs::remove_all(const fs::path& path)
{
    if (auto ec = fault(Op::RemoveAll))
        return *ec;
    return FsOps::remove_all(path);
}

std::error_code TestFs::remove_empty_dir(const fs::path& path)
{
    if (auto ec = fault(Op::RemoveEmptyDir))
        return *ec;
    return FsOps::remove_empty_dir(path);
}

void TestFs::touch(const fs::path& path)
{
    touched.push_back(path);
    // Backdate first, so that the test sees what the real touch did.
    std::error_code ec;
    // Backdating by a year lets a test see that FsOps::touch set a recent time; a failure here (a
    // missing path) is ignored and the real touch still runs.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365), ec);
    FsOps::touch(path);
}

// Runs the script as we are, with `mv` wrapped so that the listed calls fail; every call
// and every injected failure leaves a line in a scratch file.
Result<void> TestFs::run_privileged(const std::string& script)
{
    scripts.push_back(script);
    // A refusal returns before fault(), so it records the script but counts no Privileged call.
    if (privileges == Privileges::Refused)
        return Error("administrator rights were refused");
    if (fault(Op::Privileged))
        return Error("administrator rights were refused");
    // Collects the ScriptMove call numbers to fail, each with a leading space, e.g. " 2 4".
    std::string failing;
    for (const auto& f : faults) {
        if (f.op == Op::ScriptMove)
            failing.append(" ").append(std::to_string(f.call));
    }
    const std::string calls_file = shell_quote((m_scratch / "mv-calls").string());
    const std::string faults_file = shell_quote((m_scratch / "mv-faults").string());
    // Both files are emptied per run; mv appends a line, reads the line count as its call number,
    // and fails without moving when " $n " occurs in the space-padded list, so " 2 " never matches
    // call 12; `command mv` bypasses the function for the real move.
    std::string prelude = ": > " + calls_file + "; : > " + faults_file + "\n"
        + "mv() { echo >> " + calls_file + "; n=$(wc -l < " + calls_file + ")\n"
        + "  case \"" + failing + " \" in *\" $n \"*) echo >> " + faults_file + "; return 1 ;; esac\n"
        + "  command mv \"$@\"; }\n";
    int status = run_and_wait({"/bin/sh", "-c", prelude + script});
    auto count_lines = [](const fs::path& p) {
        auto text = read_file_if_present(p).value_or("");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    // Script moves are traced only after the shell returns, and numbered on from earlier scripts'
    // ScriptMove calls, since each run's file starts empty.
    for (int n = count_lines(m_scratch / "mv-calls"); n > 0; --n)
        trace.emplace_back(Op::ScriptMove, ++calls[Op::ScriptMove]);
    injected += count_lines(m_scratch / "mv-faults");
    // Any nonzero exit status fails, after the calls and faults above were already counted.
    if (status != 0)
        return Error("the replacement script failed with status " + std::to_string(status));
    return success();
}

BundleTree::BundleTree(const fs::path& r)
    : root(r), apps(r / "Applications"), tmp(r / "tmp"), home(r / "home"), outside(r / "outside"),
      scratch(r / "scratch"), bundle(apps / "Example.app")
{
    // Constructing a tree already clears it and writes the old bundle.
    reset();
}

void BundleTree::reset()
{
    // Only these five folders are emptied; anything else directly under root, such as a mount
    // point, is left alone.
    for (const auto& dir : {apps, tmp, home, outside, scratch}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    write_bundle(bundle, "old");
    write_file(outside / "secret", "secret");
}

void write_file(const fs::path& path, std::string_view content, fs::perms perms)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // Permissions are applied after the content is written, so a read-only mode such as 0555 does
    // not block the write.
    fs::permissions(path, perms);
}

std::optional<std::string> read_file_if_present(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives nullopt; an empty file gives an empty string.
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_bundle(const fs::path& bundle, std::string_view content)
{
    write_file(bundle / "Contents/MacOS/example", content, fs::perms(0755));
    write_file(bundle / "Contents/Info.plist", "<plist/>");
}

std::optional<std::string> bundle_content(const fs::path& bundle)
{
    return read_file_if_present(bundle / "Contents/MacOS/example");
}

std::vector<std::string> listing(const fs::path& dir)
{
    std::vector<std::string> paths;
    std::error_code ec;
    // Iteration stops at the first error, so a missing directory yields an empty listing.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        paths.push_back(it->path().lexically_relative(dir).string());
    // Sorted so that comparisons do not depend on directory order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

int shell(const std::string& command) { return run_and_wait({"/bin/sh", "-c", command}); }

namespace {

constexpr int k_permission_overrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

// The calling thread's capability sets (two words each), or false.
bool thread_capabilities(__user_cap_data_struct (&data)[2])
{
    // Version 3 uses two 32-bit words per set; pid 0 names the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool set_thread_capabilities(__user_cap_data_struct (&data)[2])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

BoundByPermissions::BoundByPermissions()
{
    // Not root: nothing to drop, problem() stays empty and the destructor does nothing.
    if (geteuid() != 0)
        return;
    __user_cap_data_struct data[2] {};
    if (!thread_capabilities(data)) {
        m_problem = std::string("capget: ") + std::strerror(errno);
        return;
    }
    // Only the effective sets change, so the permitted set still allows raising them again later.
    m_saved_effective[0] = data[0].effective;
    m_saved_effective[1] = data[1].effective;
    // The word is capability / 32 and the bit capability % 32; CAP_FOWNER (3) clears bit 3 of word
    // 0.
    for (int capability : k_permission_overrides)
        data[capability / 32].effective &= ~(1u << (capability % 32));
    if (!set_thread_capabilities(data)) {
        m_problem = std::string("capset: ") + std::strerror(errno);
        return;
    }
    // Set only after capset succeeded, so the destructor restores only what was actually dropped.
    m_dropped = true;
}

BoundByPermissions::~BoundByPermissions()
{
    if (!m_dropped)
        return;
    __user_cap_data_struct data[2] {};
    // The current sets are read back so that only the effective words are replaced; a failure here
    // leaves the capabilities dropped without notice.
    if (!thread_capabilities(data))
        return;
    data[0].effective = m_saved_effective[0];
    data[1].effective = m_saved_effective[1];
    set_thread_capabilities(data);
}

} // namespace qm::test

#pragma once
// A test tree (applications folder, temporary folder, home, a folder that
// hostile archives aim at) and a file-system operations object that forwards
// to the real operations and injects system errors at the Nth call of one.

#include "support/temp_dir.h"
#include "platform/updater/fs_ops.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

namespace fs = std::filesystem;
using platform::updater::FollowLinks;
using platform::updater::RenameMode;

enum class Op {
    DeviceOf, MakeDir, LockDir, ListDir, WatchWriteback, WriteEntry, ModeOf, Chmod, FlushFileSystem,
    Exchange, Rename, RemoveAll, RemoveEmptyDir, Privileged, ScriptMove
};
inline constexpr Op k_all_ops[] = {Op::DeviceOf, Op::MakeDir, Op::LockDir, Op::ListDir, Op::WatchWriteback,
    Op::WriteEntry, Op::ModeOf, Op::Chmod, Op::FlushFileSystem, Op::Exchange, Op::Rename, Op::RemoveAll,
    Op::RemoveEmptyDir, Op::Privileged, Op::ScriptMove};
std::string_view op_name(Op op);

struct Fault {
    Op op;
    int call; // 1 for the first call of `op`
    int error;
};

// How the administrator step behaves: the script runs as we are (root in CI), or the
// user refuses the prompt.
enum class Privileges { Granted, Refused };

class TestFs : public platform::updater::FsOps {
public:
    explicit TestFs(fs::path temp_dir, fs::path home, fs::path scratch);

    std::vector<Fault> faults;
    Privileges privileges = Privileges::Granted;
    bool sync_to_disk = true; // false: flush_file_system checks for its fault only
    std::map<Op, int> calls;
    std::vector<std::pair<Op, int>> trace; // every call, in the order made
    int injected = 0;
    std::vector<fs::path> touched;
    std::vector<fs::path> working_dirs;
    std::vector<std::string> scripts;

    int calls_of(Op op) const;

    std::error_code device_of(const fs::path& path, FollowLinks follow, dev_t& device) override;
    fs::path temp_directory() override { return m_temp_dir; }
    std::optional<fs::path> home_directory() override { return m_home; }
    std::error_code make_unique_dir(const fs::path& base, std::string_view prefix, fs::path& created) override;
    std::error_code lock_dir(const fs::path& dir, platform::updater::FolderLock& lock) override;
    std::error_code list_dir(const fs::path& dir, std::string_view prefix, std::vector<std::string>& names) override;
    Result<void> write_entry(struct archive* disk, struct archive* reader, struct archive_entry* entry) override;
    std::error_code mode_of(const fs::path& path, mode_t& mode) override;
    std::error_code chmod(const fs::path& path, mode_t mode) override;
    std::error_code watch_writeback(const fs::path& dir, platform::updater::WritebackWatch& watch) override;
    std::error_code flush_file_system(const platform::updater::WritebackWatch& watch) override;
    std::error_code exchange(const fs::path& a, const fs::path& b) override;
    std::error_code rename(const fs::path& from, const fs::path& to, RenameMode mode) override;
    std::error_code remove_all(const fs::path& path) override;
    std::error_code remove_empty_dir(const fs::path& path) override;
    void touch(const fs::path& path) override;
    Result<void> run_privileged(const std::string& script) override;

private:
    std::optional<std::error_code> fault(Op op);

    fs::path m_temp_dir;
    std::optional<fs::path> m_home;
    fs::path m_scratch;
};

// root/Applications/Example.app (the bundle), root/tmp, root/home, root/outside, root/scratch.
struct BundleTree {
    explicit BundleTree(const fs::path& root);
    void reset(); // everything back to the old bundle alone

    fs::path root, apps, tmp, home, outside, scratch, bundle;
};

void write_file(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0644));
std::optional<std::string> read_file_if_present(const fs::path& path);
void write_bundle(const fs::path& bundle, std::string_view content);
// The content of the bundle's executable, if there is one.
std::optional<std::string> bundle_content(const fs::path& bundle);
// Every path under `dir`, relative, sorted; symbolic links not followed.
std::vector<std::string> listing(const fs::path& dir);
// A verifier for tests whose archives are not signed.
inline Result<void> accept_all(std::span<const uint8_t>) { return success(); }
// The executable's name in the bundles that write_bundle and bundle_entries make.
inline constexpr const char* k_executable_name = "example";
// Runs a shell command line; answers its exit status.
int shell(const std::string& command);

// While it lives, file permissions bind the calling thread as they bind any user: root
// gives up the capabilities that override them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH,
// CAP_FOWNER), so that a read-only folder refuses it too. Other users are bound anyway.
class BoundByPermissions {
public:
    BoundByPermissions();
    ~BoundByPermissions();
    BoundByPermissions(const BoundByPermissions&) = delete;
    BoundByPermissions& operator=(const BoundByPermissions&) = delete;
    // Empty when permissions bind us now, else why they do not.
    const std::string& problem() const { return m_problem; }

private:
    bool m_dropped = false;
    uint32_t m_saved_effective[2] = {0, 0};
    std::string m_problem;
};

} // namespace qm::test

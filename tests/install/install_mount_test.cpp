// Bundles on another file system than the temporary directory, on a file system too
// small for the update, and behind a bind mount: tmpfs and bind mounts made in a private
// mount namespace of this test program (needs root; skipped otherwise, and failed where
// QM_REQUIRE_NAMESPACES=1).

#include "archive_maker.h"
#include "install_support.h"
#include "support/namespaces.h"

#include "platform/updater/install.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace qm::test {
namespace {

using platform::updater::install_update;
using platform::updater::InstallRequest;
using platform::updater::k_no_working_base;
using platform::updater::k_previous_app_left_at;
using platform::updater::run_and_wait;

// Mounts made here vanish with the process and are seen by no one else.
const std::string& private_namespace_problem()
{
    static const std::string problem = []() -> std::string {
        if (geteuid() != 0)
            return "mounting a tmpfs needs root";
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making mounts private: ") + std::strerror(errno);
        return "";
    }();
    return problem;
}

class OtherVolumeTest : public ::testing::Test {
protected:
    OtherVolumeTest() : tree(temp.path()), ops(tree.tmp, tree.home, tree.scratch) {}

    void SetUp() override
    {
        QM_SKIP_WITHOUT_NAMESPACES(private_namespace_problem());
    }
    void TearDown() override
    {
        for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }

    // A fresh tmpfs at `dir`, or a reason to skip.
    std::string mount_tmpfs(const fs::path& dir)
    {
        fs::create_directories(dir);
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m") != 0)
            return std::string("mount -t tmpfs: ") + std::strerror(errno);
        m_mounts.push_back(dir);
        return "";
    }

    // Shrinks the tmpfs at `dir` to what it holds plus `free_bytes` (a multiple of the page size).
    void leave_free(const fs::path& dir, uint64_t free_bytes)
    {
        struct statvfs before {};
        ASSERT_EQ(statvfs(dir.c_str(), &before), 0);
        const uint64_t used = uint64_t(before.f_blocks - before.f_bfree) * before.f_frsize;
        const std::string size = "size=" + std::to_string(used + free_bytes);
        ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, size.c_str()), 0) << std::strerror(errno);
        struct statvfs after {};
        ASSERT_EQ(statvfs(dir.c_str(), &after), 0);
        ASSERT_EQ(uint64_t(after.f_bavail) * after.f_frsize, free_bytes);
    }

    // Another folder of the bundle's file system shown at `dir`: the same device, another mount.
    std::string bind_mount(const fs::path& from, const fs::path& dir)
    {
        fs::create_directories(from);
        fs::create_directories(dir);
        if (mount(from.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("mount --bind: ") + std::strerror(errno);
        m_mounts.push_back(dir);
        return "";
    }

    // The old bundle on a tmpfs of its own at root/Volume, or a reason to skip.
    std::string bundle_on_volume()
    {
        if (auto problem = mount_tmpfs(volume); !problem.empty())
            return problem;
        write_bundle(volume_bundle, "old");
        return "";
    }

    std::vector<uint8_t> archive = make_archive(bundle_entries("new"));
    TempDir temp;
    BundleTree tree;
    TestFs ops;
    fs::path volume = tree.root / "Volume";
    fs::path volume_bundle = volume / "Example.app";

private:
    std::vector<fs::path> m_mounts;
};

TEST_F(OtherVolumeTest, InstallsThroughTheBundlesParentDirectory)
{
    QM_SKIP_WITHOUT_NAMESPACES(bundle_on_volume());
    const fs::path& bundle = volume_bundle;

    auto result = install_update(archive, InstallRequest{bundle, k_executable_name, accept_all, &ops});
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(bundle_content(bundle), "new");
    ASSERT_EQ(ops.working_dirs.size(), 2u);
    for (const auto& dir : ops.working_dirs)
        EXPECT_EQ(dir.parent_path(), volume);
    EXPECT_EQ(ops.calls_of(Op::Rename), 0) << "tmpfs can exchange atomically";
    EXPECT_EQ(listing(volume).front(), "Example.app");
    EXPECT_EQ(listing(volume).size(), 5u) << "working directories left behind";
}

TEST_F(OtherVolumeTest, RealOperationsUseTmpdirOrTheParent)
{
    QM_SKIP_WITHOUT_NAMESPACES(bundle_on_volume());
    const fs::path& bundle = volume_bundle;
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_value = saved ? saved : "";
    setenv("TMPDIR", tree.tmp.c_str(), 1);

    auto result = install_update(archive, InstallRequest{bundle, k_executable_name, accept_all, nullptr});
    saved ? setenv("TMPDIR", saved_value.c_str(), 1) : unsetenv("TMPDIR");
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(bundle_content(bundle), "new");
    EXPECT_EQ(listing(volume).size(), 5u);
    EXPECT_TRUE(listing(tree.tmp).empty());
}

TEST_F(OtherVolumeTest, BundleOnItsOwnVolumeHasNoWorkingBase)
{
    QM_SKIP_WITHOUT_NAMESPACES(mount_tmpfs(tree.bundle));
    write_bundle(tree.bundle, "old");
    auto result = install_update(archive, InstallRequest{tree.bundle, k_executable_name, accept_all, &ops});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_message(), k_no_working_base);
    EXPECT_EQ(bundle_content(tree.bundle), "old");
    EXPECT_TRUE(ops.working_dirs.empty());
}

TEST_F(OtherVolumeTest, RecoveryIntoAHomeOnAnotherVolumeKeepsTheBackup)
{
    QM_SKIP_WITHOUT_NAMESPACES(mount_tmpfs(tree.home));
    // The new bundle cannot move in, the old cannot move back nor aside in its parent; the
    // move to the home folder meets the kernel's own EXDEV.
    ops.faults = {{Op::Exchange, 1, EIO}, {Op::Rename, 2, EIO}, {Op::Rename, 3, EIO}, {Op::Rename, 4, ENOSPC}};
    auto result = install_update(archive, InstallRequest{tree.bundle, k_executable_name, accept_all, &ops});
    ASSERT_FALSE(result.ok());
    const std::string& message = result.error_message();
    ASSERT_EQ(message.substr(0, k_previous_app_left_at.size()), k_previous_app_left_at) << message;
    const fs::path left = message.substr(k_previous_app_left_at.size());
    EXPECT_EQ(left.filename(), "current_app");
    EXPECT_EQ(left.parent_path().parent_path(), tree.tmp);
    EXPECT_EQ(bundle_content(left), "old");
    EXPECT_EQ(ops.calls_of(Op::Rename), 5);
    EXPECT_TRUE(listing(tree.home).empty());
}

// The unpack runs out of space on the bundle's small file system (the temporary folder is
// on another one, so the working base is the bundle's parent): in the first large file,
// midway, and in the executable, the last file. The writer's failure must end the install
// before anything moves: the old program stays as it was and still runs.
TEST_F(OtherVolumeTest, FullDiskDuringTheUnpackKeepsTheOldProgramRunning)
{
    const std::string old_program = "#!/bin/sh\nexit 42\n";
    constexpr size_t k_kib = 1024;
    const std::string quarter_mib(256 * k_kib, 'q');
    auto entries = bundle_entries(quarter_mib); // its files: the executable, then Info.plist
    entries.insert(entries.begin() + 3, {{"Example.app/Contents/Resources/", EntryKind::Dir, "", 0755},
                                            {"Example.app/Contents/Resources/one", EntryKind::File, quarter_mib},
                                            {"Example.app/Contents/Resources/two", EntryKind::File, quarter_mib}});
    std::swap(entries[6], entries.back()); // Info.plist before the executable, which comes last
    ASSERT_EQ(entries.back().path, "Example.app/Contents/MacOS/example");
    const std::vector<uint8_t> update = make_archive(entries);

    struct Case {
        const char* where;
        size_t free_kib; // besides the old bundle; each file takes 256 KiB, Info.plist 4 KiB
        const char* failing_entry;
    };
    const Case cases[] = {
        {"early", 64, "Contents/Resources/one"},
        {"midway", 256 + 128, "Contents/Resources/two"},
        {"in the last file", 2 * 256 + 4 + 128, "Contents/MacOS/example"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const fs::path apps = tree.root / ("Applications-" + std::to_string(++n));
        QM_SKIP_WITHOUT_NAMESPACES(mount_tmpfs(apps));
        const fs::path bundle = apps / "Example.app";
        write_bundle(bundle, old_program);
        const std::vector<std::string> old_listing = listing(apps);
        leave_free(apps, c.free_kib * k_kib);
        TestFs ops(tree.tmp, tree.home, tree.scratch);

        auto result = install_update(update, InstallRequest{bundle, k_executable_name, accept_all, &ops});
        ASSERT_FALSE(result.ok()) << "an install that ran out of space reported success";
        EXPECT_EQ(result.error_message(),
            std::string(c.failing_entry) + ": Write failed: No space left on device (os error 28)");
        EXPECT_EQ(bundle_content(bundle), old_program);
        EXPECT_EQ(run_and_wait({(bundle / "Contents/MacOS/example").string()}), 42) << "the old program does not run";
        EXPECT_EQ(listing(apps), old_listing) << "the working base was not cleared";
        ASSERT_EQ(ops.working_dirs.size(), 2u);
        EXPECT_EQ(ops.working_dirs.front().parent_path(), apps);
        EXPECT_EQ(ops.calls_of(Op::Exchange), 0);
        EXPECT_TRUE(listing(tree.tmp).empty());
    }
}

// The temporary folder is a bind mount of a folder on the bundle's file system: it has the
// bundle's device, yet the swap from it crosses mounts and fails with EXDEV. The install
// runs once more from the bundle's parent and succeeds; nothing is left in either place.
TEST_F(OtherVolumeTest, TemporaryFolderOnABindMountOfTheBundlesFileSystem)
{
    const fs::path shown = tree.root / "tmp-source";
    QM_SKIP_WITHOUT_NAMESPACES(bind_mount(shown, tree.tmp));
    struct stat tmp_stat {}, bundle_stat {};
    ASSERT_EQ(stat(tree.tmp.c_str(), &tmp_stat), 0);
    ASSERT_EQ(lstat(tree.bundle.c_str(), &bundle_stat), 0);
    ASSERT_EQ(tmp_stat.st_dev, bundle_stat.st_dev) << "a bind mount should keep the device";
    const std::vector<std::string> old_listing = listing(tree.apps);

    auto result = install_update(archive, InstallRequest{tree.bundle, k_executable_name, accept_all, &ops});
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(bundle_content(tree.bundle), "new");
    ASSERT_EQ(ops.working_dirs.size(), 4u);
    EXPECT_EQ(ops.working_dirs[0].parent_path(), tree.tmp);
    EXPECT_EQ(ops.working_dirs[3].parent_path(), tree.apps);
    EXPECT_EQ(ops.calls_of(Op::Exchange), 2);
    EXPECT_EQ(listing(tree.apps), old_listing);
    EXPECT_TRUE(listing(tree.tmp).empty());
    EXPECT_TRUE(listing(shown).empty());
}

// With nothing on the bundle's own mount to fall back on, the crossing is the failure,
// and the old bundle never moved.
TEST_F(OtherVolumeTest, BindMountedTemporaryFolderWithoutAParentToFallBackOn)
{
    const fs::path shown = tree.root / "tmp-source";
    QM_SKIP_WITHOUT_NAMESPACES(bind_mount(shown, tree.tmp));
    ops.faults = {{Op::DeviceOf, 3, ENOENT}}; // the bundle, the temporary folder, then the parent

    auto result = install_update(archive, InstallRequest{tree.bundle, k_executable_name, accept_all, &ops});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_message(), "Invalid cross-device link (os error 18)");
    EXPECT_EQ(bundle_content(tree.bundle), "old");
    EXPECT_EQ(ops.working_dirs.size(), 2u);
    EXPECT_TRUE(listing(tree.tmp).empty());
}

} // namespace
} // namespace qm::test

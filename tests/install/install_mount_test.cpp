// Bundles on another file system than the temporary directory: a tmpfs mounted in a
// private mount namespace of this test program (needs root; skipped otherwise, and
// failed where QM_REQUIRE_NAMESPACES=1).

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
#include <unistd.h>

namespace qm::test {
namespace {

using platform::updater::install_update;
using platform::updater::InstallRequest;
using platform::updater::k_no_working_base;
using platform::updater::k_previous_app_left_at;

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

    auto result = install_update(archive, InstallRequest{bundle, accept_all, &ops});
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

    auto result = install_update(archive, InstallRequest{bundle, accept_all, nullptr});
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
    auto result = install_update(archive, InstallRequest{tree.bundle, accept_all, &ops});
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
    auto result = install_update(archive, InstallRequest{tree.bundle, accept_all, &ops});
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

} // namespace
} // namespace qm::test

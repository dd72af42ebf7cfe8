// Working directories that earlier installs left behind (killed part-way, or unable to
// remove an old bundle with read-only folders), in the temporary folder and beside the
// bundle: the next install clears those of its bundle and the untagged ones of earlier
// builds, and never one that a running install holds, another copy's, anything that is
// not a directory of ours, or a backup that may hold the only copy of the app.

#include "archive_maker.h"
#include "install_support.h"

#include "platform/updater/install.h"
#include "platform/updater/working_dirs.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace qm::test {
namespace {

using platform::updater::classify_working_dir;
using platform::updater::FolderLock;
using platform::updater::install_update;
using platform::updater::InstallRequest;
using platform::updater::LeftBehind;
using platform::updater::working_dir_prefix;
using platform::updater::working_dir_tag;
using platform::updater::WorkingDir;

// The names directly in a folder, sorted.
std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

class SweepTest : public ::testing::Test {
protected:
    SweepTest() : tree(temp.path()), ops(tree.tmp, tree.home, tree.scratch) {}

    Result<void> install_new()
    {
        InstallRequest request{tree.bundle, k_executable_name, accept_all, &ops};
        request.notice = [this](const std::string& text) { notices.push_back(text); };
        return install_update(make_archive(bundle_entries("new")), request);
    }

    // The name an install of our bundle gives a working directory, with `random` (six characters).
    std::string ours(WorkingDir kind, const std::string& random) const
    {
        return working_dir_prefix(kind, tree.bundle) + random;
    }

    TempDir temp;
    BundleTree tree;
    TestFs ops;
    std::vector<std::string> notices;
};

TEST_F(SweepTest, LeftoversOfEarlierInstallsAreGoneAndNothingElse)
{
    const fs::path other_copy = tree.root / "Other" / "Example.app";
    const std::string other_backup = working_dir_prefix(WorkingDir::Backup, other_copy) + "Zzzzz9";
    // Killed during the unpack, after the swap, in the fallback with the new bundle in place.
    write_bundle(tree.tmp / ours(WorkingDir::Extraction, "Aaaaa1"), "half");
    write_bundle(tree.apps / ours(WorkingDir::Extraction, "Bbbbb2"), "displaced");
    write_bundle(tree.tmp / ours(WorkingDir::Backup, "Ccccc3") / "current_app", "older");
    fs::create_directory(tree.apps / ours(WorkingDir::Backup, "Ddddd4"));
    // The same, from a build that did not tag its names.
    write_bundle(tree.tmp / ".quillmoor-update-Eeeee5", "half");
    write_bundle(tree.apps / ".quillmoor-update-Fffff6", "displaced");
    fs::create_directory(tree.tmp / ".quillmoor-backup-Ggggg7");
    fs::create_directory(tree.apps / ".quillmoor-backup-Hhhhh8");
    // Not ours to remove: another copy's backup, an untagged backup that holds an app,
    // names that only look alike, a file and a link with a working directory's name.
    write_bundle(tree.tmp / other_backup / "current_app", "other copy");
    write_bundle(tree.apps / ".quillmoor-backup-Kkkkk1" / "current_app", "whose?");
    fs::create_directory(tree.tmp / ".quillmoor-update-Toolong");
    fs::create_directory(tree.tmp / (working_dir_prefix(WorkingDir::Extraction, tree.bundle) + "Sh0rt"));
    write_file(tree.tmp / ".quillmoor-backup-Iiiii9", "a file");
    fs::create_directory_symlink(tree.outside, tree.tmp / ".quillmoor-update-Jjjjj0");

    auto result = install_new();
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(bundle_content(tree.bundle), "new");
    EXPECT_EQ(names_in(tree.tmp),
        (std::set<std::string>{other_backup, ".quillmoor-update-Toolong",
            working_dir_prefix(WorkingDir::Extraction, tree.bundle) + "Sh0rt", ".quillmoor-backup-Iiiii9",
            ".quillmoor-update-Jjjjj0"}));
    EXPECT_EQ(names_in(tree.apps), (std::set<std::string>{"Example.app", ".quillmoor-backup-Kkkkk1"}));
    EXPECT_EQ(bundle_content(tree.tmp / other_backup / "current_app"), "other copy");
    EXPECT_EQ(bundle_content(tree.apps / ".quillmoor-backup-Kkkkk1" / "current_app"), "whose?");
    EXPECT_EQ(read_file_if_present(tree.outside / "secret"), "secret");
    EXPECT_EQ(notices, std::vector<std::string>{"kept " + (tree.apps / ".quillmoor-backup-Kkkkk1/current_app").string()
                           + ": an earlier install left this app there, and it may be the only copy of it"});
}

TEST_F(SweepTest, FoldersThatARunningInstallHoldsStay)
{
    const fs::path extraction = tree.tmp / ours(WorkingDir::Extraction, "Aaaaa1");
    const fs::path backup = tree.apps / ours(WorkingDir::Backup, "Bbbbb2");
    const fs::path earlier = tree.tmp / ".quillmoor-update-Ccccc3";
    write_bundle(extraction, "being unpacked");
    write_bundle(backup / "current_app", "moved aside");
    write_bundle(earlier, "claimed by another sweep");
    {
        platform::updater::FsOps another_install;
        FolderLock held[3];
        ASSERT_FALSE(another_install.lock_dir(extraction, held[0]));
        ASSERT_FALSE(another_install.lock_dir(backup, held[1]));
        ASSERT_FALSE(another_install.lock_dir(earlier, held[2]));

        auto result = install_new();
        ASSERT_TRUE(result.ok()) << result.error_message();
        EXPECT_EQ(bundle_content(tree.bundle), "new");
        EXPECT_EQ(bundle_content(extraction), "being unpacked");
        EXPECT_EQ(bundle_content(backup / "current_app"), "moved aside");
        EXPECT_EQ(bundle_content(earlier), "claimed by another sweep");
    }
    // Once that install has ended, the next one clears them.
    ASSERT_TRUE(install_new().ok());
    EXPECT_TRUE(listing(tree.tmp).empty());
    EXPECT_EQ(names_in(tree.apps), std::set<std::string>{"Example.app"});
    EXPECT_TRUE(notices.empty());
}

// Where no app that can start stands at the bundle location, a backup's current_app may
// be all that is left of the app: it stays, and the install says where it is.
TEST_F(SweepTest, ABackupThatMayHoldTheOnlyCopyStays)
{
    const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
        {"bundle location empty", [](const fs::path& bundle) { fs::remove_all(bundle); }},
        {"no executable", [](const fs::path& bundle) { fs::remove(bundle / "Contents/MacOS/example"); }},
        {"executable not executable",
            [](const fs::path& bundle) { fs::permissions(bundle / "Contents/MacOS/example", fs::perms(0644)); }},
    };
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        tree.reset();
        notices.clear();
        const fs::path backup = tree.tmp / ours(WorkingDir::Backup, "Aaaaa1");
        write_bundle(backup / "current_app", "only copy");
        damage(tree.bundle);

        (void)install_new(); // fails where the bundle is gone; the sweep came first
        EXPECT_EQ(bundle_content(backup / "current_app"), "only copy");
        EXPECT_EQ(notices, std::vector<std::string>{"the previous app is kept at " + (backup / "current_app").string()
                               + ": no app that can start is at " + tree.bundle.string()});
    }
}

// A read-only Contents and Contents/MacOS in the old bundle (and in a folder an earlier
// install left) no longer keep it on disk after the swap.
TEST_F(SweepTest, ReadOnlyFoldersOfTheOldBundleAreRemovedToo)
{
    const fs::path left = tree.tmp / ours(WorkingDir::Extraction, "Aaaaa1");
    write_bundle(left, "displaced");
    for (const fs::path& bundle : {tree.bundle, left}) {
        fs::permissions(bundle / "Contents/MacOS/example", fs::perms(0555));
        fs::permissions(bundle / "Contents/MacOS", fs::perms(0555));
        fs::permissions(bundle / "Contents", fs::perms(0555));
    }
    BoundByPermissions bound;
    ASSERT_EQ(bound.problem(), "");
    ASSERT_NE(::mkdir((tree.bundle / "Contents/probe").c_str(), 0700), 0) << "a read-only folder lets us write";

    auto result = install_new();
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(bundle_content(tree.bundle), "new");
    EXPECT_TRUE(listing(tree.tmp).empty()) << "the old bundle or the earlier leftover stayed";
    EXPECT_EQ(names_in(tree.apps), std::set<std::string>{"Example.app"});
}

// Only what is ours is opened up for removal: another user's read-only folder in the old
// bundle keeps its mode (and, unremovable, stays for the next install to try again).
TEST_F(SweepTest, AnotherUsersFolderKeepsItsMode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    const fs::path foreign = tree.bundle / "Contents/Resources";
    write_file(foreign / "theirs", "theirs");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    fs::permissions(foreign, fs::perms(0555));
    BoundByPermissions bound;
    ASSERT_EQ(bound.problem(), "");

    auto result = install_new();
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(bundle_content(tree.bundle), "new");
    ASSERT_EQ(ops.working_dirs.size(), 2u);
    const fs::path displaced = ops.working_dirs[1] / "Contents/Resources";
    EXPECT_EQ(fs::status(displaced).permissions() & fs::perms::mask, fs::perms(0555));
    EXPECT_EQ(read_file_if_present(displaced / "theirs"), "theirs");
}

// Between making a working directory and locking it, another install's sweep may take it
// (to that sweep it is a directory nobody holds): the install makes another instead.
TEST_F(SweepTest, ADirectoryTakenBeforeItsLockIsReplaced)
{
    struct ContestedFs : TestFs {
        using TestFs::TestFs;
        FolderLock sweeper;
        std::error_code make_unique_dir(const fs::path& base, std::string_view prefix, fs::path& created) override
        {
            auto ec = TestFs::make_unique_dir(base, prefix, created);
            if (!ec && working_dirs.size() == 1) {
                EXPECT_FALSE(FsOps().lock_dir(created, sweeper)); // the sweep holds it
            } else if (!ec && working_dirs.size() == 2) {
                fs::remove(created); // the sweep has removed it already
            }
            return ec;
        }
    } contested(tree.tmp, tree.home, tree.scratch);

    auto result = install_update(
        make_archive(bundle_entries("new")), InstallRequest{tree.bundle, k_executable_name, accept_all, &contested});
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(bundle_content(tree.bundle), "new");
    ASSERT_EQ(contested.working_dirs.size(), 4u);
    EXPECT_EQ(listing(tree.tmp), std::vector<std::string>{contested.working_dirs[0].filename().string()})
        << "only the directory the sweep still holds may be there";
}

TEST(WorkingDirNames, TellThisBundlesFromOthers)
{
    const std::string tag = working_dir_tag("/Applications/Quillmoor.app");
    const std::string other_tag = working_dir_tag("/Applications/Quillmoor 2.app");
    EXPECT_EQ(tag.size(), 8u);
    EXPECT_EQ(tag, working_dir_tag("/Applications/./Quillmoor.app"));
    EXPECT_NE(tag, other_tag);
    const std::pair<std::string, LeftBehind> cases[] = {
        {".quillmoor-update-" + tag + "-AbC123", LeftBehind::Extraction},
        {".quillmoor-backup-" + tag + "-AbC123", LeftBehind::Backup},
        {".quillmoor-update-AbC123", LeftBehind::EarlierExtraction},
        {".quillmoor-backup-xyZ789", LeftBehind::EarlierBackup},
        {".quillmoor-update-" + other_tag + "-AbC123", LeftBehind::Nothing}, // another copy's
        {".quillmoor-update-" + tag + "-AbC12", LeftBehind::Nothing},
        {".quillmoor-update-" + tag + "-AbC1234", LeftBehind::Nothing},
        {".quillmoor-update-" + tag + "_AbC123", LeftBehind::Nothing},
        {".quillmoor-update-AbC12!", LeftBehind::Nothing},
        {".quillmoor-update-AbC1234", LeftBehind::Nothing},
        {".quillmoor-cache-AbC123", LeftBehind::Nothing},
        {"quillmoor-update-AbC123", LeftBehind::Nothing},
    };
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(classify_working_dir(name, tag), kind) << name;
}

} // namespace
} // namespace qm::test

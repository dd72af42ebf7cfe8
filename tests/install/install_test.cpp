// Installing an update into a real bundle in a temporary folder: the happy path,
// links inside the bundle, hostile archives, every failure the system can report
// at every step, the administrator step, and recovery of the old bundle.

#include "archive_maker.h"
#include "install_support.h"

#include "platform/updater/install.h"
#include "platform/updater/privileged_script.h"
#include "platform/updater/working_dirs.h"
#include "support/processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <set>
#include <stdexcept>

#include <sys/stat.h>

namespace qm::test {
namespace {

using platform::updater::install_update;
using platform::updater::InstallRequest;
using platform::updater::k_no_working_base;
using platform::updater::k_previous_app_left_at;
using platform::updater::k_privileged_replace_failed;
using platform::updater::previous_version_name;
using platform::updater::run_and_wait;

// Compares only the first prefix.size() characters; when the prefix is longer than the text,
// substr returns the whole text, which cannot equal the longer prefix, so the answer is false.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Each test gets a fresh temporary folder holding a bundle tree, and a TestFs that records and can
// fail the install's file operations. The initializer list relies on the fields being declared in
// the order temp, tree, ops: tree is built from temp.path() and ops from tree's folders, so
// reordering the fields would read members that are not built yet.
class InstallTest : public ::testing::Test {
protected:
    InstallTest() : tree(temp.path()), ops(tree.tmp, tree.home, tree.scratch) {}

    // Uses the verifier that accepts every archive and routes every file operation through ops, so
    // tests can inject faults and count calls.
    Result<void> install(const std::vector<uint8_t>& archive)
    {
        return install_update(archive, InstallRequest{tree.bundle, k_executable_name, accept_all, &ops});
    }
    // The archive is the gzip tar of a bundle whose content marker is "new"; the installed one
    // starts out as "old", so bundle_content tells which one sits at the location afterwards.
    Result<void> install_new() { return install(make_archive(bundle_entries("new"))); }

    // Paths of the working directories that still exist.
    std::vector<fs::path> leftovers() const
    {
        // Only directories recorded as created by the install are checked, so folders planted by
        // the test itself never count.
        std::vector<fs::path> left;
        for (const auto& dir : ops.working_dirs) {
            // symlink_status is used so that a dangling link left under a working path still
            // counts as left behind.
            if (fs::exists(fs::symlink_status(dir)))
                left.push_back(dir);
        }
        return left;
    }

    TempDir temp;
    BundleTree tree;
    TestFs ops;
};

TEST_F(InstallTest, ReplacesTheBundleAndLeavesNothingBehind)
{
    // Taken two seconds early so that the later timestamp check still passes on file systems whose
    // modification times are coarser than the clock.
    const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(2);
    auto result = install_new();
    ASSERT_TRUE(result.ok()) << result.error_message();

    EXPECT_EQ(bundle_content(tree.bundle), "new");
    // The exact listing of the applications folder proves that no backup or previous-version copy
    // stayed beside the new bundle.
    EXPECT_EQ(listing(tree.apps), (std::vector<std::string>{"Example.app", "Example.app/Contents",
                                      "Example.app/Contents/Info.plist", "Example.app/Contents/MacOS",
                                      "Example.app/Contents/MacOS/example"}));
    EXPECT_TRUE(listing(tree.tmp).empty()) << "working directories left behind";
    // One backup and one extraction directory, as the next test shows by their distinct prefixes.
    EXPECT_EQ(ops.working_dirs.size(), 2u);
    EXPECT_EQ(ops.calls_of(Op::Rename), 0) << "the atomic exchange should have done it";
    // Only the permission bits are compared; masking with perms::all drops the file type and
    // set-id bits.
    EXPECT_EQ(fs::status(tree.bundle).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(tree.bundle / "Contents/MacOS/example").permissions() & fs::perms::all, fs::perms(0755));
    // Only the bundle root is touched, and only once.
    ASSERT_EQ(ops.touched, std::vector<fs::path>{tree.bundle});
    EXPECT_GE(fs::last_write_time(tree.bundle), before) << "touch did not reach the bundle";
}

TEST_F(InstallTest, WorkingDirectoriesAreNamedWithAPrefixAndSixCharacters)
{
    ASSERT_TRUE(install_new().ok());
    ASSERT_EQ(ops.working_dirs.size(), 2u);
    std::set<std::string> names;
    // Each working directory must lie directly in the temporary folder and end in six letters or
    // digits.
    for (const auto& dir : ops.working_dirs) {
        EXPECT_EQ(dir.parent_path(), tree.tmp);
        const std::string name = dir.filename().string();
        ASSERT_GT(name.size(), 6u);
        const std::string suffix = name.substr(name.size() - 6);
        // find_first_not_of returns npos only when every character of the suffix is in the set.
        EXPECT_EQ(suffix.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos)
            << name;
        // The suffix is cut off so that only the prefixes go into the set; two entries mean the
        // two kinds of directory can be told apart.
        names.insert(name.substr(0, name.size() - 6));
    }
    EXPECT_EQ(names.size(), 2u) << "backup and extraction directories should have different prefixes";
}

TEST_F(InstallTest, VerificationFailureEndsTheInstallBeforeTouchingTheDisk)
{
    // The verifier's own message must reach the caller unchanged.
    auto refuse = [](std::span<const uint8_t>) -> Result<void> { return Error("The signature verification failed"); };
    auto result = install_update(
        make_archive(bundle_entries("new")), InstallRequest{tree.bundle, k_executable_name, refuse, &ops});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_message(), "The signature verification failed");
    EXPECT_EQ(bundle_content(tree.bundle), "old");
    // No working directory was created, so verification runs before anything is written.
    EXPECT_TRUE(ops.working_dirs.empty());

    // An empty std::function verifier must also stop the install, not be taken as "no check
    // needed".
    auto missing =
        install_update(make_archive(bundle_entries("new")), InstallRequest{tree.bundle, k_executable_name, {}, &ops});
    EXPECT_FALSE(missing.ok()) << "an install without a verifier must not proceed";
}

TEST_F(InstallTest, MissingBundleFailsWithTheSystemMessage)
{
    fs::remove_all(tree.bundle);
    auto result = install_new();
    ASSERT_FALSE(result.ok());
    // Errors from the system are reported as the C library message followed by "(os error N)";
    // here ENOENT is 2.
    EXPECT_EQ(result.error_message(), "No such file or directory (os error 2)");
    // The check of the bundle comes before any working directory is made.
    EXPECT_TRUE(ops.working_dirs.empty());
}

TEST_F(InstallTest, TrailingSlashNamesTheSameBundle)
{
    // The path with a trailing slash must still resolve to the same bundle, not to an empty last
    // component.
    auto result = install_update(
        make_archive(bundle_entries("new")),
        InstallRequest{tree.bundle.string() + "/", k_executable_name, accept_all, &ops});
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(bundle_content(tree.bundle), "new");
}

TEST_F(InstallTest, KeepsTheLinksAndModesOfTheArchive)
{
    // The archive's top folder is Renamed.app, yet the content lands at the requested Example.app
    // path.
    auto entries = bundle_entries("new", "Renamed.app"); // the top-level name does not matter
    entries.push_back({"Renamed.app/Contents/Frameworks/Kit/Versions/A/kit", EntryKind::File, "kit", 0755});
    entries.push_back({"Renamed.app/Contents/Frameworks/Kit/Versions/Current", EntryKind::Symlink, "A"});
    entries.push_back({"Renamed.app/Contents/Frameworks/Kit/kit", EntryKind::Symlink, "Versions/Current/kit"});
    // A hard link's target is named by its path inside the archive, not by a path on disk.
    entries.push_back({"Renamed.app/Contents/Resources/copy", EntryKind::Hardlink, "Renamed.app/Contents/Info.plist"});
    // 04755 carries the set-user-id bit on top of 0755.
    entries.push_back({"Renamed.app/Contents/Resources/setuid", EntryKind::File, "x", 04755});
    auto result = install(make_archive(entries));
    ASSERT_TRUE(result.ok()) << result.error_message();

    const fs::path contents = tree.bundle / "Contents";
    EXPECT_EQ(fs::read_symlink(contents / "Frameworks/Kit/Versions/Current"), "A");
    EXPECT_EQ(read_file_if_present(contents / "Frameworks/Kit/kit"), "kit");
    // Two links to one inode: Info.plist and Resources/copy share storage instead of being copied.
    EXPECT_EQ(fs::hard_link_count(contents / "Info.plist"), 2u);
    EXPECT_EQ(read_file_if_present(contents / "Resources/copy"), "<plist/>");
    // perms::mask includes the set-id and sticky bits, which perms::all leaves out; that is why
    // this check uses mask where the others use all.
    EXPECT_EQ(fs::status(contents / "Resources/setuid").permissions() & fs::perms::mask, fs::perms(0755))
        << "set-id bits must not survive unpacking";
}

// Archives packed the ways tar packs a bundle, and bundles without a runnable executable:
// only a tree that holds Contents/MacOS/<name> as an executable file replaces the old one.
struct LayoutCase {
    // Used as the test name, so it may hold only letters, digits and underscores.
    const char* name;
    // Makes the archive from a new bundle at `source`/Example.app, into `out`.
    std::function<std::vector<uint8_t>(const fs::path& source, const fs::path& out)> archive;
    // Otherwise the exact error message the install must give.
    const char* refusal; // null: the archive installs
};

// Runs tar on the new bundle in `source`; `command` is what follows "tar", with {out} in it.
std::vector<uint8_t> packed_by_tar(const fs::path& source, const fs::path& out, const std::string& command)
{
    // Both paths are shell-quoted, so folders with spaces or quotes survive the command line.
    std::string line = "cd " + platform::updater::shell_quote(source.string()) + " && tar " + command;
    // Replaces the first "{out}" (five characters) with the quoted output path; command must
    // contain the marker, since find would return npos otherwise.
    line.replace(line.find("{out}"), 5, platform::updater::shell_quote(out.string()));
    // A failing tar throws, so a broken environment surfaces as a test error instead of an empty
    // archive that would pass a refusal case.
    if (shell(line) != 0)
        throw std::runtime_error("tar failed: " + line);
    // A missing output file gives an empty archive.
    const std::string bytes = read_file_if_present(out).value_or("");
    return {bytes.begin(), bytes.end()};
}

// The new bundle with a change to its entries; entry 3 is the executable.
std::vector<uint8_t> with_executable(const std::function<void(std::vector<TarEntry>&)>& change)
{
    // Starts from the valid new bundle so that only the change made by the case can cause a
    // refusal.
    auto entries = bundle_entries("new");
    change(entries);
    return make_archive(entries);
}

// The shared message for every layout in which the expected executable path is absent.
constexpr const char* k_no_executable = "the update archive holds no Contents/MacOS/example in its top-level folder";

// The first two cases install; every later one must be refused with its message.
const LayoutCase k_layout_cases[] = {
    {"bundle_folder_at_the_top",
        [](const fs::path& src, const fs::path& out) { return packed_by_tar(src, out, "-czf {out} Example.app"); },
        nullptr},
    {"leading_dot_slash_is_no_component",
        [](const fs::path& src, const fs::path& out) { return packed_by_tar(src, out, "-czf {out} ./Example.app"); },
        nullptr},
    {"contents_at_the_top",
        [](const fs::path& src, const fs::path& out) {
            // Here the archive's top folder is Contents itself, so Contents/MacOS/example is not
            // found under it.
            return packed_by_tar(src, out, "-C Example.app -czf {out} Contents");
        },
        k_no_executable},
    {"packed_from_inside_the_bundle",
        [](const fs::path& src, const fs::path& out) { return packed_by_tar(src, out, "-C Example.app -czf {out} ."); },
        k_no_executable},
    {"executable_under_another_name",
        [](const fs::path&, const fs::path&) {
            // MacOS then holds only "other", so the expected executable path is missing.
            return with_executable([](auto& e) { e[3].path = "Example.app/Contents/MacOS/other"; });
        },
        k_no_executable},
    {"executable_without_execute_permission",
        [](const fs::path&, const fs::path&) { return with_executable([](auto& e) { e[3].mode = 0644; }); },
        "the update archive's Contents/MacOS/example is not executable"},
    {"executable_is_a_symbolic_link",
        [](const fs::path&, const fs::path&) {
            // The link points at a regular file, yet the entry itself is a link and is refused.
            return with_executable([](auto& e) {
                e[3] = {"Example.app/Contents/MacOS/example", EntryKind::Symlink, "../Info.plist"};
            });
        },
        "the update archive's Contents/MacOS/example is not a regular file"},
    {"executable_is_a_folder",
        [](const fs::path&, const fs::path&) {
            return with_executable([](auto& e) {
                // The trailing slash makes this a directory entry; the file below it keeps the
                // folder from being empty.
                e[3] = {"Example.app/Contents/MacOS/example/", EntryKind::Dir, "", 0755};
                e.push_back({"Example.app/Contents/MacOS/example/x", EntryKind::File, "x", 0755});
            });
        },
        "the update archive's Contents/MacOS/example is not a regular file"},
};

// Combines the bundle fixture with one LayoutCase per instantiation.
class LayoutTest : public InstallTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, OnlyABundleWithItsExecutableIsInstalled)
{
    const LayoutCase& c = GetParam();
    // The source bundle is written inside scratch so tar runs on real folders.
    const fs::path source = tree.scratch / "source";
    write_bundle(source / "Example.app", "new");
    // Taken before the install; after a success the new bundle must have the same names as the old
    // one, after a refusal nothing may have moved.
    const std::vector<std::string> old_listing = listing(tree.apps);

    auto result = install(c.archive(source, tree.scratch / "update.tar.gz"));
    if (!c.refusal) {
        ASSERT_TRUE(result.ok()) << result.error_message();
        EXPECT_EQ(bundle_content(tree.bundle), "new");
        EXPECT_EQ(listing(tree.apps), old_listing) << "the new bundle is laid out otherwise than the old";
    } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error_message(), c.refusal);
        EXPECT_EQ(bundle_content(tree.bundle), "old");
        EXPECT_EQ(listing(tree.apps), old_listing);
        // A refused layout must be caught before the swap is attempted, not undone after it.
        EXPECT_EQ(ops.calls_of(Op::Exchange), 0) << "the swap was tried";
    }
    // Neither outcome may leave a working directory.
    EXPECT_TRUE(leftovers().empty());
}

// gtest accepts only letters, digits and underscores in these names, which is why every case name
// is written that way.
INSTANTIATE_TEST_SUITE_P(Archives, LayoutTest, ::testing::ValuesIn(k_layout_cases),
    [](const auto& info) { return std::string(info.param.name); });

// Archives whose Contents or Contents/MacOS is a symbolic link, packed by tar from real
// folders. Through the link, the executable may be the installed bundle's own (which the
// swap then takes away) or lie elsewhere in the new bundle (where the next update finds
// the bundle in the wrong place). Each is refused before the swap; the old program stays
// and runs. Nor does an entry below such a link write through it.
enum class WorkingBase { Temporary, Parent };

// One archive whose Contents or Contents/MacOS arrives as a symbolic link, packed from real
// folders.
struct LinkedFolderCase {
    const char* name;
    // Run in the folder that holds the new Example.app; packs $OUT. $INSTALLED is the
    // installed bundle.
    const char* pack;
    // Where the working directories go: the temporary folder, or the bundle's parent when no
    // temporary folder exists.
    WorkingBase base;
    // The exact message expected for the case.
    const char* refusal;
};

constexpr const char* k_contents_is_a_link = "the update archive's Contents is a symbolic link, not a folder";
constexpr const char* k_macos_is_a_link = "the update archive's Contents/MacOS is a symbolic link, not a folder";

// Each pack command edits the source copy of Example.app and then packs it into $OUT.
const LinkedFolderCase k_linked_folder_cases[] = {
    {"contents_links_to_the_installed_bundle",
        "rm -r Example.app/Contents && ln -s \"$INSTALLED/Contents\" Example.app/Contents"
        " && tar -czf \"$OUT\" Example.app",
        WorkingBase::Temporary, k_contents_is_a_link},
    {"macos_links_up_to_the_installed_bundle",
        "rm -r Example.app/Contents/MacOS && ln -s ../../Example.app/Contents/MacOS Example.app/Contents/MacOS"
        " && tar -czf \"$OUT\" Example.app",
        WorkingBase::Parent, k_macos_is_a_link},
    {"macos_links_into_resources",
        "mkdir Example.app/Contents/Resources && mv Example.app/Contents/MacOS Example.app/Contents/Resources/bin"
        " && ln -s Resources/bin Example.app/Contents/MacOS && tar -czf \"$OUT\" Example.app",
        WorkingBase::Temporary, k_macos_is_a_link},
    {"files_under_a_contents_link_to_the_installed_bundle",
        "mkdir linked && cp -a Example.app linked/ && rm -r linked/Example.app/Contents"
        " && ln -s \"$INSTALLED/Contents\" linked/Example.app/Contents && tar -cf both.tar -C linked Example.app"
        " && tar -rf both.tar Example.app/Contents/MacOS/example && gzip -c both.tar > \"$OUT\"",
        WorkingBase::Temporary,
        "the update archive's entry Example.app/Contents/MacOS/example lies under the symbolic link Contents"},
};

class LinkedFolderTest : public InstallTest, public ::testing::WithParamInterface<LinkedFolderCase> {};

TEST_P(LinkedFolderTest, IsRefusedAndTheOldProgramRuns)
{
    const LinkedFolderCase& c = GetParam();
    // An old executable that exits 42, so running it afterwards proves the old program is still
    // whole.
    const std::string old_program = "#!/bin/sh\nexit 42\n";
    const fs::path executable = tree.bundle / "Contents/MacOS/example";
    write_bundle(tree.bundle, old_program);
    // Kept so that the check below proves the old executable was not rewritten, even with the same
    // bytes.
    const auto old_time = fs::last_write_time(executable);
    const fs::path source = tree.scratch / "source";
    write_bundle(source / "Example.app", "new");
    const fs::path out = tree.scratch / "update.tar.gz";
    using platform::updater::shell_quote;
    // INSTALLED and OUT are set in the same shell that runs the pack command, which reads them as
    // $INSTALLED and $OUT.
    ASSERT_EQ(shell("cd " + shell_quote(source.string()) + " && INSTALLED=" + shell_quote(tree.bundle.string())
                  + " OUT=" + shell_quote(out.string()) + " && " + c.pack),
        0);
    const std::string bytes = read_file_if_present(out).value_or("");
    const std::vector<std::string> old_listing = listing(tree.apps);

    // Without a temporary folder, the working base is the bundle's parent.
    TestFs base_ops(c.base == WorkingBase::Parent ? tree.root / "no-tmp" : tree.tmp, tree.home, tree.scratch);
    // Uses base_ops, not the fixture's ops, so its working base and counts belong to this case
    // alone.
    auto result = install_update(std::vector<uint8_t>(bytes.begin(), bytes.end()),
        InstallRequest{tree.bundle, k_executable_name, accept_all, &base_ops});
    ASSERT_FALSE(result.ok()) << "an app that cannot start was installed";
    EXPECT_EQ(result.error_message(), c.refusal);
    EXPECT_EQ(read_file_if_present(executable), old_program);
    EXPECT_EQ(fs::last_write_time(executable), old_time);
    // run_and_wait gives the exit status, so 42 means the old script ran to its end.
    EXPECT_EQ(run_and_wait({executable.string()}), 42) << "the old program does not run";
    EXPECT_EQ(listing(tree.apps), old_listing);
    EXPECT_EQ(base_ops.calls_of(Op::Exchange), 0) << "the swap was tried";
    ASSERT_FALSE(base_ops.working_dirs.empty());
    // The first working directory shows which base the install chose: the bundle's parent when the
    // temporary folder is missing.
    EXPECT_EQ(base_ops.working_dirs.front().parent_path(), c.base == WorkingBase::Parent ? tree.apps : tree.tmp);
    // Whichever base was used, nothing may stay in the temporary folder.
    EXPECT_TRUE(listing(tree.tmp).empty());
}

INSTANTIATE_TEST_SUITE_P(Archives, LinkedFolderTest, ::testing::ValuesIn(k_linked_folder_cases),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallTest, UnknownExecutableNameEndsTheInstallBeforeTouchingTheDisk)
{
    // An empty executable name makes the install fail before any working directory is made.
    auto result =
        install_update(make_archive(bundle_entries("new")), InstallRequest{tree.bundle, "", accept_all, &ops});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(bundle_content(tree.bundle), "old");
    EXPECT_TRUE(ops.working_dirs.empty());
}

// A hostile archive: entries are built from the tree so absolute paths point into its outside
// folder, encode turns them into bytes, and message_part is a substring of the expected error.
struct HostileCase {
    const char* name;
    std::function<std::vector<TarEntry>(const BundleTree&)> entries;
    std::vector<uint8_t> (*encode)(const std::vector<TarEntry>&);
    // An empty message_part matches any message, since find("") returns 0.
    const char* message_part;
};

std::vector<uint8_t> gzip_tar(const std::vector<TarEntry>& e) { return make_archive(e); }
std::vector<uint8_t> plain_tar(const std::vector<TarEntry>& e) { return make_archive(e, Compression::None); }
// Cuts the compressed archive in half, so the stream ends early.
std::vector<uint8_t> truncated(const std::vector<TarEntry>& e)
{
    auto bytes = make_archive(e);
    bytes.resize(bytes.size() / 2);
    return bytes;
}
// A few bytes that make no valid archive.
std::vector<uint8_t> garbage(const std::vector<TarEntry>&) { return {0x1f, 0x8b, 0x08, 0, 'n', 'o', 't'}; }

// Appends the extra entries to a complete new bundle, so a refusal can only come from those
// entries.
std::vector<TarEntry> with_new_bundle(std::vector<TarEntry> extra)
{
    auto entries = bundle_entries("new");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

// Each case must be refused with an error containing its message_part.
const HostileCase k_hostile_cases[] = {
    {"parent_component", [](const BundleTree&) { return with_new_bundle({{"../x", EntryKind::File, "x"}}); },
        gzip_tar, "../x leads outside the extraction directory"},
    {"parent_component_inside",
        [](const BundleTree&) { return with_new_bundle({{"Example.app/../../../x", EntryKind::File, "x"}}); },
        gzip_tar, "leads outside the extraction directory"},
    {"absolute_path",
        [](const BundleTree& t) {
            // An absolute entry path aimed at a file in the outside folder.
            return with_new_bundle({{(t.outside / "abs").string(), EntryKind::File, "x"}});
        },
        gzip_tar, "has an absolute path"},
    {"file_under_link_to_root",
        [](const BundleTree& t) {
            // The second entry joins "Example.app/root" with an absolute path, so it leads through
            // the link to "/" into the outside folder.
            return with_new_bundle({{"Example.app/root", EntryKind::Symlink, "/"},
                {"Example.app/root" + (t.outside / "escaped").string(), EntryKind::File, "x"}});
        },
        gzip_tar, "lies under the symbolic link root"},
    {"file_under_link_to_outside_dir",
        [](const BundleTree& t) {
            return with_new_bundle({{"Example.app/Contents/out", EntryKind::Symlink, t.outside.string()},
                {"Example.app/Contents/out/escaped", EntryKind::File, "x"}});
        },
        gzip_tar, "lies under the symbolic link Contents/out"},
    {"dir_under_relative_link",
        [](const BundleTree&) {
            // A relative link that climbs out of the bundle, then a directory entry below it.
            return with_new_bundle({{"Example.app/up", EntryKind::Symlink, "../../../outside"},
                {"Example.app/up/sub/", EntryKind::Dir, ""}});
        },
        gzip_tar, "lies under the symbolic link up"},
    {"hard_link_to_absolute_file",
        [](const BundleTree& t) {
            return with_new_bundle({{"Example.app/h", EntryKind::Hardlink, (t.outside / "secret").string()}});
        },
        gzip_tar, "has an absolute path"},
    {"hard_link_with_parent_components",
        [](const BundleTree&) {
            return with_new_bundle({{"Example.app/h", EntryKind::Hardlink, "Example.app/../../../outside/secret"}});
        },
        gzip_tar, "leads outside the extraction directory"},
    {"hard_link_through_archive_link",
        [](const BundleTree& t) {
            return with_new_bundle({{"Example.app/out", EntryKind::Symlink, t.outside.string()},
                {"Example.app/h", EntryKind::Hardlink, "Example.app/out/secret"}});
        },
        gzip_tar, "lies under the symbolic link out"},
    {"hard_link_to_archive_symlink",
        [](const BundleTree& t) {
            // A hard link may point only at a file of the archive; a link entry whose target lies
            // outside does not qualify.
            return with_new_bundle({{"Example.app/s", EntryKind::Symlink, (t.outside / "secret").string()},
                {"Example.app/h", EntryKind::Hardlink, "Example.app/s"}});
        },
        gzip_tar, "which is not a file of the archive"},
    {"hard_link_to_file_not_in_archive",
        [](const BundleTree&) {
            // A hard link to an archive path that no entry creates.
            return with_new_bundle({{"Example.app/h", EntryKind::Hardlink, "Example.app/Contents/missing"}});
        },
        gzip_tar, "which is not a file of the archive"},
    {"fifo", [](const BundleTree&) { return with_new_bundle({{"Example.app/pipe", EntryKind::Fifo, ""}}); },
        gzip_tar, "is neither a file, a directory nor a link"},
    {"top_level_symlink",
        [](const BundleTree& t) { return std::vector<TarEntry>{{"Example.app", EntryKind::Symlink, t.outside.string()}}; },
        gzip_tar, "is not a directory"},
    {"empty_bundle", [](const BundleTree&) { return std::vector<TarEntry>{{"Example.app/", EntryKind::Dir, ""}}; },
        gzip_tar, "holds no application"},
    {"no_entries", [](const BundleTree&) { return std::vector<TarEntry>{}; }, gzip_tar, "holds no application"},
    {"not_gzip", [](const BundleTree&) { return bundle_entries("new"); }, plain_tar, "not gzip-compressed"},
    {"truncated", [](const BundleTree&) { return bundle_entries("new"); }, truncated, ""},
    {"garbage", [](const BundleTree&) { return bundle_entries("new"); }, garbage, ""},
};

// Combines the bundle fixture with one HostileCase per instantiation.
class HostileArchiveTest : public InstallTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchiveTest, IsRefusedAndWritesNothingOutside)
{
    const HostileCase& c = GetParam();
    // The whole tree under root is listed before the install, so any stray write anywhere shows
    // up.
    const auto before = listing(tree.root);
    auto result = install(c.encode(c.entries(tree)));
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error_message().find(c.message_part), std::string::npos) << result.error_message();
    EXPECT_EQ(bundle_content(tree.bundle), "old");
    EXPECT_EQ(listing(tree.root), before) << "something was written outside the extraction directory";
    // Its content and a single link prove the outside file was neither overwritten nor hard-linked
    // into the bundle.
    EXPECT_EQ(read_file_if_present(tree.outside / "secret"), "secret");
    EXPECT_EQ(fs::hard_link_count(tree.outside / "secret"), 1u);
    // Also checks the file system root, for paths that lead through a link to "/".
    EXPECT_FALSE(fs::exists(fs::symlink_status("/escaped")));
}

INSTANTIATE_TEST_SUITE_P(Archives, HostileArchiveTest, ::testing::ValuesIn(k_hostile_cases),
    [](const auto& info) { return std::string(info.param.name); });

// The fallback: a file system without the atomic exchange gets two renames.
TEST_F(InstallTest, FallsBackToRenamesWhenTheExchangeIsUnsupported)
{
    // Each fault is {operation, call number, errno}; here the first exchange fails with EINVAL.
    ops.faults = {{Op::Exchange, 1, EINVAL}};
    auto result = install_new();
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(bundle_content(tree.bundle), "new");
    // Two renames replace the one exchange: the old bundle out, then the new one in.
    EXPECT_EQ(ops.calls_of(Op::Rename), 2);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, FallbackPutsTheOldBundleBackWhenTheNewOneCannotMoveIn)
{
    // The fallback moves the old bundle out, the second rename fails, and the old bundle is put
    // back.
    ops.faults = {{Op::Exchange, 1, EXDEV}, {Op::Rename, 2, ENOSPC}};
    auto result = install_new();
    ASSERT_FALSE(result.ok());
    // The caller sees the error that stopped the install, ENOSPC (28), not anything from the
    // undoing.
    EXPECT_EQ(result.error_message(), "No space left on device (os error 28)");
    EXPECT_EQ(bundle_content(tree.bundle), "old");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, RecoveryMovesTheOldBundleToThePreviousVersionName)
{
    // With the exchange, the move in and the move back all failing, the old bundle can no longer
    // return to its location.
    ops.faults = {{Op::Exchange, 1, EIO}, {Op::Rename, 2, EIO}, {Op::Rename, 3, EIO}};
    auto result = install_new();
    ASSERT_FALSE(result.ok());
    const fs::path aside = tree.apps / "Example (previous version).app";
    // The message is k_previous_app_left_at followed by the path where the old bundle now lies.
    EXPECT_EQ(result.error_message(), std::string(k_previous_app_left_at) + aside.string());
    EXPECT_EQ(bundle_content(aside), "old");
    // The bundle location stays empty; the old bundle survives only under its previous-version
    // name.
    EXPECT_FALSE(fs::exists(tree.bundle));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, RecoveryUsesHomeWhenTheParentHoldsThatNameAlready)
{
    // Occupies the previous-version name in the parent first, so recovery has to use home.
    write_bundle(tree.apps / "Example (previous version).app", "older");
    ops.faults = {{Op::Exchange, 1, EIO}, {Op::Rename, 2, EIO}, {Op::Rename, 3, EIO}};
    auto result = install_new();
    ASSERT_FALSE(result.ok());
    const fs::path aside = tree.home / "Example (previous version).app";
    EXPECT_EQ(result.error_message(), std::string(k_previous_app_left_at) + aside.string());
    EXPECT_EQ(bundle_content(aside), "old");
    // The existing copy must not be replaced by the newer one.
    EXPECT_EQ(bundle_content(tree.apps / "Example (previous version).app"), "older") << "overwritten";
}

TEST_F(InstallTest, RecoveryKeepsTheBackupWhenNoMoveSucceeds)
{
    // Renames 4 and 5 are the moves to the parent and to home; both fail across devices.
    ops.faults = {{Op::Exchange, 1, EIO}, {Op::Rename, 2, EIO}, {Op::Rename, 3, EIO}, {Op::Rename, 4, EXDEV},
        {Op::Rename, 5, EXDEV}};
    auto result = install_new();
    ASSERT_FALSE(result.ok());
    ASSERT_TRUE(starts_with(result.error_message(), k_previous_app_left_at)) << result.error_message();
    // The path after the fixed prefix is where the old bundle stayed.
    const fs::path left = result.error_message().substr(k_previous_app_left_at.size());
    // The old bundle stays inside the backup directory under current_app.
    EXPECT_EQ(left.filename(), "current_app");
    EXPECT_EQ(bundle_content(left), "old");
    // Only the backup directory may survive, because it now holds the sole old copy.
    EXPECT_EQ(leftovers(), std::vector<fs::path>{left.parent_path()}) << "only the backup should stay";
}

// A replacement that stopped half-way (the administrator script killed after the new bundle
// moved in, say) leaves the old bundle in the backup although the bundle location is taken.
TEST_F(InstallTest, RecoveryNeverDeletesTheOldBundleWhileTheLocationIsTaken)
{
    // Stands in for an administrator script that dies part way through.
    struct HalfwayFs : TestFs {
        using TestFs::TestFs;
        Result<void> run_privileged(const std::string& script) override
        {
            // Cuts the script after its second newline and runs only that part, then reports the
            // script as killed.
            const std::string first_two_lines = script.substr(0, script.find('\n', script.find('\n') + 1));
            shell(first_two_lines);
            return Error("killed");
        }
    } halfway(tree.tmp, tree.home, tree.scratch);
    // EACCES on the exchange sends the install down the administrator path.
    halfway.faults = {{Op::Exchange, 1, EACCES}};
    auto result = install_update(
        make_archive(bundle_entries("new")), InstallRequest{tree.bundle, k_executable_name, accept_all, &halfway});
    ASSERT_FALSE(result.ok());
    const fs::path aside = tree.apps / "Example (previous version).app";
    EXPECT_EQ(result.error_message(), std::string(k_previous_app_left_at) + aside.string());
    EXPECT_EQ(bundle_content(aside), "old");
    // The partial script has already moved the new bundle into the location.
    EXPECT_EQ(bundle_content(tree.bundle), "new");
}

TEST_F(InstallTest, RefusedPermissionRunsTheReplacementAsAdministrator)
{
    // A refused permission on the exchange leads to one administrator script instead of a failure.
    ops.faults = {{Op::Exchange, 1, EACCES}};
    auto result = install_new();
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(bundle_content(tree.bundle), "new");
    ASSERT_EQ(ops.scripts.size(), 1u);
    EXPECT_TRUE(leftovers().empty());
    // The touch still reaches the bundle after a privileged replacement.
    EXPECT_EQ(ops.touched, std::vector<fs::path>{tree.bundle});
}

TEST_F(InstallTest, RefusedPermissionInTheFallbackAlsoAsksTheAdministrator)
{
    // Exchange fails across devices, then the first fallback rename is refused, which also leads
    // to the administrator.
    ops.faults = {{Op::Exchange, 1, EXDEV}, {Op::Rename, 1, EPERM}};
    auto result = install_new();
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(bundle_content(tree.bundle), "new");
    EXPECT_EQ(ops.scripts.size(), 1u);
}

TEST_F(InstallTest, CancelledAdministratorPromptKeepsTheOldBundle)
{
    ops.faults = {{Op::Exchange, 1, EACCES}};
    ops.privileges = Privileges::Refused;
    auto result = install_new();
    ASSERT_FALSE(result.ok());
    // The fixed text, then ": ", then the cause.
    EXPECT_EQ(result.error_message(), std::string(k_privileged_replace_failed) + ": administrator rights were refused");
    EXPECT_EQ(bundle_content(tree.bundle), "old");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, AdministratorScriptHandlesHostilePathNames)
{
    // A folder name with a quote, double quotes, a command substitution, backticks and a
    // backslash; the bundle name has a space.
    const fs::path dir = tree.root / "it's \"a\" $(touch pwned) `x` \\ dir";
    const fs::path bundle = dir / "Example App.app";
    write_bundle(bundle, "old");
    ops.faults = {{Op::Exchange, 1, EACCES}};
    auto result = install_update(
        make_archive(bundle_entries("new")), InstallRequest{bundle, k_executable_name, accept_all, &ops});
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(bundle_content(bundle), "new");
    // A "pwned" file in the current folder or in root would mean the script let part of a path run
    // as a command.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(tree.root / "pwned"));
}

// The real privilege prompt, with a stand-in pkexec on PATH that either runs the command
// (the administrator agreed) or exits 126 (the user dismissed the prompt).
class RealPrivilegeTest : public InstallTest {
protected:
    // Saves the three variables first, so TearDown can put back each one or unset it if it was
    // absent.
    void SetUp() override
    {
        for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY"}) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        m_bin = tree.root / "bin";
        fs::create_directories(m_bin);
        setenv("PATH", (m_bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
        // Only DISPLAY is left as the sign of a graphical session, so each case controls the
        // session through DISPLAY alone.
        unsetenv("WAYLAND_DISPLAY");
        setenv("DISPLAY", ":99", 1);
    }
    void TearDown() override
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void stand_in_pkexec(const std::string& body)
    {
        write_file(m_bin / "pkexec", "#!/bin/sh\necho \"$@\" > " + (tree.scratch / "pkexec-args").string() + "\n" + body,
            fs::perms(0755));
    }

    // Real operations but for the exchange, which the bundle's folder refuses.
    struct RefusingFs : platform::updater::FsOps {
        // The temporary folder the install is given for its working directories.
        fs::path tmp;
        fs::path temp_directory() override { return tmp; }
        // Refusing both the exchange and the rename leaves the administrator script as the only
        // way to replace the bundle.
        std::error_code exchange(const fs::path&, const fs::path&) override
        {
            return std::make_error_code(std::errc::permission_denied);
        }
        std::error_code rename(const fs::path&, const fs::path&, RenameMode) override
        {
            return std::make_error_code(std::errc::permission_denied);
        }
    };

    // Runs an install whose replacement must go through the real prompt code.
    Result<void> install_with_real_prompt()
    {
        RefusingFs refusing;
        refusing.tmp = tree.tmp;
        return install_update(make_archive(bundle_entries("new")),
            InstallRequest{tree.bundle, k_executable_name, accept_all, &refusing});
    }

    fs::path m_bin;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(RealPrivilegeTest, AgreedPromptRunsTheScriptThroughPkexec)
{
    stand_in_pkexec("exec \"$@\"\n");
    auto result = install_with_real_prompt();
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(bundle_content(tree.bundle), "new");
    EXPECT_TRUE(starts_with(read_file_if_present(tree.scratch / "pkexec-args").value_or(""), "/bin/sh -c mv -f -T -- "));
    // The working directories are gone even after a privileged replacement.
    EXPECT_TRUE(listing(tree.tmp).empty());
}

// The prompt starts clean whatever the installing thread holds: the install runs
// while the shell quits, where the libraries ignore SIGPIPE for the whole process
// and a thread may block signals. A pkexec that inherited either would not end on
// Ctrl+C or when the session ends.
TEST_F(RealPrivilegeTest, PkexecStartsWithNoSignalBlockedOrIgnored)
{
    stand_in_pkexec("cat /proc/$$/status > " + (tree.scratch / "pkexec-status").string() + "\nexec \"$@\"\n");
    sigset_t quit_signals, before;
    sigemptyset(&quit_signals);
    sigaddset(&quit_signals, SIGTERM);
    sigaddset(&quit_signals, SIGINT);
    // The test thread blocks SIGTERM and SIGINT and the process ignores SIGPIPE and SIGHUP, the
    // state a shutting-down host may be in.
    pthread_sigmask(SIG_BLOCK, &quit_signals, &before);
    auto pipe_before = std::signal(SIGPIPE, SIG_IGN);
    auto hangup_before = std::signal(SIGHUP, SIG_IGN);
    auto result = install_with_real_prompt();
    // Everything is restored in reverse order before any assertion, so a failing check cannot
    // leave the test process with signals blocked or ignored.
    std::signal(SIGHUP, hangup_before);
    std::signal(SIGPIPE, pipe_before);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    ASSERT_TRUE(result.ok()) << result.error_message();
    const auto state = parse_signal_state(read_file_if_present(tree.scratch / "pkexec-status").value_or(""));
    ASSERT_TRUE(state) << "the stand-in pkexec did not run";
    // description() is printed when the state is not clean.
    EXPECT_TRUE(state->clean()) << state->description();
}

// Every way the prompt can fail says why after the fixed text, and keeps the old bundle.
TEST_F(RealPrivilegeTest, AFailedPromptSaysWhy)
{
    // Graphical sets DISPLAY, None unsets it.
    enum class Session { Graphical, None };
    struct Case {
        const char* name;
        const char* pkexec; // the stand-in's body; null: no pkexec on PATH
        Session session;
        // The text expected after the fixed prefix and ": ".
        const char* cause;
    };
    // pkexec exit statuses 126 and 127 have their own causes; any other status is reported as the
    // script's status.
    const Case cases[] = {
        {"dismissed", "exit 126\n", Session::Graphical, "the password prompt was dismissed"},
        {"not authorized", "exit 127\n", Session::Graphical,
            "pkexec refused: not authorized, or no password prompt could be shown (status 127)"},
        {"script failed", "exit 1\n", Session::Graphical, "the replacement script failed with status 1"},
        {"no graphical session", "exec \"$@\"\n", Session::None,
            "there is no graphical session to ask for the administrator's password"},
        {"no pkexec", nullptr, Session::Graphical, "pkexec is not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the old bundle again.
        tree.reset();
        fs::remove(m_bin / "pkexec");
        if (c.pkexec)
            stand_in_pkexec(c.pkexec);
        else
            setenv("PATH", m_bin.c_str(), 1); // this machine's own pkexec, if any, is out of reach too
        // With DISPLAY unset and WAYLAND_DISPLAY removed in SetUp, no graphical session is
        // visible.
        c.session == Session::Graphical ? setenv("DISPLAY", ":99", 1) : unsetenv("DISPLAY");

        auto result = install_with_real_prompt();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error_message(), std::string(k_privileged_replace_failed) + ": " + c.cause);
        EXPECT_EQ(fs::exists(tree.scratch / "pkexec-args"), c.pkexec && c.session == Session::Graphical)
            << "pkexec ran without a session to ask in, or did not run";
        EXPECT_EQ(bundle_content(tree.bundle), "old");
        // No working directory stays after a failed prompt either.
        EXPECT_TRUE(listing(tree.tmp).empty());
    }
}

// --- Failures at every step -------------------------------------------------------------

// Where the old (or new) bundle is after an install, and whether anything is amiss.
struct Judgement {
    // Set when no intact copy of the bundle is at the place the outcome points to.
    bool lost = false;
    // Holds only the first problem found.
    std::string problem;
};

// Checks one install's outcome in three ways: on success the new bundle must be in place; on a
// previous-version message the old bundle must be at the named path; on any other failure the old
// bundle must still be at the bundle location.
Judgement judge(const Result<void>& result, const BundleTree& tree, const TestFs& ops)
{
    Judgement j;
    // Any complaint can set lost, none can clear it, and only the first message is kept.
    auto complain = [&](std::string problem, bool lost = false) {
        j.lost = j.lost || lost;
        if (j.problem.empty())
            j.problem = std::move(problem);
    };
    std::optional<fs::path> kept_dir;
    if (result.ok()) {
        // Lost here means the location holds neither bundle; the old one still there is a wrong
        // report but not a loss.
        if (bundle_content(tree.bundle) != "new")
            complain("reported success without the new bundle in place", bundle_content(tree.bundle) != "old");
    } else if (starts_with(result.error_message(), k_previous_app_left_at)) {
        const fs::path left = result.error_message().substr(k_previous_app_left_at.size());
        // Lost only when the named path lacks the old bundle and the bundle location is empty too.
        if (bundle_content(left) != "old")
            complain("the old bundle is not where the message says", !bundle_content(tree.bundle));
        // A path ending in current_app lies inside the backup directory, which then rightly
        // survives.
        if (left.filename() == "current_app")
            kept_dir = left.parent_path();
    } else if (bundle_content(tree.bundle) != "old") {
        // Lost only when the bundle location is empty.
        complain("failed without the old bundle at the bundle location", !bundle_content(tree.bundle));
    }
    // Once a removal fault has fired, leftover working directories are the expected result of that
    // fault and are not blamed.
    const bool removal_failed = std::any_of(ops.faults.begin(), ops.faults.end(), [&](const Fault& f) {
        return f.op == Op::RemoveAll && f.call <= ops.calls_of(Op::RemoveAll);
    });
    for (const auto& dir : ops.working_dirs) {
        // Compares each path with an optional path; an empty kept_dir matches no directory.
        if (fs::exists(fs::symlink_status(dir)) && dir != kept_dir && !removal_failed)
            complain("working directory left behind: " + dir.string());
    }
    return j;
}

// Gives "name#call=message; " for each fault, for the failure output.
std::string describe(const std::vector<Fault>& faults)
{
    std::string text;
    for (const auto& f : faults)
        text += std::string(op_name(f.op)) + "#" + std::to_string(f.call) + "=" + std::strerror(f.error) + "; ";
    return text;
}

struct SweepTotals {
    // Installs run.
    int installs = 0;
    // Faults that actually fired, summed from each run's TestFs.
    int injected = 0;
    // Runs that judge reported as lost.
    int lost = 0;
};

// Runs many installs in one test; each run rebuilds the tree and a fresh TestFs.
class FaultSweep : public InstallTest {
protected:
    // Runs one install with the given faults; judges it; answers the fault counts.
    const TestFs& run(const std::vector<Fault>& faults, SweepTotals& totals)
    {
        // Each run starts from a clean tree, so earlier runs leave no trace.
        tree.reset();
        if (leftovers == Leftovers::Planted)
            plant_leftovers();
        // A new TestFs per run, so call counts and the trace start at zero.
        m_ops = std::make_unique<TestFs>(tree.tmp, tree.home, tree.scratch);
        m_ops->faults = faults;
        // The sweep judges the install's decisions; writing the whole file system through
        // to the disk a thousand times over would add minutes and nothing else.
        m_ops->sync_to_disk = false;
        auto result =
            install_update(m_archive, InstallRequest{tree.bundle, k_executable_name, accept_all, m_ops.get()});
        // A problem is reported through EXPECT so the sweep goes on and reports every failing
        // combination.
        const Judgement j = judge(result, tree, *m_ops);
        ++totals.installs;
        totals.injected += m_ops->injected;
        totals.lost += j.lost ? 1 : 0;
        EXPECT_TRUE(j.problem.empty()) << j.problem << " after " << describe(faults) << " -> "
                                       << (result.ok() ? "success" : result.error_message());
        // The reference stays valid only until the next call to run, which replaces m_ops.
        return *m_ops;
    }

    // What killed installs leave: each kind of working directory, in both working bases,
    // so that the faults reach the clearing of them too.
    enum class Leftovers { None, Planted } leftovers = Leftovers::None;
    // One extraction directory in the temporary folder, one backup holding current_app in the
    // parent, and one more of each kind under hard-coded names in the other base.
    void plant_leftovers()
    {
        using platform::updater::working_dir_prefix;
        using platform::updater::WorkingDir;
        write_bundle(tree.tmp / (working_dir_prefix(WorkingDir::Extraction, tree.bundle) + "Aaaaa1"), "half");
        const std::string backup = working_dir_prefix(WorkingDir::Backup, tree.bundle) + "Bbbbb2";
        write_bundle(tree.apps / backup / "current_app", "older");
        write_bundle(tree.apps / ".quillmoor-update-Ccccc3", "displaced");
        fs::create_directory(tree.tmp / ".quillmoor-backup-Ddddd4");
    }

    // Built once and reused by every run of the sweep.
    std::vector<uint8_t> m_archive = make_archive(bundle_entries("new"));
    std::unique_ptr<TestFs> m_ops;
};

// Every operation x every error x every call the install reaches, on top of paths that
// lead to the fallback, the administrator script and the recovery moves.
TEST_F(FaultSweep, EveryFaultAtEveryStepKeepsABundle)
{
    // Each road is a set of faults that leads the install to one path: none, the fallback, the
    // administrator, fallback then administrator, fallback then recovery, and failing script moves
    // then recovery.
    const std::vector<std::vector<Fault>> roads = {
        {},
        {{Op::Exchange, 1, EINVAL}},
        {{Op::Exchange, 1, EACCES}},
        {{Op::Exchange, 1, EINVAL}, {Op::Rename, 1, EACCES}},
        {{Op::Exchange, 1, EINVAL}, {Op::Rename, 2, EIO}, {Op::Rename, 3, EIO}},
        {{Op::Exchange, 1, EACCES}, {Op::ScriptMove, 2, EIO}, {Op::ScriptMove, 3, EIO}},
    };
    // Cross-device, refused permission, full disk and I/O failure.
    const int errors[] = {EXDEV, EACCES, ENOSPC, EIO};
    leftovers = Leftovers::Planted;
    SweepTotals totals;
    for (const auto& road : roads) {
        for (Op op : k_all_ops) {
            for (int error : errors) {
                // Counts calls upward until the install stops reaching the faulted call; the run
                // that shows this is still judged and counted.
                for (int call = 1;; ++call) {
                    std::vector<Fault> faults = {{op, call, error}};
                    // The swept fault goes before the road's own faults.
                    faults.insert(faults.end(), road.begin(), road.end());
                    const TestFs& ran = run(faults, totals);
                    // Stops once the run made fewer calls of op than call, so the fault never
                    // fired.
                    if (ran.calls_of(op) < call)
                        break; // the install no longer reaches this call
                }
            }
        }
    }
    std::cout << "fault sweep: " << totals.installs << " installs, " << totals.injected << " faults injected, "
              << totals.lost << " bundles lost" << std::endl;
    // Adds the totals to gtest's XML report.
    RecordProperty("faults_injected", totals.injected);
    RecordProperty("bundles_lost", totals.lost);
    EXPECT_EQ(totals.lost, 0);
}

// Every combination of failures in the replacement itself (exchange, renames, the
// administrator step and its moves), each either a refused permission or another error.
TEST_F(FaultSweep, EveryCombinationOfReplacementFaultsKeepsABundle)
{
    // The operations of the replacement itself; faults elsewhere are left to the previous sweep.
    const std::set<Op> replacement_ops = {Op::Exchange, Op::Rename, Op::Privileged, Op::ScriptMove};
    SweepTotals totals;
    // Runs with the given faults, then tries one more fault at each reached call after from, with
    // each of two errors.
    std::function<void(std::vector<Fault>, size_t)> explore = [&](std::vector<Fault> faults, size_t from) {
        const TestFs& ran = run(faults, totals);
        // The reached calls in the order made: a fault changes only what comes after it, so
        // adding faults only after `from` visits every combination once.
        std::vector<std::pair<Op, int>> reached;
        // trace lists every call as an operation and its call number, in order.
        for (const auto& call : ran.trace) {
            if (replacement_ops.count(call.first))
                reached.push_back(call);
        }
        // Example: if a run reaches Exchange#1 and Privileged#1, it branches to {Exchange#1} and
        // {Privileged#1}, each with EACCES and EIO, and the first branch may go on only at calls
        // after Exchange#1.
        for (size_t i = from; i < reached.size(); ++i) {
            for (int error : {EACCES, EIO}) {
                auto next = faults;
                next.push_back({reached[i].first, reached[i].second, error});
                explore(next, i + 1);
            }
        }
    };
    // Starts from the install with no faults.
    explore({}, 0);
    std::cout << "replacement fault combinations: " << totals.installs << " installs, " << totals.injected
              << " faults injected, " << totals.lost << " bundles lost" << std::endl;
    EXPECT_EQ(totals.lost, 0);
}

// Checks the names given to the old bundle when it is moved aside.
TEST(PreviousVersionName, FollowsTheBundleName)
{
    // A trailing slash is ignored, and " (previous version)" goes before the last extension, or at
    // the end when there is none; a leading dot is not taken as an extension.
    const std::pair<const char*, const char*> cases[] = {
        {"/Applications/Example.app", "Example (previous version).app"},
        {"/Applications/Example.app/", "Example (previous version).app"},
        {"/opt/Example", "Example (previous version)"},
        {"/opt/my.tool.app", "my.tool (previous version).app"},
        {"/opt/.hidden", ".hidden (previous version)"},
    };
    for (const auto& [bundle, expected] : cases)
        EXPECT_EQ(previous_version_name(bundle), expected) << bundle;
}

} // namespace
} // namespace qm::test

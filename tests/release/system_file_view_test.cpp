// A system file shown or hidden in the test's own mount namespace, on a stand-in for
// /etc with what such a folder holds: files, a folder, a symbolic link, a named pipe,
// a file mounted over another (as a container's /etc/hosts is) and a folder with a
// file system of its own. The file's entry is the one shown or none, whether or not
// the folder has it; every other entry stays the very same file, with what is mounted
// below it; the folder itself is not written to, and taking the view away leaves it
// as it was. Runs in private network and mount namespaces (it needs root).

#include "release_world.h"
#include "system_file_view.h"

#include "support/minisign_tool.h"
#include "support/namespaces.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// What an entry is, as lstat and readlink see it: the same file has the same device
// and inode, whatever path leads to it; a symbolic link, the same text.
struct Entry {
    unsigned type = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::string link;

    bool operator==(const Entry&) const = default;
};

using Listing = std::map<std::string, Entry>;

void PrintTo(const Entry& entry, std::ostream* out)
{
    *out << "type " << std::oct << entry.type << std::dec << " dev " << entry.device << " ino " << entry.inode
         << (entry.link.empty() ? "" : " -> " + entry.link);
}

Listing listing(const fs::path& folder)
{
    Listing result;
    for (const auto& item : fs::directory_iterator(folder)) {
        struct stat status {};
        lstat(item.path().c_str(), &status);
        Entry entry {unsigned(status.st_mode & S_IFMT), status.st_dev, status.st_ino, {}};
        // A link is its text: the view has a copy of it.
        if (S_ISLNK(status.st_mode))
            entry = {unsigned(S_IFLNK), 0, 0, fs::read_symlink(item.path())};
        result[item.path().filename()] = entry;
    }
    return result;
}

Listing without(Listing listing, const std::string& name)
{
    listing.erase(name);
    return listing;
}

class SystemFileView : public ::testing::Test {
protected:
    void SetUp() override
    {
        QM_SKIP_WITHOUT_NAMESPACES(enter_private_namespaces());
        etc = temp.path() / "etc";
        fs::create_directories(etc / "ssl" / "certs");
        write_file(etc / "ssl" / "certs" / "bundle.crt", "system certificates\n");
        write_file(etc / "hostname", "machine\n");
        fs::create_symlink("../proc/self/mounts", etc / "mtab");
        ASSERT_EQ(mkfifo((etc / "initctl").c_str(), 0600), 0);
        write_file(etc / "resolv.conf", "the root's own\n");
        write_file(temp.path() / "container-resolv.conf", "the container's\n");
        mount_over(temp.path() / "container-resolv.conf", etc / "resolv.conf", "none", MS_BIND);
        fs::create_directories(etc / "mounted");
        mount_over("tmpfs", etc / "mounted", "tmpfs", 0);
        write_file(etc / "mounted" / "inside", "on a file system of its own\n");
        // The folder itself, as no view covers it.
        fs::create_directories(temp.path() / "underneath");
        mount_over(etc, temp.path() / "underneath", "none", MS_BIND);
        write_file(temp.path() / "shown", "127.0.0.1 localhost app.example\n");
        fs::permissions(etc, fs::perms(0751));
    }

    void TearDown() override
    {
        // Whatever views a failed check left, then the stand-in's own mounts.
        for (const fs::path& folder : {etc / "ssl" / "certs", etc})
            while (umount2(folder.c_str(), MNT_DETACH) == 0) {
            }
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }

    void mount_over(const fs::path& source, const fs::path& target, const char* type, unsigned long flags)
    {
        ASSERT_EQ(mount(source.c_str(), target.c_str(), type, flags, nullptr), 0) << target << ": " << strerror(errno);
        mounts.push_back(target);
    }

    TempDir temp;
    fs::path etc;
    std::vector<fs::path> mounts;
};

TEST_F(SystemFileView, ShowsOrHidesTheFileWhetherOrNotTheFolderHasIt)
{
    enum class View { Show, Hide };
    struct Case {
        const char* name;
        const char* file;
        View view;
    };
    const Case cases[] = {
        {"shown where there is none", "hosts", View::Show},
        {"shown over the folder's own", "hostname", View::Show},
        {"shown over one mounted over the folder's own", "resolv.conf", View::Show},
        {"hidden where there is one", "hostname", View::Hide},
        {"hidden where there is none", "hosts", View::Hide},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const fs::path path = etc / each.file;
        const Listing before = listing(etc);
        const Listing underneath = listing(temp.path() / "underneath");
        struct stat folder_before {};
        stat(etc.c_str(), &folder_before);

        const std::string problem = each.view == View::Show ? show_file(path, temp.path() / "shown") : hide_file(path);
        ASSERT_EQ(problem, "");
        if (each.view == View::Show)
            EXPECT_EQ(read_file(path), read_file(temp.path() / "shown"));
        else
            EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        EXPECT_EQ(without(listing(etc), each.file), without(before, each.file)) << "the rest of the folder changed";
        EXPECT_EQ(read_file(etc / "mounted" / "inside"), "on a file system of its own\n");
        EXPECT_EQ(read_file(etc / "ssl" / "certs" / "bundle.crt"), "system certificates\n");
        struct stat folder_shown {};
        stat(etc.c_str(), &folder_shown);
        EXPECT_EQ(folder_shown.st_mode, folder_before.st_mode);
        EXPECT_EQ(std::tie(folder_shown.st_uid, folder_shown.st_gid), std::tie(folder_before.st_uid, folder_before.st_gid));
        EXPECT_EQ(listing(temp.path() / "underneath"), underneath) << "the folder itself was written to";

        take_view_away(path);
        EXPECT_EQ(listing(etc), before) << "the view was not taken away whole";
    }
}

// The release tests show the certificate bundle first, then the hosts file, and take
// them away in the reverse order.
TEST_F(SystemFileView, ViewsStackAndGoInTheReverseOrder)
{
    const Listing before = listing(etc);
    const fs::path bundle = etc / "ssl" / "certs" / "bundle.crt";
    write_file(temp.path() / "bundle.crt", "system certificates\ntest certificate\n");
    ASSERT_EQ(show_file(bundle, temp.path() / "bundle.crt"), "");
    ASSERT_EQ(show_file(etc / "hosts", temp.path() / "shown"), "");
    EXPECT_EQ(read_file(bundle), "system certificates\ntest certificate\n") << "the inner view is hidden by the outer";
    EXPECT_TRUE(fs::exists(etc / "hosts"));

    take_view_away(etc / "hosts");
    EXPECT_EQ(read_file(bundle), "system certificates\ntest certificate\n");
    take_view_away(bundle);
    EXPECT_EQ(read_file(bundle), "system certificates\n");
    EXPECT_EQ(listing(etc), before);
}

// A view that cannot be made leaves nothing mounted.
TEST_F(SystemFileView, AFailedViewLeavesTheFolderAsItWas)
{
    const Listing before = listing(etc);
    EXPECT_NE(show_file(etc / "hosts", temp.path() / "no-such-file"), "");
    EXPECT_EQ(listing(etc), before);
    EXPECT_NE(hide_file(temp.path() / "no-such-folder" / "hosts"), "");
}

} // namespace
} // namespace qm::test

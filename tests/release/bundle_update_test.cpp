// The shell program, laid out as a bundle, updating itself end to end: started with
// ORQ_UPDATE_FEED on a local feed that offers the next version (made by the release
// script from the next build), it downloads and verifies that version, installs it
// when it quits, and the next start is the new program.
//
// The test runs in private network and mount namespaces (it needs root): loopback is
// the only network, so the pages of the shipped configuration, which name the real
// hosts, reach nothing; the feed's self-signed certificate is added to the system's
// certificate bundle as seen inside the namespace only. Releases the install must refuse
// (one that does not fit the disk, one packed without the bundle's folder, ones whose
// Contents or Contents/MacOS is a symbolic link) leave the old program in place, and it
// starts. Working folders that earlier installs left behind are gone after an install.

#include "platform/updater/working_dirs.h"
#include "bus_probe.h"
#include "release_world.h"
#include "support/https_server.h"
#include "support/minisign_tool.h"
#include "support/namespaces.h"
#include "support/temp_dir.h"
#include "support/x_desktop.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path k_old_bundle = QM_OLD_BUNDLE;
const fs::path k_new_bundle = QM_NEW_BUNDLE;
const std::string k_old_version = QM_OLD_VERSION;
const std::string k_new_version = QM_NEW_VERSION;

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

class BundleUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Once per program: every test's children share the namespaces.
        QM_SKIP_WITHOUT_NAMESPACES(enter_private_namespaces());
        server = std::make_unique<HttpsServer>();
        auto problem = trust_certificate(server->certificate_pem(), temp.path());
        ASSERT_EQ(problem, "");
        certificate_mounted = true;
        x_server = std::make_unique<XServer>();
        ASSERT_FALSE(x_server->display().empty()) << "Xvfb did not start";

        bundle = temp.path() / "Applications" / k_old_bundle.filename();
        fs::create_directories(bundle.parent_path());
        fs::copy(k_old_bundle, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        make_shell_folders(temp.path());
        publish_next_release();
    }

    void TearDown() override
    {
        // The next test trusts its own server; this bundle goes with the folder.
        if (certificate_mounted)
            forget_trusted_certificate();
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }

    // The release script on the next build (or on `folder`, a part of it), its files served
    // by the feed server.
    void publish_next_release(const fs::path& folder = k_new_bundle)
    {
        auto release = make_release(folder, k_new_version, QM_RELEASE_KEY, server->url("/releases/"),
                                    temp.path() / "release");
        ASSERT_TRUE(release) << "make-release.sh failed";
        // The feed's path carries the version of the program asking, so the server
        // sees which build runs.
        for (const auto& version : {k_old_version, k_new_version})
            server->route("/feed/" + version + "/latest.json", {.status = 200, .body = release->manifest});
        archive = release->archive;
        serve_archive(read_file(archive));
    }

    void serve_archive(std::string bytes)
    {
        server->route("/releases/" + archive.filename().string(), {.status = 200, .body = std::move(bytes)});
    }

    Environment environment() const
    {
        return shell_environment(temp.path(), x_server->display(), server->url("/feed/{{current_version}}/latest.json"));
    }

    bool feed_asked_by(const std::string& version) const
    {
        for (const auto& request : server->requests())
            if (request.target == "/feed/" + version + "/latest.json")
                return true;
        return false;
    }

    // The old bundle again, alone on a tmpfs mounted over the applications folder with
    // `free_bytes` to spare; the temporary folder stays elsewhere, so the install works in
    // the applications folder.
    void move_bundle_to_small_volume(uint64_t free_bytes)
    {
        const fs::path apps = bundle.parent_path();
        ASSERT_EQ(mount("tmpfs", apps.c_str(), "tmpfs", 0, "size=1g"), 0) << system_error("mount -t tmpfs");
        mounts.push_back(apps);
        fs::copy(k_old_bundle, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        struct statvfs used {};
        ASSERT_EQ(statvfs(apps.c_str(), &used), 0);
        const uint64_t size = uint64_t(used.f_blocks - used.f_bfree) * used.f_frsize + free_bytes;
        ASSERT_EQ(mount("tmpfs", apps.c_str(), "tmpfs", MS_REMOUNT, ("size=" + std::to_string(size)).c_str()), 0)
            << system_error("shrinking the tmpfs");
    }

    // Runs the old program until it has downloaded the next version, quits it, and answers
    // what it wrote on standard error.
    std::vector<std::string> download_and_quit()
    {
        ShellProcess shell(executable_of(bundle), environment());
        bool downloaded = shell.wait_for_line("orq-update: " + k_new_version + " downloaded, installs on quit", 120s);
        EXPECT_TRUE(downloaded) << "standard error:\n" << joined(shell.lines());
        EXPECT_EQ(shell.terminate(120s), std::optional<int>(0));
        return shell.lines();
    }

    // The bundle's folder holds the bundle alone, and the temporary folder is empty.
    void expect_nothing_left_behind()
    {
        std::vector<std::string> applications;
        for (const auto& entry : fs::directory_iterator(bundle.parent_path()))
            applications.push_back(entry.path().filename().string());
        EXPECT_EQ(applications, std::vector<std::string>{bundle.filename().string()});
        EXPECT_TRUE(fs::is_empty(temp.path() / "tmp"));
    }

    // Waits until the feed was asked by a program of `version`.
    bool wait_for_feed_asked_by(const std::string& version)
    {
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!feed_asked_by(version) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        return feed_asked_by(version);
    }

    // After a refused install: the old program is still in place, nothing is left behind,
    // and it starts: it asks the feed as the old version, downloads the update once more
    // and, refusing it once more, quits cleanly.
    void expect_old_program_starts(const std::string& old_program)
    {
        EXPECT_TRUE(read_file(executable_of(bundle)) == old_program) << "the installed program changed";
        expect_nothing_left_behind();
        server->clear_requests();
        auto lines = download_and_quit();
        EXPECT_TRUE(feed_asked_by(k_old_version)) << joined(lines);
        EXPECT_TRUE(says(lines, "orq-update: install failed: ")) << joined(lines);
        EXPECT_TRUE(read_file(executable_of(bundle)) == old_program) << "the installed program changed";
    }

    fs::path pkexec_prompted() const { return temp.path() / "pkexec-prompted"; }
    fs::path pkexec_answered() const { return temp.path() / "pkexec-answered"; }

    // The program's environment with the session bus `bus`, and a stand-in pkexec
    // that waits, as the administrator's password prompt does, until end_the_quit()
    // (no longer than the shell that runs it).
    Environment with_waiting_pkexec(const SessionBus& bus)
    {
        const fs::path bin = temp.path() / "bin";
        fs::create_directories(bin);
        write_file(bin / "pkexec", "#!/bin/sh\ntouch '" + pkexec_prompted().string() + "'\nwhile [ ! -e '" +
                                       pkexec_answered().string() + "' ] && kill -0 $PPID; do sleep 0.02; done\nexit 126\n");
        fs::permissions(bin / "pkexec", fs::perms(0755));
        Environment with_bus = environment();
        with_bus["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        with_bus["PATH"] = bin.string() + ":" + with_bus["PATH"];
        return with_bus;
    }

    // The old program, quit once it has downloaded the next version and held in that
    // quit's install at exit (the applications folder must be immutable, so that the
    // install takes the privileged step); null when it does not get there.
    std::unique_ptr<ShellProcess> start_a_held_quit(const Environment& with_pkexec)
    {
        fs::remove(pkexec_prompted());
        fs::remove(pkexec_answered());
        auto shell = std::make_unique<ShellProcess>(executable_of(bundle), with_pkexec);
        bool downloaded = shell->wait_for_line("orq-update: " + k_new_version + " downloaded, installs on quit", 120s);
        EXPECT_TRUE(downloaded) << joined(shell->lines());
        if (!downloaded)
            return nullptr;
        kill(shell->pid(), SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(pkexec_prompted()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(fs::exists(pkexec_prompted())) << "the quit never asked for the password\n"
                                                   << joined(shell->lines());
        return fs::exists(pkexec_prompted()) ? std::move(shell) : nullptr;
    }

    void end_the_quit() { write_file(pkexec_answered(), ""); }

    TempDir temp;
    // What the program starts (the stand-in pkexec among them), ended when the test
    // ends, however it ends.
    StartedProcesses started {started_processes_entry(temp.path())};
    std::unique_ptr<HttpsServer> server;
    std::unique_ptr<XServer> x_server;
    fs::path bundle;
    bool certificate_mounted = false;
    std::vector<fs::path> mounts; // unmounted when the test ends, last first
    fs::path archive; // the release as made; the server may be told to serve other bytes
};

TEST_F(BundleUpdateTest, DownloadsInstallsOnQuitAndStartsTheNewVersion)
{
    const fs::path program = executable_of(bundle);
    const std::string new_program = read_file(executable_of(k_new_bundle));
    const auto before_install = fs::file_time_type::clock::now();
    // What installs killed part-way left, of this bundle and of a build that did not tag
    // its folders' names, in the temporary folder and beside the bundle.
    using platform::updater::working_dir_prefix;
    using platform::updater::WorkingDir;
    const fs::path tmp = temp.path() / "tmp";
    const fs::path apps = bundle.parent_path();
    for (const fs::path& folder : {tmp / (working_dir_prefix(WorkingDir::Extraction, bundle) + "AbC123"),
             apps / (working_dir_prefix(WorkingDir::Backup, bundle) + "DeF456") / "current_app",
             tmp / ".quillmoor-update-GhI789", apps / ".quillmoor-backup-JkL012"})
        fs::create_directories(folder);
    write_file(apps / (working_dir_prefix(WorkingDir::Backup, bundle) + "DeF456") / "current_app/x", "older version");
    write_file(tmp / ".quillmoor-update-GhI789/half", "half an update");

    {
        ShellProcess shell(program, environment());
        bool downloaded = shell.wait_for_line("orq-update: " + k_new_version + " downloaded, installs on quit", 120s);
        ASSERT_TRUE(downloaded) << "standard error:\n" << joined(shell.lines());
        EXPECT_TRUE(feed_asked_by(k_old_version));

        auto status = shell.terminate(120s);
        EXPECT_EQ(status, std::optional<int>(0));
        auto lines = shell.lines();
        EXPECT_TRUE(says(lines, "orq-update: " + k_new_version + " installed")) << joined(lines);
        EXPECT_FALSE(says(lines, "install failed")) << joined(lines);
    }

    // The new program is in place, the bundle is touched, nothing is left behind.
    EXPECT_TRUE(read_file(executable_of(bundle)) == new_program) << "the bundle does not hold the new program";
    EXPECT_GE(fs::last_write_time(bundle), before_install);
    expect_nothing_left_behind();

    // The next start runs the new version: it asks the feed as that version, finds
    // nothing newer, and has nothing to install when it quits.
    server->clear_requests();
    {
        ShellProcess shell(program, environment());
        ASSERT_TRUE(wait_for_feed_asked_by(k_new_version)) << "standard error:\n" << joined(shell.lines());
        EXPECT_FALSE(feed_asked_by(k_old_version));
        std::this_thread::sleep_for(1s); // the cycle's line, if any, is written by now

        EXPECT_EQ(shell.terminate(60s), std::optional<int>(0));
        auto lines = shell.lines();
        EXPECT_FALSE(says(lines, "orq-update:")) << joined(lines);
    }
}

TEST_F(BundleUpdateTest, AReleaseChangedInTransitIsNeverInstalled)
{
    const fs::path program = executable_of(bundle);
    const std::string old_program = read_file(program);
    std::string bytes = read_file(archive);
    bytes[bytes.size() / 2] ^= 0x01;
    serve_archive(bytes);

    ShellProcess shell(program, environment());
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!says(shell.lines(), "orq-update: check failed: ") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shell.terminate(60s), std::optional<int>(0));
    auto lines = shell.lines();
    EXPECT_TRUE(says(lines, "orq-update: check failed: ")) << joined(lines);
    EXPECT_FALSE(says(lines, "downloaded")) << joined(lines);
    EXPECT_FALSE(says(lines, "installed")) << joined(lines);
    EXPECT_TRUE(read_file(program) == old_program) << "the installed program changed";
}

TEST_F(BundleUpdateTest, AnUpdateThatDoesNotFitTheDiskIsNeverInstalled)
{
    ASSERT_NO_FATAL_FAILURE(move_bundle_to_small_volume(2 * 1024 * 1024));
    const std::string old_program = read_file(executable_of(bundle));
    ASSERT_GT(fs::file_size(executable_of(k_new_bundle)), 2u * 1024 * 1024) << "the new program would fit";

    auto lines = download_and_quit();
    EXPECT_TRUE(says(lines, "orq-update: install failed: ")) << joined(lines);
    EXPECT_TRUE(says(lines, "No space left on device (os error 28)")) << joined(lines);
    EXPECT_FALSE(says(lines, "installed")) << joined(lines);
    expect_old_program_starts(old_program);
}

// The release script given the bundle's Contents folder packs what
// `tar -C Quillmoor.app -czf x.tar.gz Contents` packs: validly signed, without the
// bundle's own folder at the top.
TEST_F(BundleUpdateTest, AReleaseWithoutTheBundlesFolderIsNeverInstalled)
{
    publish_next_release(k_new_bundle / "Contents");
    const std::string old_program = read_file(executable_of(bundle));
    const std::string executable = "Contents/MacOS/" + executable_of(k_new_bundle).filename().string();

    auto lines = download_and_quit();
    EXPECT_TRUE(says(lines, "orq-update: install failed: the update archive holds no " + executable
                    + " in its top-level folder"))
        << joined(lines);
    expect_old_program_starts(old_program);
}

// The applications folder made immutable (as root is refused there, the install at exit
// takes the privileged step) for as long as this lives.
class ImmutableFolder {
public:
    explicit ImmutableFolder(fs::path folder) : m_folder(std::move(folder))
    {
        m_set = run_program({"chattr", "+i", m_folder.string()}) == 0;
    }
    ~ImmutableFolder()
    {
        if (m_set)
            run_program({"chattr", "-i", m_folder.string()});
    }
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;
    bool set() const { return m_set; }

private:
    fs::path m_folder;
    bool m_set = false;
};

// A quit can last: the install at exit waits for the administrator's password (here a
// stand-in pkexec that waits until told). A second start on the same bus in that time
// says that the shell is quitting, not that it runs in another session, and ends with
// status 1; the quitting shell ends by itself once the prompt is answered.
TEST_F(BundleUpdateTest, ASecondStartDuringALongQuitSaysTheShellIsQuitting)
{
    SessionBus bus(temp.path());
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    const Environment with_bus = with_waiting_pkexec(bus);

    ImmutableFolder applications(bundle.parent_path());
    ASSERT_TRUE(applications.set()) << "chattr +i failed";
    auto first = start_a_held_quit(with_bus);
    ASSERT_TRUE(first);

    ShellProcess second(executable_of(bundle), with_bus);
    const Ending ending = second.end(0, 60s);
    EXPECT_EQ(ending.exit_status, 1) << ending.description() << "\n" << joined(second.lines());
    EXPECT_TRUE(says(second.lines(), "Quillmoor is still quitting")) << joined(second.lines());
    EXPECT_FALSE(says(second.lines(), "another session")) << joined(second.lines());

    end_the_quit();
    const Ending quit = first->end(0, 60s);
    EXPECT_TRUE(quit.clean()) << quit.description() << "\n" << joined(first->lines());
}

bool has_ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Starts that come one after another while the shell quits, and when that quit ends.
struct StartsDuringAQuit {
    const char* name;
    std::vector<std::chrono::milliseconds> starts;  // when each comes, after the quit is held
    enum class End { AfterTheStarts, AtAMoment, AtTheFirstLook } end;
    std::chrono::milliseconds moment{0};  // AtAMoment: after the first start
};

// Every start during a long quit either says that the shell is still quitting (status
// 1), or runs as the shell once the quit has ended, holding the name, or hands over to
// the one that does (status 0): whatever order they come in and whenever the quit
// ends, also at the moment a start looks at the quitting shell's name.
TEST_F(BundleUpdateTest, EveryStartDuringALongQuitSaysTheTruthOrRuns)
{
    using End = StartsDuringAQuit::End;
    SessionBus bus(temp.path());
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    BusProbe probe(bus.address());
    ASSERT_TRUE(probe.connected());
    XDesktop desktop(x_server->display());
    ASSERT_TRUE(desktop.connected());
    const Environment with_bus = with_waiting_pkexec(bus);
    ImmutableFolder applications(bundle.parent_path());
    ASSERT_TRUE(applications.set()) << "chattr +i failed";

    const StartsDuringAQuit rows[] = {
        {"two starts in quick succession", {0ms, 300ms}, End::AfterTheStarts},
        {"three starts in quick succession", {0ms, 200ms, 400ms}, End::AfterTheStarts},
        {"the quit ends while three starts wait", {0ms, 200ms, 400ms}, End::AtAMoment, 2500ms},
        {"the quit ends as the first start looks at the quitting name", {0ms, 300ms}, End::AtTheFirstLook},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto first = start_a_held_quit(with_bus);
        ASSERT_TRUE(first);
        BusCallWatch looks(bus.address(), "NameHasOwner");
        ASSERT_TRUE(looks.watching()) << "the bus does not let the test watch it";

        const auto began = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<ShellProcess>> starts;
        for (auto at : row.starts) {
            std::this_thread::sleep_until(began + at);
            starts.push_back(std::make_unique<ShellProcess>(executable_of(bundle), with_bus));
        }
        if (row.end == End::AtAMoment) {
            std::this_thread::sleep_until(began + row.moment);
            end_the_quit();
        } else if (row.end == End::AtTheFirstLook) {
            auto at_the_quitting_name = [](const BusCall& call) { return call.first_argument.ends_with(".Quitting"); };
            EXPECT_TRUE(looks.wait_for(1, at_the_quitting_name, 60s)) << "no start looked at the quitting name";
            end_the_quit();
        }

        // Each start ends, or runs: its window shows.
        std::vector<bool> runs(starts.size(), false), ended(starts.size(), false);
        std::vector<std::chrono::steady_clock::time_point> decided_at(starts.size());
        auto deadline = std::chrono::steady_clock::now() + 40s;
        auto decided = [&](size_t i) { return runs[i] || ended[i]; };
        while (std::chrono::steady_clock::now() < deadline) {
            for (size_t i = 0; i < starts.size(); ++i) {
                if (!decided(i) && has_ended(starts[i]->pid()))
                    ended[i] = true;
                else if (!decided(i) && desktop.wait_for_window(starts[i]->pid(), 0ms) != 0)
                    runs[i] = true;
                if (decided(i) && decided_at[i] == std::chrono::steady_clock::time_point{})
                    decided_at[i] = std::chrono::steady_clock::now();
            }
            bool all = true;
            for (size_t i = 0; i < starts.size(); ++i)
                all = all && decided(i);
            if (all)
                break;
            std::this_thread::sleep_for(50ms);
        }
        if (row.end == End::AfterTheStarts)
            end_the_quit();

        const auto running = size_t(std::count(runs.begin(), runs.end(), true));
        EXPECT_EQ(running, row.end == End::AfterTheStarts ? 0u : 1u);
        for (size_t i = 0; i < starts.size(); ++i) {
            SCOPED_TRACE("start " + std::to_string(i + 1));
            auto& shell = *starts[i];
            if (runs[i]) {
                std::cout << row.name << ": start " << i + 1 << " runs, its window shown after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(decided_at[i] - shell.started()).count()
                          << " ms" << std::endl;
                const auto names = probe.names("com.quillmoor.desktop");
                EXPECT_TRUE(names.size() == 1 && names.begin()->second == shell.pid())
                    << "the start that runs does not hold the name (" << names.size() << " names)";
                ShellProcess next(executable_of(bundle), with_bus);
                const Ending handed_over = next.end(0, 60s);
                EXPECT_EQ(handed_over.exit_status, 0) << handed_over.description() << "\n" << joined(next.lines());
                continue;
            }
            ASSERT_TRUE(ended[i]) << "neither ended nor shows a window\n" << joined(shell.lines());
            const Ending ending = shell.end(0, 0ms);
            std::cout << row.name << ": start " << i + 1 << " ended with " << ending.description() << " after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(decided_at[i] - shell.started()).count()
                      << " ms" << std::endl;
            if (ending.exit_status == 0) {
                EXPECT_EQ(running, 1u) << "handed over, but no shell runs";
            } else {
                EXPECT_EQ(ending.exit_status, 1) << ending.description() << "\n" << joined(shell.lines());
                EXPECT_TRUE(says(shell.lines(), "Quillmoor is still quitting")) << joined(shell.lines());
            }
            if (row.end == End::AtAMoment) {
                EXPECT_EQ(ending.exit_status, 0) << "the quit had ended\n" << joined(shell.lines());
            }
        }

        const Ending quit = first->end(0, 60s);
        EXPECT_TRUE(quit.clean()) << quit.description() << "\n" << joined(first->lines());
        for (size_t i = 0; i < starts.size(); ++i) {
            if (runs[i]) {
                const Ending ending = starts[i]->end(SIGTERM, 60s);
                EXPECT_TRUE(ending.clean()) << ending.description() << "\n" << joined(starts[i]->lines());
            }
        }
    }
}

// Validly signed releases, made by the release script from bundle folders laid out so,
// whose Contents or Contents/MacOS is a symbolic link: through it the program is the
// installed one (which the swap would take away) or lies elsewhere in the new bundle
// (where the next update would look for the bundle). Each is refused before the swap,
// naming the entry; the old program stays and starts. (The release script reads the
// version from the program in the folder: each shape keeps the new one aside.)
struct LinkedRelease {
    const char* name;
    // Shapes the bundle folder "$1" of the release; "$2" is the installed bundle, "$3" its name.
    const char* shape;
    // Where the install works: the temporary folder, or (with that folder on another file
    // system) the bundle's parent.
    enum class Base { Temporary, Parent } base;
    const char* refusal;
};

const LinkedRelease k_linked_releases[] = {
    {"ContentsLinksToTheInstalledBundle", R"(mv "$1/Contents" "$1/Kept" && ln -s "$2/Contents" "$1/Contents")",
        LinkedRelease::Base::Temporary, "the update archive's Contents is a symbolic link, not a folder"},
    {"MacOSLinksUpToTheInstalledBundle",
        R"(mv "$1/Contents/MacOS" "$1/Contents/Kept" && ln -s "../../$3/Contents/MacOS" "$1/Contents/MacOS")",
        LinkedRelease::Base::Parent, "the update archive's Contents/MacOS is a symbolic link, not a folder"},
    {"MacOSLinksIntoResources",
        R"(mkdir -p "$1/Contents/Resources" && mv "$1/Contents/MacOS" "$1/Contents/Resources/bin")"
        R"( && ln -s Resources/bin "$1/Contents/MacOS")",
        LinkedRelease::Base::Temporary, "the update archive's Contents/MacOS is a symbolic link, not a folder"},
};

class LinkedReleaseTest : public BundleUpdateTest, public ::testing::WithParamInterface<LinkedRelease> {};

TEST_P(LinkedReleaseTest, IsNeverInstalled)
{
    const LinkedRelease& c = GetParam();
    const fs::path crafted = temp.path() / "crafted" / k_new_bundle.filename();
    fs::create_directories(crafted.parent_path());
    fs::copy(k_new_bundle, crafted, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_EQ(run_program({"/bin/sh", "-c", c.shape, "sh", crafted.string(), bundle.string(),
                  bundle.filename().string()}),
        0);
    publish_next_release(crafted);
    if (c.base == LinkedRelease::Base::Parent) {
        const fs::path tmp = temp.path() / "tmp";
        ASSERT_EQ(mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=16m"), 0) << system_error("mount -t tmpfs");
        mounts.push_back(tmp);
    }
    const std::string old_program = read_file(executable_of(bundle));

    auto lines = download_and_quit();
    EXPECT_TRUE(says(lines, std::string("orq-update: install failed: ") + c.refusal)) << joined(lines);
    expect_old_program_starts(old_program);
}

INSTANTIATE_TEST_SUITE_P(Releases, LinkedReleaseTest, ::testing::ValuesIn(k_linked_releases),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qm::test

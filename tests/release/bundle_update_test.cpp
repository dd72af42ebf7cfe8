// The shell program, laid out as a bundle, updating itself end to end: started with
// ORQ_UPDATE_FEED on a local feed that offers the next version (made by the release
// script from the next build), it downloads and verifies that version, installs it
// when it quits, and the next start is the new program.
//
// The test runs in private network and mount namespaces (it needs root): loopback is
// the only network, so the pages of the shipped configuration, which name the real
// hosts, reach nothing; the feed's self-signed certificate is added to the system's
// certificate bundle as seen inside the namespace only.

#include "shell_process.h"
#include "support/https_server.h"
#include "support/minisign_tool.h"
#include "support/namespaces.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path k_old_bundle = QM_OLD_BUNDLE;
const fs::path k_new_bundle = QM_NEW_BUNDLE;
const std::string k_old_version = QM_OLD_VERSION;
const std::string k_new_version = QM_NEW_VERSION;
const fs::path k_system_certificates = "/etc/ssl/certs/ca-certificates.crt";

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The bundle's one executable.
fs::path executable_of(const fs::path& bundle)
{
    for (const auto& entry : fs::directory_iterator(bundle / "Contents" / "MacOS"))
        return entry.path();
    return {};
}

// New network and mount namespaces with loopback up and mounts private; an empty
// answer, or why the test cannot run here.
std::string enter_private_namespaces()
{
    if (geteuid() != 0)
        return "private network and mount namespaces need root";
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return system_error("unshare");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return system_error("making mounts private");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request {};
    std::strcpy(request.ifr_name, "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0
        && (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    std::string problem = up ? "" : system_error("bringing loopback up");
    if (fd >= 0)
        close(fd);
    return problem;
}

// The system bundle plus `certificate_pem`, mounted over the system bundle.
std::string trust_certificate(const std::string& certificate_pem, const fs::path& scratch)
{
    fs::path bundle = scratch / "ca-certificates.crt";
    write_file(bundle, read_file(k_system_certificates) + "\n" + certificate_pem);
    if (mount(bundle.c_str(), k_system_certificates.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return system_error("mounting the certificate bundle");
    return "";
}

std::string platform_key()
{
    utsname name {};
    uname(&name);
    return std::string("linux-") + name.machine;
}

class BundleUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Once per program: every test's children share the namespaces.
        static const std::string namespace_problem = enter_private_namespaces();
        QM_SKIP_WITHOUT_NAMESPACES(namespace_problem);
        server = std::make_unique<HttpsServer>();
        auto problem = trust_certificate(server->certificate_pem(), temp.path());
        ASSERT_EQ(problem, "");
        certificate_mounted = true;
        x_server = std::make_unique<XServer>();
        ASSERT_FALSE(x_server->display().empty()) << "Xvfb did not start";

        bundle = temp.path() / "Applications" / k_old_bundle.filename();
        fs::create_directories(bundle.parent_path());
        fs::copy(k_old_bundle, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const char* folder : {"home", "data", "config", "cache", "runtime", "tmp"})
            fs::create_directories(temp.path() / folder);
        fs::permissions(temp.path() / "runtime", fs::perms::owner_all);
        publish_next_release();
    }

    void TearDown() override
    {
        // The next test trusts its own server; this bundle goes with the folder.
        if (certificate_mounted)
            umount2(k_system_certificates.c_str(), MNT_DETACH);
    }

    // The release script on the next build, its files served by the feed server.
    void publish_next_release()
    {
        fs::path out = temp.path() / "release";
        std::vector<std::string> command = {std::string(QM_SOURCE_DIR) + "/scripts/make-release.sh",
            "--bundle", k_new_bundle.string(), "--version", k_new_version, "--secret-key", QM_RELEASE_KEY,
            "--url-base", server->url("/releases/"), "--platform", platform_key(), "--out", out.string()};
        ASSERT_EQ(run_program(command), 0) << "make-release.sh failed";

        std::string manifest = read_file(out / "latest.json");
        // The feed's path carries the version of the program asking, so the server
        // sees which build runs.
        for (const auto& version : {k_old_version, k_new_version})
            server->route("/feed/" + version + "/latest.json", {.status = 200, .body = manifest});
        for (const auto& entry : fs::directory_iterator(out))
            if (entry.path().extension() == ".gz")
                archive = entry.path();
        serve_archive(read_file(archive));
    }

    void serve_archive(std::string bytes)
    {
        server->route("/releases/" + archive.filename().string(), {.status = 200, .body = std::move(bytes)});
    }

    Environment environment() const
    {
        auto in_temp = [&](const char* folder) { return (temp.path() / folder).string(); };
        return {
            {"DISPLAY", x_server->display()},
            {"HOME", in_temp("home")},
            {"XDG_DATA_HOME", in_temp("data")},
            {"XDG_CONFIG_HOME", in_temp("config")},
            {"XDG_CACHE_HOME", in_temp("cache")},
            {"XDG_RUNTIME_DIR", in_temp("runtime")},
            {"TMPDIR", in_temp("tmp")},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"ORQ_UPDATE_FEED", server->url("/feed/{{current_version}}/latest.json")},
            // No session bus to find or start: nothing here needs one.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + in_temp("runtime") + "/no-bus"},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"GTK_A11Y", "none"},
            {"GSETTINGS_BACKEND", "memory"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"},
        };
    }

    bool feed_asked_by(const std::string& version) const
    {
        for (const auto& request : server->requests())
            if (request.target == "/feed/" + version + "/latest.json")
                return true;
        return false;
    }

    TempDir temp;
    std::unique_ptr<HttpsServer> server;
    std::unique_ptr<XServer> x_server;
    fs::path bundle;
    bool certificate_mounted = false;
    fs::path archive; // the release as made; the server may be told to serve other bytes
};

bool contains(const std::vector<std::string>& lines, const std::string& needle)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(needle) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += "  " + line + "\n";
    return text;
}

TEST_F(BundleUpdateTest, DownloadsInstallsOnQuitAndStartsTheNewVersion)
{
    const fs::path program = executable_of(bundle);
    const std::string new_program = read_file(executable_of(k_new_bundle));
    const auto before_install = fs::file_time_type::clock::now();

    {
        ShellProcess shell(program, environment());
        bool downloaded = shell.wait_for_line("orq-update: " + k_new_version + " downloaded, installs on quit", 120s);
        ASSERT_TRUE(downloaded) << "standard error:\n" << joined(shell.lines());
        EXPECT_TRUE(feed_asked_by(k_old_version));

        auto status = shell.terminate(120s);
        EXPECT_EQ(status, std::optional<int>(0));
        auto lines = shell.lines();
        EXPECT_TRUE(contains(lines, "orq-update: " + k_new_version + " installed")) << joined(lines);
        EXPECT_FALSE(contains(lines, "install failed")) << joined(lines);
    }

    // The new program is in place, the bundle is touched, nothing is left behind.
    EXPECT_TRUE(read_file(executable_of(bundle)) == new_program) << "the bundle does not hold the new program";
    EXPECT_GE(fs::last_write_time(bundle), before_install);
    std::vector<std::string> applications;
    for (const auto& entry : fs::directory_iterator(bundle.parent_path()))
        applications.push_back(entry.path().filename().string());
    EXPECT_EQ(applications, std::vector<std::string>{bundle.filename().string()});
    EXPECT_TRUE(fs::is_empty(temp.path() / "tmp"));

    // The next start runs the new version: it asks the feed as that version, finds
    // nothing newer, and has nothing to install when it quits.
    server->clear_requests();
    {
        ShellProcess shell(program, environment());
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!feed_asked_by(k_new_version) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(feed_asked_by(k_new_version)) << "standard error:\n" << joined(shell.lines());
        EXPECT_FALSE(feed_asked_by(k_old_version));
        std::this_thread::sleep_for(1s); // the cycle's line, if any, is written by now

        EXPECT_EQ(shell.terminate(60s), std::optional<int>(0));
        auto lines = shell.lines();
        EXPECT_FALSE(contains(lines, "orq-update:")) << joined(lines);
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
    while (!contains(shell.lines(), "orq-update: check failed: ") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shell.terminate(60s), std::optional<int>(0));
    auto lines = shell.lines();
    EXPECT_TRUE(contains(lines, "orq-update: check failed: ")) << joined(lines);
    EXPECT_FALSE(contains(lines, "downloaded")) << joined(lines);
    EXPECT_FALSE(contains(lines, "installed")) << joined(lines);
    EXPECT_TRUE(read_file(program) == old_program) << "the installed program changed";
}

} // namespace
} // namespace qm::test

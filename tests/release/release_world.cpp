/*
 * Builds the world the release tests run the shell in. enter_private_namespaces moves the process
 * once into its own network and mount namespaces, with loopback up and the files named in
 * QM_TEST_HIDE_FILES hidden. trust_certificate and resolve_locally write a file to `scratch` and
 * show it over a system path through show_file; forget_trusted_certificate and forget_local_names
 * take those views away again. make_release runs the release script and collects latest.json and
 * the .gz archive. make_shell_folders and shell_environment give the program folders of its own
 * below `root`.
 */
#include "release_world.h"

#include "system_file_view.h"

#include "support/minisign_tool.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <string_view>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace qm::test {

namespace fs = std::filesystem;

namespace {

const fs::path k_system_certificates = "/etc/ssl/certs/ca-certificates.crt";
const fs::path k_system_hosts = "/etc/hosts";
// Not 127.0.0.1: an address that makes the namespace count as having IPv4.
constexpr const char* k_second_loopback_address = "10.254.0.1";

std::string system_error(const std::string& what)
{
    // Reads errno, so it must be called right after the failing call, before anything else can
    // change it.
    return what + ": " + std::strerror(errno);
}

ifreq interface_request(const char* name)
{
    ifreq request {};
    // The request is value-initialized and at most IFNAMSIZ - 1 bytes are copied, so the name
    // stays zero-terminated even when it is too long.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    return request;
}

void set_ipv4(sockaddr& address, const char* text)
{
    sockaddr_in ipv4 {};
    ipv4.sin_family = AF_INET;
    inet_pton(AF_INET, text, &ipv4.sin_addr);
    // ifreq keeps its address as a plain sockaddr, so the IPv4 form is built apart and copied in;
    // a sockaddr_in is no larger than a sockaddr.
    std::memcpy(&address, &ipv4, sizeof ipv4);
}

// Loopback up, and `k_second_loopback_address`/32 on it as "lo:1".
std::string set_up_loopback()
{
    // Any IPv4 datagram socket serves as a handle for interface ioctls; nothing is sent over it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return system_error("socket");
    std::string problem;
    ifreq lo = interface_request("lo");
    ifreq alias = interface_request("lo:1");
    // A second request is needed because ifr_addr and ifr_netmask share one union in ifreq.
    ifreq mask = interface_request("lo:1");
    set_ipv4(alias.ifr_addr, k_second_loopback_address);
    set_ipv4(mask.ifr_netmask, "255.255.255.255");
    // The flags are read first so that setting IFF_UP keeps the others; the comma operator sets
    // the flag only after that read succeeded.
    if (ioctl(fd, SIOCGIFFLAGS, &lo) != 0 || (lo.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &lo) != 0))
        problem = system_error("bringing loopback up");
    else if (ioctl(fd, SIOCSIFADDR, &alias) != 0 || ioctl(fd, SIOCSIFNETMASK, &mask) != 0)
        problem = system_error(std::string("adding ") + k_second_loopback_address + " to loopback");
    // Closed on every path; `problem` stays empty only when all four ioctls succeeded.
    close(fd);
    return problem;
}

// The system files that QM_TEST_HIDE_FILES names (paths separated by ':') hidden in
// this mount namespace: the tests run as on a root that lacks them.
std::string hide_files_named_in_environment()
{
    const char* value = std::getenv("QM_TEST_HIDE_FILES");
    // Walks the list one entry at a time, e.g. "/a::/b" gives "/a", "" and "/b"; an unset variable
    // gives no entries.
    for (std::string_view list = value ? value : ""; !list.empty();) {
        const std::string path(list.substr(0, list.find(':')));
        // The last entry has no ':' after it, so path.size() + 1 would be one past the list; min
        // clamps it. For "/a:/b": "/a" removes 3 and leaves "/b", then "/b" removes 2, not 3.
        list.remove_prefix(std::min(list.size(), path.size() + 1));
        if (path.empty())
            continue;
        // Stops at the first failure; the files hidden before it stay hidden.
        if (auto problem = hide_file(path); !problem.empty())
            return "hiding " + path + ": " + problem;
    }
    return "";
}

std::string enter_once()
{
    // Checked first, so that without root the answer is a readable reason rather than the errno of
    // unshare.
    if (geteuid() != 0)
        return "private network and mount namespaces need root";
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return system_error("unshare");
    // With propagation made private, the views and hidden files mounted later stay in this
    // namespace and do not reach the mounts of the parent.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return system_error("making mounts private");
    // Loopback in a new network namespace starts down and has no second address.
    if (auto problem = set_up_loopback(); !problem.empty())
        return problem;
    return hide_files_named_in_environment();
}

} // namespace

fs::path executable_of(const fs::path& bundle)
{
    // Answers the first entry of Contents/MacOS, and an empty path when the folder is empty; a
    // missing folder makes directory_iterator throw.
    for (const auto& entry : fs::directory_iterator(bundle / "Contents" / "MacOS"))
        return entry.path();
    return {};
}

std::string enter_private_namespaces()
{
    // A function-local static: enter_once runs once per process, and every later call gets the
    // same answer, a failure included.
    static const std::string problem = enter_once();
    return problem;
}

std::string trust_certificate(const std::string& certificate_pem, const fs::path& scratch)
{
    fs::path bundle = scratch / "ca-certificates.crt";
    // On a root without a bundle, this certificate alone.
    write_file(bundle, read_file(k_system_certificates) + "\n" + certificate_pem);
    // In view at the system path from here on; "" when that worked.
    if (auto problem = show_file(k_system_certificates, bundle); !problem.empty())
        return "showing the certificate bundle: " + problem;
    return "";
}

void forget_trusted_certificate()
{
    take_view_away(k_system_certificates);
}

std::string resolve_locally(const std::vector<std::string>& host_names, const fs::path& scratch)
{
    std::string hosts = "127.0.0.1 localhost";
    for (const auto& name : host_names)
        hosts += " " + name;
    fs::path file = scratch / "hosts";
    write_file(file, hosts + "\n::1 localhost\n");
    if (auto problem = show_file(k_system_hosts, file); !problem.empty())
        return "showing the hosts file: " + problem;
    return "";
}

void forget_local_names()
{
    take_view_away(k_system_hosts);
}

std::optional<Release> make_release(const fs::path& bundle, const std::string& version, const fs::path& secret_key,
                                    const std::string& url_base, const fs::path& out)
{
    utsname name {};
    // The machine name sets the platform, e.g. "x86_64" gives "linux-x86_64".
    uname(&name);
    // Emptied first, so a refused release leaves no latest.json from an earlier run; the version
    // test checks for exactly that.
    fs::remove_all(out);
    std::vector<std::string> command = {std::string(QM_SOURCE_DIR) + "/scripts/make-release.sh", "--bundle",
        bundle.string(), "--version", version, "--secret-key", secret_key.string(), "--url-base", url_base,
        "--platform", std::string("linux-") + name.machine, "--out", out.string()};
    if (run_program(command) != 0)
        return std::nullopt;
    Release release;
    release.manifest = read_file(out / "latest.json");
    // `archive` is a .gz file found in `out`, and stays empty when there is none.
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.path().extension() == ".gz")
            release.archive = entry.path();
    return release;
}

void make_shell_folders(const fs::path& root)
{
    for (const char* folder : {"home", "data", "config", "cache", "runtime", "tmp"})
        fs::create_directories(root / folder);
    // The runtime folder is made owner-only (0700), as the XDG base directory specification asks
    // of XDG_RUNTIME_DIR.
    fs::permissions(root / "runtime", fs::perms::owner_all);
}

std::string started_processes_entry(const fs::path& root)
{
    // The same value that shell_environment gives XDG_RUNTIME_DIR.
    return "XDG_RUNTIME_DIR=" + (root / "runtime").string();
}

Environment shell_environment(const fs::path& root, const std::string& display, const std::string& feed_url)
{
    auto in_root = [&](const char* folder) { return (root / folder).string(); };
    Environment environment = {
        {"DISPLAY", display},
        {"HOME", in_root("home")},
        {"XDG_DATA_HOME", in_root("data")},
        {"XDG_CONFIG_HOME", in_root("config")},
        {"XDG_CACHE_HOME", in_root("cache")},
        {"XDG_RUNTIME_DIR", in_root("runtime")},
        {"TMPDIR", in_root("tmp")},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"ORQ_UPDATE_FEED", feed_url},
        // No session bus to find or start: nothing here needs one.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + in_root("runtime") + "/no-bus"},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
        {"GSETTINGS_BACKEND", "memory"},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
    };
    // A program built with sanitizers runs with the settings the test runs with.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            environment[name] = value;
    return environment;
}

} // namespace qm::test

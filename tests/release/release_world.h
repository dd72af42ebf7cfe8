#pragma once
// The world in which the release tests and the quit benchmark run the shell program:
// private network and mount namespaces (root only), a local HTTPS feed whose
// certificate the system's certificate bundle trusts inside them only, a private
// desktop, and folders of its own for everything the program writes.

#include "shell_process.h"

#include "support/processes.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

// The bundle's one executable.
std::filesystem::path executable_of(const std::filesystem::path& bundle);

// Moves the calling process into new network and mount namespaces, once per process:
// mounts private, loopback up with a second address besides 127.0.0.1 (with loopback
// alone, GLib's resolver asks for no address family at all and resolves nothing).
// The system files that QM_TEST_HIDE_FILES names (paths separated by ':') are hidden
// there, as on a root that lacks them. Answers "" or why it cannot be done here.
std::string enter_private_namespaces();

// Shows the system's certificate bundle plus `certificate_pem` (written to `scratch`)
// in the system bundle's place, in this mount namespace only, also on a root that has
// no bundle (system_file_view.h); "" or why not.
std::string trust_certificate(const std::string& certificate_pem, const std::filesystem::path& scratch);
// Takes the view of trust_certificate away again.
void forget_trusted_certificate();

// Shows a hosts file that names `host_names` at 127.0.0.1 (written to `scratch`) as
// /etc/hosts, in this mount namespace only, also on a root that has none: the program
// reaches its configured origins on a local server. "" or why not. (The resolver
// falls back on the hosts file when no name server answers, also without
// /etc/nsswitch.conf or /etc/resolv.conf.)
std::string resolve_locally(const std::vector<std::string>& host_names, const std::filesystem::path& scratch);
// Takes the view of resolve_locally away again (before that of trust_certificate when
// both were made in that order).
void forget_local_names();

// A release as scripts/make-release.sh makes it from a built bundle.
struct Release {
    std::string manifest;          // the feed's latest.json
    std::filesystem::path archive; // the signed archive the manifest points at
};

// Runs the release script on `bundle` (or a part of it) for `version`, signed with
// the minisign key `secret_key`, its archive to be served below `url_base`; the files
// go to `out`, emptied first. Nothing when the script fails.
std::optional<Release> make_release(const std::filesystem::path& bundle, const std::string& version,
                                    const std::filesystem::path& secret_key, const std::string& url_base,
                                    const std::filesystem::path& out);

// Makes the folders below `root` that shell_environment names.
void make_shell_folders(const std::filesystem::path& root);

// The program's whole environment: its folders below `root`, the X display, the feed
// as ORQ_UPDATE_FEED, and no session bus, accessibility bus or settings daemon.
Environment shell_environment(const std::filesystem::path& root, const std::string& display,
                              const std::string& feed_url);

// The entry of shell_environment (its runtime folder) that every process the program
// starts inherits: what a StartedProcesses owner of the test finds them by.
std::string started_processes_entry(const std::filesystem::path& root);

} // namespace qm::test

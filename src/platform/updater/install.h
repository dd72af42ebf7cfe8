#pragma once
// Installing a downloaded update at exit: the archive is verified once more,
// unpacked next to the bundle (on the same file system), checked to hold the
// application's executable, written through to the disk and exchanged with the
// bundle in one atomic step; where that is impossible the old bundle is moved
// aside first and put back if the new one cannot take its place, and where we
// may not write, the moves are repeated with administrator rights. The old
// bundle is never deleted before the new one is in place: after a failure it is
// back at the bundle location, or named in the failure text.
//
// Files a successful install leaves behind: none but the new bundle. Before it begins,
// an install clears the working directories that earlier installs of the bundle left
// behind (working_dirs.h), keeping a backup that may hold the only copy of the app.

#include "base/minisign.h"
#include "base/result.h"
#include "platform/updater/fs_ops.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qm::platform::updater {

inline constexpr std::string_view k_no_working_base = "temp directory is not on the same mount point as the app";
inline constexpr std::string_view k_privileged_replace_failed = "Failed to move the new app into place";
inline constexpr std::string_view k_previous_app_left_at =
    "failed to install the update and to restore the previous app, which was left at ";

// Checks the archive bytes exactly as the download did (signature, key, version).
using ArchiveVerifier = std::function<Result<void>(std::span<const uint8_t>)>;

// Hears what an install has to say besides its outcome (where it kept a backup that may
// hold the only copy of the app), one sentence at a time.
using InstallNotice = std::function<void(const std::string&)>;

struct InstallRequest {
    std::filesystem::path bundle_location;
    std::string main_binary_name; // the new bundle must hold Contents/MacOS/<main_binary_name>
    ArchiveVerifier verify;
    FsOps* fs = nullptr; // null: the running system's operations
    InstallNotice notice = {}; // null: nothing is said
};

Result<void> install_update(std::span<const uint8_t> archive, const InstallRequest& request);

// A verifier that checks the minisign signature of an offer.
ArchiveVerifier minisign_verifier(std::string signature_b64, std::string pubkey_b64, std::string offered_version,
    base::RequireSignedVersion require_signed_version);

// Unpacks a gzip-compressed tar archive into `root`, dropping the first component of
// every entry's path (the archive's top-level directory is the bundle; "." components,
// a leading "./" among them, count as none). Refuses, and
// writes nothing outside `root`: absolute paths, ".." components, entries under a
// symbolic link of the archive, hard links to anything but a file of the archive, and
// entries other than files, directories and links.
Result<void> unpack_update_archive(std::span<const uint8_t> archive, const std::filesystem::path& root, FsOps& fs);

// Whether the bundle holds Contents/MacOS/<main_binary_name>, where the system looks for
// it: Contents and Contents/MacOS real folders, not symbolic links (which would lead
// anywhere, the installed bundle included), and the executable a regular file with an
// execute bit. The failure names the first entry amiss, as a fault of the update archive.
Result<void> check_bundle_layout(FsOps& fs, const std::filesystem::path& bundle, const std::string& main_binary_name);

// "{stem} (previous version).{extension}" for the bundle's name: Example.app gives
// "Example (previous version).app"; a name without an extension gets no ".".
std::string previous_version_name(const std::filesystem::path& bundle);

} // namespace qm::platform::updater

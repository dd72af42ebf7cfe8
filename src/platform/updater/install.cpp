#include "platform/updater/install.h"

#include "platform/updater/privileged_script.h"
#include "platform/updater/working_dirs.h"

#include <optional>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace qm::platform::updater {

namespace fs = std::filesystem;

namespace {

constexpr mode_t k_bundle_mode = 0755;

// The two working directories of one install, held locked until it ends, and whether the
// backup must outlive it.
struct Workspace {
    fs::path backup;
    fs::path extraction;
    FolderLock backup_lock;
    FolderLock extraction_lock;
    bool keep_backup = false;

    fs::path current_app() const { return backup / "current_app"; }
};

// Where the replacement stands after the swap, the fallback or the privileged script.
enum class Replaced { Yes, No };

struct ReplaceOutcome {
    Replaced replaced = Replaced::No;
    std::string failure;  // when not replaced
    std::error_code error; // the system's, when it ended the replacement
};

fs::path bundle_path(const fs::path& location)
{
    // "/Applications/Example.app/" names the same bundle as "/Applications/Example.app".
    fs::path path = location.lexically_normal();
    if (!path.has_filename() && path.has_parent_path())
        path = path.parent_path();
    return path;
}

// Step 3: the temporary directory and the bundle's parent, those of them that exist on the
// bundle's device, in that order; renames never cross file systems. The first is the
// working base; the second serves when the first turns out to be another mount of the
// bundle's file system (a bind mount has the same device, yet renames across it fail).
std::vector<fs::path> working_bases(FsOps& ops, const fs::path& bundle, dev_t bundle_device)
{
    std::vector<fs::path> bases;
    for (const fs::path& candidate : working_base_candidates(ops, bundle)) {
        dev_t device = 0;
        if (!ops.device_of(candidate, FollowLinks::Yes, device) && device == bundle_device)
            bases.push_back(candidate);
    }
    return bases;
}

// Step 4.
Result<void> create_working_dirs(FsOps& ops, const fs::path& base, const fs::path& bundle, Workspace& work)
{
    QM_TRY_VOID(make_working_dir(ops, base, WorkingDir::Backup, bundle, work.backup, work.backup_lock));
    QM_TRY_VOID(make_working_dir(ops, base, WorkingDir::Extraction, bundle, work.extraction, work.extraction_lock));
    return success();
}

// Steps 5 and 6: the extraction directory becomes the new bundle, with its executable,
// and on the disk before it takes the old one's place: a power cut after the swap must
// not leave a bundle of empty files.
Result<void> prepare_new_bundle(FsOps& ops, std::span<const uint8_t> archive, const std::string& main_binary_name,
    const Workspace& work)
{
    WritebackWatch watch;
    if (auto ec = ops.watch_writeback(work.extraction, watch))
        return Error(os_message(ec));
    QM_TRY_VOID(unpack_update_archive(archive, work.extraction, ops));
    // A bundle without its executable where the system looks for it (an archive packed
    // from inside the bundle, say) would replace the application with one that cannot start.
    QM_TRY_VOID(check_bundle_layout(ops, work.extraction, main_binary_name));
    if (auto ec = ops.chmod(work.extraction, k_bundle_mode))
        return Error(os_message(ec));
    if (auto ec = ops.flush_file_system(watch))
        return Error(os_message(ec));
    return success();
}

// Step 8: two plain renames, the old bundle put back when the second fails. Answers the
// fallback's failure.
std::error_code replace_by_renames(FsOps& ops, const fs::path& bundle, const Workspace& work)
{
    if (auto ec = ops.rename(bundle, work.current_app(), RenameMode::Replace))
        return ec;
    if (auto ec = ops.rename(work.extraction, bundle, RenameMode::Replace)) {
        ops.rename(work.current_app(), bundle, RenameMode::Replace);
        return ec;
    }
    return {};
}

// Step 9: the same replacement with administrator rights.
ReplaceOutcome replace_with_privileges(FsOps& ops, const fs::path& bundle, const Workspace& work)
{
    const ReplacementPaths paths{work.extraction, bundle, work.backup};
    Result<void> ran = ops.run_privileged(linux_replace_script(paths));
    if (ran.ok())
        return {Replaced::Yes, {}, {}};
    // Why matters to whoever reads it: no prompt to ask on, a dismissed one, a failed move.
    return {Replaced::No, std::string(k_privileged_replace_failed) + ": " + ran.error_message(), {}};
}

// Steps 7 to 9.
ReplaceOutcome replace_bundle(FsOps& ops, const fs::path& bundle, const Workspace& work)
{
    // 7. One atomic exchange: afterwards the old bundle lies in the extraction directory.
    std::error_code ec = ops.exchange(work.extraction, bundle);
    if (!ec)
        return {Replaced::Yes, {}, {}};
    // 8. Any other refusal (a file system without the exchange, say): plain renames.
    if (!is_permission_denied(ec))
        ec = replace_by_renames(ops, bundle, work);
    if (!ec)
        return {Replaced::Yes, {}, {}};
    if (is_permission_denied(ec))
        return replace_with_privileges(ops, bundle, work);
    return {Replaced::No, os_message(ec), ec};
}

// Moves the old bundle to "{stem} (previous version).{extension}" in `dir`, never over
// anything that is there.
std::optional<fs::path> move_aside(FsOps& ops, const fs::path& from, const fs::path& dir, const fs::path& bundle)
{
    fs::path target = dir / previous_version_name(bundle);
    if (ops.exists(target) || ops.rename(from, target, RenameMode::NoReplace))
        return std::nullopt;
    return target;
}

// Step 11, after a failed replacement: answers where the old bundle was left when it is
// not at the bundle location. As long as "current_app" holds it, the backup directory is
// kept, whatever lies at the bundle location: after a replacement that failed half-way,
// that may well not be the old bundle.
std::optional<fs::path> recover(FsOps& ops, const fs::path& bundle, Workspace& work)
{
    if (!ops.exists(work.current_app()))
        return std::nullopt;
    if (auto moved = move_aside(ops, work.current_app(), bundle.parent_path(), bundle))
        return moved;
    if (auto home = ops.home_directory()) {
        if (auto moved = move_aside(ops, work.current_app(), *home, bundle))
            return moved;
    }
    work.keep_backup = true;
    return work.current_app();
}

// Removes the working directories, the backup only when it holds nothing we must keep.
void clean_up(FsOps& ops, const Workspace& work)
{
    if (!work.extraction.empty())
        ops.remove_all(work.extraction);
    if (!work.backup.empty() && !work.keep_backup)
        ops.remove_all(work.backup);
}

// Steps 4 to 11 in one working base. `crossed_mounts` tells that the replacement failed
// because the working base is another mount than the bundle's, the old bundle in place.
Result<void> install_through(FsOps& ops, std::span<const uint8_t> archive, const InstallRequest& request,
    const fs::path& bundle, const fs::path& base, Workspace& work, bool& crossed_mounts)
{
    // 4. to 6.
    QM_TRY_VOID(create_working_dirs(ops, base, bundle, work));
    QM_TRY_VOID(prepare_new_bundle(ops, archive, request.main_binary_name, work));
    // 7. to 9.
    ReplaceOutcome outcome = replace_bundle(ops, bundle, work);
    if (outcome.replaced == Replaced::No) {
        // 11.
        if (auto left_at = recover(ops, bundle, work))
            return Error(std::string(k_previous_app_left_at) + left_at->string());
        crossed_mounts = outcome.error == std::errc::cross_device_link;
        return Error(std::move(outcome.failure));
    }
    // 10. Tell the desktop the bundle changed; whether it listens does not matter.
    ops.touch(bundle);
    return success();
}

Result<void> install_in(FsOps& ops, std::span<const uint8_t> archive, const InstallRequest& request,
    const fs::path& bundle, Workspace& work)
{
    // 2. The bundle's own device; a symbolic link at the bundle location is not followed.
    dev_t bundle_device = 0;
    if (auto ec = ops.device_of(bundle, FollowLinks::No, bundle_device))
        return Error(os_message(ec));
    // 3.
    const std::vector<fs::path> bases = working_bases(ops, bundle, bundle_device);
    if (bases.empty())
        return Error(std::string(k_no_working_base));
    for (size_t i = 0;; ++i) {
        bool crossed_mounts = false;
        Result<void> result = install_through(ops, archive, request, bundle, bases[i], work, crossed_mounts);
        if (!crossed_mounts || i + 1 == bases.size())
            return result;
        // Once more from the bundle's parent, which lies on the bundle's own mount.
        clean_up(ops, work);
        work = Workspace{};
    }
}

} // namespace

Result<void> check_bundle_layout(FsOps& ops, const fs::path& bundle, const std::string& main_binary_name)
{
    // Level by level: looking at the executable alone (lstat) would follow a symbolic link
    // at Contents or Contents/MacOS to wherever it points, the installed bundle included,
    // which the swap then takes away.
    const std::string executable = "Contents/MacOS/" + main_binary_name;
    for (const std::string& entry : {std::string("Contents"), std::string("Contents/MacOS"), executable}) {
        const bool is_executable = entry == executable;
        mode_t mode = 0;
        if (auto ec = ops.mode_of(bundle / entry, mode)) {
            if (ec == std::errc::no_such_file_or_directory)
                return Error("the update archive holds no " + executable + " in its top-level folder");
            return Error(os_message(ec));
        }
        if (!is_executable && S_ISLNK(mode))
            return Error("the update archive's " + entry + " is a symbolic link, not a folder");
        if (!is_executable && !S_ISDIR(mode))
            return Error("the update archive's " + entry + " is not a folder");
        if (is_executable && !S_ISREG(mode))
            return Error("the update archive's " + entry + " is not a regular file");
        if (is_executable && (mode & 0111) == 0)
            return Error("the update archive's " + entry + " is not executable");
    }
    return success();
}

std::string previous_version_name(const fs::path& bundle)
{
    const fs::path name = bundle_path(bundle).filename();
    std::string text = name.stem().string() + " (previous version)";
    if (name.has_extension())
        text += name.extension().string();
    return text;
}

Result<void> install_update(std::span<const uint8_t> archive, const InstallRequest& request)
{
    FsOps& ops = request.fs ? *request.fs : real_fs_ops();
    // 1. The bytes waited in memory since the download; check them once more.
    if (!request.verify)
        return Error("the update archive cannot be verified: no verifier was given");
    QM_TRY_VOID(request.verify(archive));
    if (request.main_binary_name.empty())
        return Error("the update cannot be checked: the application's executable name is not known");

    const fs::path bundle = bundle_path(request.bundle_location);
    // What earlier installs of this bundle left behind; the running app stands at the
    // bundle location unless someone moved it away meanwhile.
    const SweepRules rules{
        [&] { return check_bundle_layout(ops, bundle, request.main_binary_name).ok(); },
        request.notice,
    };
    sweep_working_dirs(ops, bundle, rules);

    Workspace work;
    Result<void> result = install_in(ops, archive, request, bundle, work);
    clean_up(ops, work);
    return result;
}

ArchiveVerifier minisign_verifier(std::string signature_b64, std::string pubkey_b64, std::string offered_version,
    base::RequireSignedVersion require_signed_version)
{
    return [signature = std::move(signature_b64), pubkey = std::move(pubkey_b64),
               version = std::move(offered_version), require_signed_version](std::span<const uint8_t> bytes) {
        return base::verify_minisign(bytes, signature, pubkey, version, require_signed_version);
    };
}

} // namespace qm::platform::updater

#include "platform/updater/working_dirs.h"

#include "base/siphash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace qm::platform::updater {

namespace fs = std::filesystem;

namespace {

// Hidden, so that a working base in the bundle's parent (say, the applications folder)
// does not show the working directories to the user while they exist.
constexpr std::string_view k_common_prefix = ".quillmoor-";
constexpr std::string_view k_backup_prefix = ".quillmoor-backup-";
constexpr std::string_view k_extraction_prefix = ".quillmoor-update-";
constexpr size_t k_random_length = 6;
// Any fixed key: the tag tells bundles apart, it guards nothing.
constexpr base::SipKey k_tag_key{0x726f6f6d6c6c6975ull, 0x7461642d6b726f77ull};
// A sweep that takes our new directory before we lock it is another install clearing
// up at the same moment; it never does so twice in a row in practice.
constexpr int k_make_attempts = 8;

constexpr std::string_view base_prefix(WorkingDir kind)
{
    return kind == WorkingDir::Backup ? k_backup_prefix : k_extraction_prefix;
}

bool is_random_part(std::string_view text)
{
    return text.size() == k_random_length && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// Another install (or its sweep) holds the directory, or took it away.
bool taken_by_another(std::error_code ec)
{
    return ec == std::errc::operation_would_block || ec == std::errc::no_such_file_or_directory
        || ec == std::error_code(ESTALE, std::generic_category());
}

std::string current_app_of(const fs::path& backup) { return (backup / "current_app").string(); }

// One directory that the sweep found, locked by now.
void clear(FsOps& ops, const fs::path& dir, LeftBehind kind, const fs::path& bundle, const SweepRules& rules)
{
    switch (kind) {
    case LeftBehind::Nothing:
        return;
    case LeftBehind::Extraction:
        ops.remove_all(dir);
        return;
    case LeftBehind::EarlierExtraction: {
        // Ours once renamed: an earlier build's install can no longer reach it, and should
        // this sweep be cut short, the next one finds it under this bundle's name.
        const std::string name = dir.filename().string();
        const fs::path claimed = dir.parent_path()
            / (working_dir_prefix(WorkingDir::Extraction, bundle) + name.substr(name.size() - k_random_length));
        if (!ops.rename(dir, claimed, RenameMode::NoReplace))
            ops.remove_all(claimed);
        return;
    }
    case LeftBehind::Backup:
        if (ops.exists(dir / "current_app") && !rules.app_in_place()) {
            if (rules.notice)
                rules.notice("the previous app is kept at " + current_app_of(dir) + ": no app that can start is at "
                    + bundle.string());
            return;
        }
        ops.remove_all(dir);
        return;
    case LeftBehind::EarlierBackup:
        if (ops.remove_empty_dir(dir) && ops.exists(dir / "current_app") && rules.notice)
            rules.notice("kept " + current_app_of(dir) + ": an earlier install left this app there, and it may be "
                "the only copy of it");
        return;
    }
}

} // namespace

std::string working_dir_tag(const fs::path& bundle)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(bundle, ec);
    const std::string text = (ec ? bundle : absolute).lexically_normal().string();
    char tag[9];
    std::snprintf(tag, sizeof tag, "%08x",
        static_cast<unsigned>(base::siphash_64(base::SIPHASH_2_4, k_tag_key, base::as_bytes(text)) & 0xffffffffu));
    return tag;
}

std::string working_dir_prefix(WorkingDir kind, const fs::path& bundle)
{
    return std::string(base_prefix(kind)) + working_dir_tag(bundle) + "-";
}

LeftBehind classify_working_dir(std::string_view name, std::string_view tag)
{
    for (WorkingDir kind : {WorkingDir::Backup, WorkingDir::Extraction}) {
        if (!name.starts_with(base_prefix(kind)))
            continue;
        const std::string_view rest = name.substr(base_prefix(kind).size());
        const bool backup = kind == WorkingDir::Backup;
        if (is_random_part(rest))
            return backup ? LeftBehind::EarlierBackup : LeftBehind::EarlierExtraction;
        if (rest.size() == tag.size() + 1 + k_random_length && rest.starts_with(tag) && rest[tag.size()] == '-'
            && is_random_part(rest.substr(tag.size() + 1)))
            return backup ? LeftBehind::Backup : LeftBehind::Extraction;
    }
    return LeftBehind::Nothing;
}

std::vector<fs::path> working_base_candidates(FsOps& ops, const fs::path& bundle)
{
    std::vector<fs::path> bases;
    for (const fs::path& candidate : {ops.temp_directory(), bundle.parent_path()}) {
        if (!candidate.empty() && std::find(bases.begin(), bases.end(), candidate) == bases.end())
            bases.push_back(candidate);
    }
    return bases;
}

Result<void> make_working_dir(FsOps& ops, const fs::path& base, WorkingDir kind, const fs::path& bundle,
    fs::path& dir, FolderLock& lock)
{
    const std::string prefix = working_dir_prefix(kind, bundle);
    for (int attempt = 0; attempt < k_make_attempts; ++attempt) {
        fs::path made;
        if (auto ec = ops.make_unique_dir(base, prefix, made))
            return Error(os_message(ec));
        // Any other failure is a file system without locks: the install goes on, and
        // sweeps, unable to lock the directory either, leave it alone.
        if (!taken_by_another(ops.lock_dir(made, lock))) {
            dir = std::move(made);
            return success();
        }
    }
    return Error(base.string() + ": every working directory made was taken by another install's clean-up");
}

void sweep_working_dirs(FsOps& ops, const fs::path& bundle, const SweepRules& rules)
{
    const std::string tag = working_dir_tag(bundle);
    for (const fs::path& base : working_base_candidates(ops, bundle)) {
        std::vector<std::string> names;
        if (ops.list_dir(base, k_common_prefix, names))
            continue;
        for (const std::string& name : names) {
            const LeftBehind kind = classify_working_dir(name, tag);
            if (kind == LeftBehind::Nothing)
                continue;
            // In use by a running install, another user's, not a directory, or gone.
            FolderLock lock;
            if (ops.lock_dir(base / name, lock))
                continue;
            clear(ops, base / name, kind, bundle, rules);
        }
    }
}

} // namespace qm::platform::updater

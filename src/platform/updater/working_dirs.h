#pragma once
// The working directories of an install: how they are named, how an install holds them
// while it runs, and how a later install clears those that an earlier one left behind
// (killed part-way by a power cut or a log-out, or unable to remove an old bundle).
//
// Names: "<prefix><tag>-<6 random characters>", the tag a short hash of the bundle's
// path, so that an install clears this bundle's directories and leaves those of another
// copy of the app alone. Each install holds an advisory lock (flock) on its directories
// until it ends; the sweep skips every directory it cannot lock.
//
// Earlier builds named them "<prefix><6 random characters>", without a tag, so such a
// directory may be any copy's. An extraction directory never holds the only copy of an
// app (before the swap it holds the new bundle, after it the one the new bundle
// displaced), so these go too: renamed into this bundle's names first, so that an install
// of an earlier build that is still running can never swap a half-removed tree into place.
// Their backup directories go only when empty (rmdir, which refuses a directory that
// anything moved into meanwhile); one that holds an app stays, and the sweep says where:
// nothing tells whose bundle it was, nor whether that bundle still stands.

#include "base/result.h"
#include "platform/updater/fs_ops.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform::updater {

enum class WorkingDir { Backup, Extraction };

// The short hash of the bundle's path that names its working directories.
std::string working_dir_tag(const std::filesystem::path& bundle);

// "<prefix><tag>-": a working directory's name before its random part.
std::string working_dir_prefix(WorkingDir kind, const std::filesystem::path& bundle);

// What a name in a working base is to the sweep of the bundle whose tag is `tag`.
enum class LeftBehind { Nothing, Backup, Extraction, EarlierBackup, EarlierExtraction };
LeftBehind classify_working_dir(std::string_view name, std::string_view tag);

// The temporary directory and the bundle's parent, in that order, each once: where
// working directories are made (those of them on the bundle's file system) and swept.
std::vector<std::filesystem::path> working_base_candidates(FsOps& ops, const std::filesystem::path& bundle);

// Makes a new working directory of the bundle in `base` and locks it. A sweep may take
// a directory between its making and the lock (to the sweep it is one that nobody holds);
// then another is made. On a file system without locks the directory stays unlocked.
Result<void> make_working_dir(FsOps& ops, const std::filesystem::path& base, WorkingDir kind,
    const std::filesystem::path& bundle, std::filesystem::path& dir, FolderLock& lock);

struct SweepRules {
    // Whether an app that can start stands at the bundle location; when none does, a
    // backup's "current_app" may be the only copy of the app, and stays.
    std::function<bool()> app_in_place;
    // Hears where a backup is kept, one sentence each.
    std::function<void(const std::string&)> notice;
};

// Clears the working directories of the bundle (and the untagged ones of earlier
// builds) in the working bases, as the header says. Never fails: what cannot be removed
// now is left to the next install.
void sweep_working_dirs(FsOps& ops, const std::filesystem::path& bundle, const SweepRules& rules);

} // namespace qm::platform::updater

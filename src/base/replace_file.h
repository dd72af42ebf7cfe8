#pragma once
// Replaces a file's content in one step: the new content goes to a new file beside
// it, made for the user alone, written in full, flushed to the disk and only then
// renamed over the old one. Whatever fails on the way (a full disk, a file size
// limit, a folder in which no file can be made), the old file stays as it was, byte
// for byte, and the new file is removed.
//
// A process killed during those steps leaves its new file behind, named
// `<file>.new-` and six letters or digits. The new file is locked (flock) by the
// write from its making until its rename, so a later start can tell such a leftover
// from the new file of a write that runs at that moment, in any process.

#include "base/result.h"

#include <filesystem>
#include <string_view>

namespace qm::base {

// The error says which step failed and why, without naming `path`.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content);

// Removes the new files that writes of `path` left when they were cut short: regular
// files of the exact name the write gives them, held by no write that runs. Passes
// over everything else, and over what cannot be removed.
void remove_abandoned_new_files(const std::filesystem::path& path);

} // namespace qm::base

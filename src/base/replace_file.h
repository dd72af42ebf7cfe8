#pragma once
// Replaces a file's content in one step: the new content goes to a new file beside
// it, made for the user alone, written in full, flushed to the disk and only then
// renamed over the old one. Whatever fails on the way (a full disk, a file size
// limit, a folder in which no file can be made), the old file stays as it was, byte
// for byte, and the new file is removed.

#include "base/result.h"

#include <filesystem>
#include <string_view>

namespace qm::base {

// The error says which step failed and why, without naming `path`.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content);

} // namespace qm::base

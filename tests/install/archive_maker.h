#pragma once
// Builds real update archives in memory (tar, gzip-compressed unless asked
// otherwise) for the install tests and the unpack fuzz target's seeds.

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qm::test {

enum class EntryKind { File, Dir, Symlink, Hardlink, Fifo };
enum class Compression { Gzip, None };

struct TarEntry {
    std::string path;
    EntryKind kind = EntryKind::File;
    std::string data; // file content, or the link target
    mode_t mode = 0644;
    time_t mtime = 1'000'000'000; // 2001
};

std::vector<uint8_t> make_archive(const std::vector<TarEntry>& entries, Compression compression = Compression::Gzip);

// A gzip stream of the bytes as they are (a damaged tar stays damaged).
std::vector<uint8_t> gzip(const std::vector<uint8_t>& bytes);

// Example.app/Contents/MacOS/example holding `content`, with its directories.
std::vector<TarEntry> bundle_entries(const std::string& content, const std::string& top = "Example.app");

} // namespace qm::test

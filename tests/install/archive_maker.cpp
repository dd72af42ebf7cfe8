/*
 * Builds test archives in memory with libarchive. make_archive turns TarEntry records into a
 * pax-restricted tar, gzip-filtered unless Compression::None is asked for, and every write is
 * streamed through append into the returned byte vector. gzip compresses arbitrary bytes as one
 * raw stream without reading them as tar. bundle_entries supplies a small bundle tree. Errors from
 * open, header and close surface as std::runtime_error through check.
 */
#include "archive_maker.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace qm::test {

namespace {

// Write callback: out is the vector handed to archive_write_open as client data, and returning
// size reports every byte as taken.
la_ssize_t append(struct archive*, void* out, const void* data, size_t size)
{
    auto* bytes = static_cast<std::vector<uint8_t>*>(out);
    bytes->insert(bytes->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return static_cast<la_ssize_t>(size);
}

void check(int rc, struct archive* a)
{
    // A warning counts as success; only worse codes throw, with libarchive's message or a fallback
    // text.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
        throw std::runtime_error(archive_error_string(a) ? archive_error_string(a) : "archive write failed");
}

} // namespace

std::vector<uint8_t> make_archive(const std::vector<TarEntry>& entries, Compression compression)
{
    std::vector<uint8_t> bytes;
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (compression == Compression::Gzip)
        archive_write_add_filter_gzip(a);
    // A last-block size of 1 stops libarchive from padding the final block, so the output ends
    // where the archive data ends.
    archive_write_set_bytes_in_last_block(a, 1);
    check(archive_write_open(a, &bytes, nullptr, append, nullptr), a);
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        archive_entry_set_mtime(entry, e.mtime, 0);
        switch (e.kind) {
        case EntryKind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // Only regular files carry a size; a 3-byte data string gives a header size of 3,
            // followed by those 3 bytes.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
            break;
        case EntryKind::Dir:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case EntryKind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.data.c_str());
            break;
        case EntryKind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.data.c_str());
            // data names the link target here, not content, so the size is 0 and no data is
            // written below.
            archive_entry_set_size(entry, 0);
            break;
        case EntryKind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        check(archive_write_header(a, entry), a);
        if (e.kind == EntryKind::File && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    check(archive_write_close(a), a);
    archive_write_free(a);
    return bytes;
}

std::vector<uint8_t> gzip(const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> out;
    struct archive* a = archive_write_new();
    // The raw format takes one entry whose header gives only a type and size, so the output is
    // just the gzip of bytes.
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    check(archive_write_open(a, &out, nullptr, append, nullptr), a);
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    check(archive_write_header(a, entry), a);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(entry);
    check(archive_write_close(a), a);
    archive_write_free(a);
    return out;
}

std::vector<TarEntry> bundle_entries(const std::string& content, const std::string& top)
{
    // Directory paths end in '/', and each entry keeps the default mtime.
    return {
        {top + "/", EntryKind::Dir, "", 0755},
        {top + "/Contents/", EntryKind::Dir, "", 0755},
        {top + "/Contents/MacOS/", EntryKind::Dir, "", 0755},
        {top + "/Contents/MacOS/example", EntryKind::File, content, 0755},
        {top + "/Contents/Info.plist", EntryKind::File, "<plist/>", 0644},
    };
}

} // namespace qm::test

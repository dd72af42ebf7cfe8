// Unpacking the update archive into the extraction directory.
//
// libarchive's disk writer refuses ".." and paths through symbolic links on disk; on top
// of that every entry is checked here against what the archive itself has written, so
// that a hostile archive is refused with a clear message before anything is written for
// the offending entry. Entry paths are handed to the writer as absolute paths inside the
// (canonical) extraction directory, which is why the writer's own refusal of absolute
// paths cannot be used: the archive's absolute paths are refused here instead.

#include "platform/updater/install.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <set>
#include <vector>

namespace qm::platform::updater {

namespace fs = std::filesystem;

namespace {

struct ReaderDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;
using Writer = std::unique_ptr<struct archive, WriterDeleter>;

constexpr int k_disk_flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT
    | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

using Components = std::vector<std::string>;

std::string join(const Components& parts)
{
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty())
            text += '/';
        text += part;
    }
    return text;
}

// An entry's path below the archive's top-level directory, as components.
Result<Components> path_below_top(std::string_view name)
{
    if (name.empty())
        return Error("an entry of the update archive has no name");
    if (name.front() == '/')
        return Error("the update archive's entry " + std::string(name) + " has an absolute path");
    const std::string_view whole = name;
    Components parts;
    while (!name.empty()) {
        size_t slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (part == "..")
            return Error("the update archive's entry " + std::string(whole) + " leads outside the extraction directory");
        // "." and empty components name nothing, a leading "./" included: tar writes
        // "./Example.app/Contents/..." when told to pack "./Example.app".
        if (part.empty() || part == ".")
            continue;
        parts.emplace_back(part);
    }
    if (!parts.empty())
        parts.erase(parts.begin());
    return parts;
}

// What the archive has written so far, to judge later entries by.
class EntryGuard {
public:
    // Checks an entry and answers its path below the top-level directory ("" for the top).
    Result<std::string> admit(struct archive_entry* entry)
    {
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        Components parts = QM_TRY(path_below_top(name));
        QM_TRY_VOID(check_not_under_link(parts, name));
        const char* link_target = archive_entry_hardlink(entry);
        const mode_t type = archive_entry_filetype(entry);
        if (parts.empty() && (link_target || type != AE_IFDIR))
            return Error("the update archive's top-level entry " + name + " is not a directory");
        if (link_target) {
            Components target = QM_TRY(path_below_top(link_target));
            QM_TRY_VOID(check_not_under_link(target, name));
            if (!m_files.count(join(target)))
                return Error("the update archive's entry " + name + " links to " + link_target
                    + ", which is not a file of the archive");
        } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return Error("the update archive's entry " + name + " is neither a file, a directory nor a link");
        }
        return join(parts);
    }

    void record(struct archive_entry* entry, const std::string& path)
    {
        const bool symlink = !archive_entry_hardlink(entry) && archive_entry_filetype(entry) == AE_IFLNK;
        const bool file = archive_entry_hardlink(entry) || archive_entry_filetype(entry) == AE_IFREG;
        m_links.erase(path);
        m_files.erase(path);
        if (symlink)
            m_links.insert(path);
        if (file)
            m_files.insert(path);
    }

    // Resolves an admitted hard-link target to its place below the top-level directory.
    static std::string link_target_below_top(struct archive_entry* entry)
    {
        return join(path_below_top(archive_entry_hardlink(entry)).value());
    }

private:
    // An entry below a symbolic link of the archive would be written wherever the link points.
    Result<void> check_not_under_link(const Components& parts, const std::string& name) const
    {
        std::string prefix;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            prefix += (i ? "/" : "") + parts[i];
            if (m_links.count(prefix))
                return Error("the update archive's entry " + name + " lies under the symbolic link " + prefix);
        }
        return success();
    }

    std::set<std::string> m_links;
    std::set<std::string> m_files;
};

Result<Reader> open_reader(std::span<const uint8_t> bytes)
{
    Reader reader(archive_read_new());
    if (!reader)
        return Error("the archive reader could not be created");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_failed(archive_read_open_memory(reader.get(), bytes.data(), bytes.size())))
        return Error(archive_failure_text(reader.get(), ArchiveSide::Reader));
    return reader;
}

Result<Writer> open_writer()
{
    Writer disk(archive_write_disk_new());
    if (!disk)
        return Error("the archive writer could not be created");
    archive_write_disk_set_options(disk.get(), k_disk_flags);
    return disk;
}

// The archive's entries keep their permission bits, never set-id or sticky bits.
void place_entry(struct archive_entry* entry, const fs::path& root, const std::string& path)
{
    archive_entry_set_pathname(entry, (path.empty() ? root : root / path).c_str());
    if (archive_entry_hardlink(entry))
        archive_entry_set_hardlink(entry, (root / EntryGuard::link_target_below_top(entry)).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
}

} // namespace

Result<void> unpack_update_archive(std::span<const uint8_t> bytes, const fs::path& extraction_dir, FsOps& ops)
{
    // The disk writer refuses paths through symbolic links, those of the directory's own
    // path included (a temporary directory reached through a link, say).
    std::error_code ec;
    const fs::path root = fs::canonical(extraction_dir, ec);
    if (ec)
        return Error(os_message(ec));

    Reader reader = QM_TRY(open_reader(bytes));
    Writer disk = QM_TRY(open_writer());
    EntryGuard guard;
    size_t files_below_top = 0;
    for (bool first = true;; first = false) {
        struct archive_entry* entry = nullptr;
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (archive_failed(rc))
            return Error(archive_failure_text(reader.get(), ArchiveSide::Reader));
        if (first && archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
            return Error("the update archive is not gzip-compressed");
        const std::string path = QM_TRY(guard.admit(entry));
        place_entry(entry, root, path);
        if (auto written = ops.write_entry(disk.get(), reader.get(), entry); !written.ok())
            return Error((path.empty() ? "the top-level folder" : path) + ": " + written.error_message());
        guard.record(entry, path);
        files_below_top += path.empty() ? 0 : 1;
    }
    // Directory times and permissions are set last, when the writer closes.
    if (archive_failed(archive_write_close(disk.get())))
        return Error(archive_failure_text(disk.get(), ArchiveSide::DiskWriter));
    // An empty bundle would replace the application with nothing.
    if (files_below_top == 0)
        return Error("the update archive holds no application");
    return success();
}

} // namespace qm::platform::updater

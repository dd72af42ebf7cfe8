#include "base/replace_file.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace qm::base {

namespace {

// `<file>.new-XXXXXX`, as mkostemp fills the X's in: letters and digits.
constexpr std::string_view NEW_FILE_SUFFIX = ".new-";
constexpr size_t NEW_FILE_TAG_LENGTH = 6;

// Tries before a new file that a sweep keeps removing counts as one that cannot be made.
constexpr int NEW_FILE_ATTEMPTS = 5;

bool is_tag_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_new_file_name(std::string_view name, std::string_view file_name)
{
    if (!name.starts_with(file_name) || !name.substr(file_name.size()).starts_with(NEW_FILE_SUFFIX))
        return false;
    std::string_view tag = name.substr(file_name.size() + NEW_FILE_SUFFIX.size());
    return tag.size() == NEW_FILE_TAG_LENGTH && std::all_of(tag.begin(), tag.end(), is_tag_character);
}

Error step_failed(std::string_view step, int error)
{
    return Error(std::string(step) + ": " + std::strerror(error));
}

Result<void> write_all(int fd, std::string_view content)
{
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return step_failed("cannot write a new file beside it", errno);
        content.remove_prefix(size_t(written));
    }
    return success();
}

// Fills, flushes and closes the new file; the caller removes it when this fails.
Result<void> fill(int fd, std::string_view content)
{
    auto written = write_all(fd, content);
    if (written && ::fsync(fd) != 0)
        written = step_failed("cannot flush a new file beside it", errno);
    // A close can report what writing back to the disk ran into.
    if (::close(fd) != 0 && written)
        written = step_failed("cannot flush a new file beside it", errno);
    return written;
}

// Once the rename is done the new content is in place; flushing the folder makes the
// rename itself survive a power cut, and a folder that cannot be flushed changes
// nothing of that.
void flush_folder(const std::filesystem::path& folder)
{
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    UniqueFd owned(fd);
    (void)::fsync(owned.get());
}

struct NewFile {
    std::string path;
    UniqueFd lock;  // holds the flock until it is closed
};

// The new file, made for the user alone (0600) and locked. A sweep may remove it in
// the moment between its making and its locking; its link count tells, and another
// is made. A file system without flock leaves it unlocked, and no sweep removes it.
Result<NewFile> make_new_file(const std::filesystem::path& path)
{
    for (int attempt = 0; attempt < NEW_FILE_ATTEMPTS; ++attempt) {
        NewFile file{path.string() + std::string(NEW_FILE_SUFFIX) + std::string(NEW_FILE_TAG_LENGTH, 'X'), {}};
        file.lock = UniqueFd(::mkostemp(file.path.data(), O_CLOEXEC));
        if (!file.lock)
            return step_failed("cannot make a new file beside it", errno);
        struct stat status {};
        if (::flock(file.lock.get(), LOCK_EX) != 0 || ::fstat(file.lock.get(), &status) != 0 || status.st_nlink > 0)
            return file;
    }
    return Error("cannot make a new file beside it: another process removed it each time");
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes `name` in `folder` when it is a regular file that no write holds.
void remove_if_abandoned(int folder, const std::string& name)
{
    struct stat named {};
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode))
        return;
    UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!file || ::fstat(file.get(), &opened) != 0 || !same_file(opened, named))
        return;
    // A write that runs holds the lock until its rename; a killed one holds nothing.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    // Still the file under that name: not renamed into place meanwhile.
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(opened, named))
        return;
    ::unlinkat(folder, name.c_str(), 0);
}

} // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view content)
{
    auto made = make_new_file(path);
    if (!made)
        return made.error();
    NewFile& file = *made;
    // Filled through a second descriptor, whose close reports what writing back ran
    // into; the first keeps the lock until the new file has its final name.
    int fd = ::fcntl(file.lock.get(), F_DUPFD_CLOEXEC, 0);
    auto filled = fd < 0 ? Result<void>(step_failed("cannot write a new file beside it", errno)) : fill(fd, content);
    if (filled && ::rename(file.path.c_str(), path.c_str()) != 0)
        filled = step_failed("cannot rename a new file over it", errno);
    if (!filled) {
        ::unlink(file.path.c_str());
        return filled;
    }
    file.lock = UniqueFd();
    flush_folder(path.parent_path());
    return success();
}

void remove_abandoned_new_files(const std::filesystem::path& path)
{
    const std::filesystem::path folder_path = path.parent_path().empty() ? "." : path.parent_path();
    UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return;
    const std::string file_name = path.filename();
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder_path, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename();
        if (is_new_file_name(name, file_name))
            remove_if_abandoned(folder.get(), name);
    }
}

} // namespace qm::base

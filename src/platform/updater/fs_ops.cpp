/*
 * Implements the install's file-system and process operations on Linux with POSIX calls,
 * libarchive and posix_spawn, turning each failing call's errno into a std::error_code so that the
 * install can decide by it. Helpers in the anonymous namespace back the public methods: random
 * six-character names for make_unique_dir, a PATH search and a display check that gate
 * run_privileged, a descriptor-relative recursive removal behind remove_all, and spawn attributes
 * that reset signals for run_and_wait. real_fs_ops hands out one function-local instance with no
 * state of its own.
 */
#include "platform/updater/fs_ops.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp so that the child gets the calling process's environment, the display
// variables checked below included.
extern char** environ;

namespace qm::platform::updater {

namespace fs = std::filesystem;

namespace {

// Reads errno when called, so it must come right after the failing call, before anything else can
// change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Six characters from [A-Za-z0-9], as mkdtemp would pick them.
std::string random_suffix()
{
    // 62 characters: a byte b < 248 picks alphabet[b % 62].
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    while (suffix.size() < 6) {
        unsigned char bytes[16];
        // A short or failed read drops the whole batch and tries again; the loop ends only once
        // six characters are gathered.
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
            continue;
        // Example: byte 70 gives 70 % 62 = 8, 'I'; byte 250 is skipped. Sixteen bytes usually
        // yield six characters at once, and the rest are ignored.
        for (unsigned char b : bytes) {
            // 248 = 4 * 62: drop the bytes above it so every character is equally likely.
            if (b < 248 && suffix.size() < 6)
                suffix.push_back(alphabet[b % alphabet.size()]);
        }
    }
    return suffix;
}

bool program_in_path(const char* name)
{
    const char* path = std::getenv("PATH");
    // Without PATH the search falls back to /usr/bin and /bin.
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // When no colon is left, the last entry has just been taken and the loop ends.
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        // Empty entries are skipped here, so a leading, trailing or doubled colon never means the
        // current directory.
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// Removes `name` in the directory `parent_fd` (a whole path with AT_FDCWD) with whatever
// it holds, giving our own directories the owner's permissions on the way down. Answers
// the first failure; removes what it can all the same.
std::error_code remove_tree_at(int parent_fd, const char* name)
{
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a symbolic link count as a non-directory, so it is unlinked and
    // never descended into.
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::error_code() : last_error();
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT ? std::error_code() : last_error();
    // Example: our directory at 0555 becomes 0755 so that it can be listed and emptied; the
    // chmod's outcome is ignored, and a failure shows up in openat or unlinkat below.
    if (st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
        ::fchmodat(parent_fd, name, (st.st_mode & 07777) | S_IRWXU, 0);
    std::error_code first;
    // O_NOFOLLOW: if the name has become a symbolic link since the fstatat, the open fails rather
    // than descend through it.
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // On success fdopendir owns fd and closedir closes it; otherwise fd is closed by hand.
    if (DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr) {
        // The names first, as rm does: a directory changing under readdir may skip entries.
        std::vector<std::string> children;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view child = entry->d_name;
            if (child != "." && child != "..")
                children.emplace_back(child);
        }
        for (const std::string& child : children) {
            // Recursing relative to the open directory keeps the walk inside it even if an
            // ancestor path is renamed meanwhile.
            if (auto ec = remove_tree_at(::dirfd(dir), child.c_str()); ec && !first)
                first = ec;
        }
        ::closedir(dir);
    } else {
        first = last_error();
        if (fd >= 0)
            ::close(fd);
    }
    // The directory itself is still tried after a child failed; ENOENT means it is already gone.
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first)
        first = last_error();
    return first;
}

bool has_graphical_session()
{
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    // A variable that is set but empty does not count as a session.
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// Spawn attributes under which the child starts as a fresh program would: no signal
// blocked, every signal at its default action. The caller's state is not for it:
// the install runs while the shell quits, on whatever thread, and the libraries
// ignore SIGPIPE for the whole process; pkexec and its prompt would inherit that.
class CleanSignals {
public:
    CleanSignals()
    {
        // The child gets an empty signal mask and every signal reset to its default action.
        posix_spawnattr_init(&m_attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&m_attributes, &none);
        posix_spawnattr_setsigdefault(&m_attributes, &all);
        // Without these flags the mask and default set above would be ignored.
        posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~CleanSignals() { posix_spawnattr_destroy(&m_attributes); }
    CleanSignals(const CleanSignals&) = delete;
    CleanSignals& operator=(const CleanSignals&) = delete;

    const posix_spawnattr_t* attributes() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

} // namespace

std::string os_message(std::error_code error)
{
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// ARCHIVE_OK is 0, so ARCHIVE_WARN and ARCHIVE_FATAL fail, while ARCHIVE_EOF (1) does not.
bool archive_failed(ssize_t status) { return status < ARCHIVE_OK; }

std::string archive_failure_text(struct archive* archive, ArchiveSide side)
{
    const char* text = archive_error_string(archive);
    if (side == ArchiveSide::Reader)
        return text ? text : "the update archive cannot be read";
    std::string message = text ? text : "the update archive could not be written";
    // The writer's own refusals carry ARCHIVE_ERRNO_MISC (-1) or no number.
    if (const int error = archive_errno(archive); error > 0)
        message += ": " + os_message({error, std::generic_category()});
    return message;
}

bool is_permission_denied(std::error_code error)
{
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

int run_and_wait(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // posix_spawnp needs a null-terminated array; the pointers stay valid only while `argv` lives.
    args.push_back(nullptr);
    CleanSignals clean;
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, clean.attributes(), args.data(), environ) != 0)
        return -1;
    int status = 0;
    // Waiting resumes after a signal interrupts it; any other error gives up with -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child killed by a signal answers -1, the same as one that never started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::error_code FsOps::device_of(const fs::path& path, FollowLinks follow, dev_t& device)
{
    struct stat st {};
    int rc = follow == FollowLinks::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0)
        return last_error();
    device = st.st_dev;
    return {};
}

bool FsOps::exists(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

fs::path FsOps::temp_directory()
{
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    // Falls back to /tmp when temp_directory_path reports an error.
    return ec ? fs::path("/tmp") : dir;
}

std::optional<fs::path> FsOps::home_directory()
{
    // An empty HOME counts as unset, and the password database is asked instead.
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // An entry that does not fit the 4096-byte buffer, or a missing entry, ends in nullopt.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

std::error_code FsOps::make_unique_dir(const fs::path& base, std::string_view prefix, fs::path& created)
{
    // Up to 100 names are tried; only EEXIST leads to another, and 100 collisions answer
    // file_exists.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = base / (std::string(prefix) + random_suffix());
        // mkdir fails on any existing name, so the directory created is always a new one.
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            created = candidate;
            return {};
        }
        if (errno != EEXIST)
            return last_error();
    }
    return std::make_error_code(std::errc::file_exists);
}

std::error_code FsOps::lock_dir(const fs::path& dir, FolderLock& lock)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? std::make_error_code(std::errc::not_a_directory) : last_error();
    // `held` owns the descriptor, so every early return below closes it.
    FolderLock held(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0)
        return last_error();
    if (opened.st_uid != ::geteuid())
        return std::make_error_code(std::errc::operation_not_permitted);
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return last_error();
    // The path may have been removed, or made anew, between the opening and the lock.
    struct stat now {};
    if (::lstat(dir.c_str(), &now) != 0)
        return last_error();
    // Same device and inode means the path still names the directory locked.
    if (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino)
        return std::error_code(ESTALE, std::generic_category());
    // `lock` changes only on full success.
    lock = std::move(held);
    return {};
}

std::error_code FsOps::list_dir(const fs::path& dir, std::string_view prefix, std::vector<std::string>& names)
{
    DIR* stream = ::opendir(dir.c_str());
    if (!stream)
        return last_error();
    // readdir answers null both at the end and on error; errno is cleared first so that only an
    // error leaves it set. With an empty prefix, "." and ".." are listed too.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        if (std::string_view(entry->d_name).starts_with(prefix))
            names.emplace_back(entry->d_name);
    }
    const std::error_code ec = errno ? last_error() : std::error_code();
    ::closedir(stream);
    return ec;
}

std::error_code FsOps::mode_of(const fs::path& path, mode_t& mode)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return last_error();
    mode = st.st_mode;
    return {};
}

Result<void> FsOps::write_entry(struct archive* disk, struct archive* reader, struct archive_entry* entry)
{
    if (archive_failed(archive_write_header(disk, entry)))
        return Error(archive_failure_text(disk, ArchiveSide::DiskWriter));
    // Entries of size zero (directories, links, empty files) skip the data loop.
    if (archive_entry_size(entry) > 0) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            int rc = archive_read_data_block(reader, &block, &size, &offset);
            if (rc == ARCHIVE_EOF)
                break;
            if (archive_failed(rc))
                return Error(archive_failure_text(reader, ArchiveSide::Reader));
            // The reader's offset goes to the writer, so a block lands at its position in the
            // file.
            if (archive_failed(archive_write_data_block(disk, block, size, offset)))
                return Error(archive_failure_text(disk, ArchiveSide::DiskWriter));
        }
    }
    if (archive_failed(archive_write_finish_entry(disk)))
        return Error(archive_failure_text(disk, ArchiveSide::DiskWriter));
    return success();
}

std::error_code FsOps::watch_writeback(const fs::path& dir, WritebackWatch& watch)
{
    // Opening samples the file system's error state: errors from now on are ours to hear.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return last_error();
    // The descriptor stays in `watch`; syncfs on it reports writeback errors since this open.
    watch = WritebackWatch(fd);
    return {};
}

std::error_code FsOps::flush_file_system(const WritebackWatch& watch)
{
    // One pass and one journal commit for the whole bundle: syncing file by file costs a
    // commit and a cache flush per file, ten times as long for a bundle of 500 entries.
    return ::syncfs(watch.get()) == 0 ? std::error_code() : last_error();
}

std::error_code FsOps::chmod(const fs::path& path, mode_t mode)
{
    return ::chmod(path.c_str(), mode) == 0 ? std::error_code() : last_error();
}

std::error_code FsOps::exchange(const fs::path& a, const fs::path& b)
{
    // Both paths must exist; the swap is one step, so neither name is ever missing.
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? std::error_code()
                                                                                      : last_error();
}

std::error_code FsOps::rename(const fs::path& from, const fs::path& to, RenameMode mode)
{
    if (mode == RenameMode::Replace)
        return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    // EINVAL is taken as a file system without RENAME_NOREPLACE; other errors are answered as they
    // are.
    if (errno != EINVAL)
        return last_error();
    // A file system without the no-replace flag: check first; the window is small and the
    // callers only move into names they have just seen free.
    if (exists(to))
        return std::make_error_code(std::errc::file_exists);
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code FsOps::remove_all(const fs::path& path)
{
    return remove_tree_at(AT_FDCWD, path.c_str());
}

std::error_code FsOps::remove_empty_dir(const fs::path& path)
{
    return ::rmdir(path.c_str()) == 0 ? std::error_code() : last_error();
}

void FsOps::touch(const fs::path& path)
{
    // The exit status is dropped.
    run_and_wait({"touch", path.string()});
}

Result<void> FsOps::run_privileged(const std::string& script)
{
    // Checked in this order: a session, then pkexec, before anything is run.
    if (!has_graphical_session())
        return Error("there is no graphical session to ask for the administrator's password");
    if (!program_in_path("pkexec"))
        return Error("pkexec is not available");
    // The whole script is one argument to sh -c.
    const int status = run_and_wait({"pkexec", "/bin/sh", "-c", script});
    switch (status) {
    case 0:
        return success();
    case -1:
        return Error("pkexec could not be run to its end");
    // pkexec's own answers; the script's moves exit with 1.
    case 126:
        return Error("the password prompt was dismissed");
    case 127:
        return Error("pkexec refused: not authorized, or no password prompt could be shown (status 127)");
    // Any other status, such as 1 from the script's own moves, is reported with its number.
    default:
        return Error("the replacement script failed with status " + std::to_string(status));
    }
}

FsOps& real_fs_ops()
{
    // Constructed on the first call and shared by every caller afterwards.
    static FsOps ops;
    return ops;
}

} // namespace qm::platform::updater

#include "platform/updater/fs_ops.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qm::platform::updater {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Six characters from [A-Za-z0-9], as mkdtemp would pick them.
std::string random_suffix()
{
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    while (suffix.size() < 6) {
        unsigned char bytes[16];
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
            continue;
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
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

bool has_graphical_session()
{
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

} // namespace

std::string os_message(std::error_code error)
{
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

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
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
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
    return ec ? fs::path("/tmp") : dir;
}

std::optional<fs::path> FsOps::home_directory()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

std::error_code FsOps::make_unique_dir(const fs::path& base, std::string_view prefix, fs::path& created)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = base / (std::string(prefix) + random_suffix());
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            created = candidate;
            return {};
        }
        if (errno != EEXIST)
            return last_error();
    }
    return std::make_error_code(std::errc::file_exists);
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
            if (archive_failed(archive_write_data_block(disk, block, size, offset)))
                return Error(archive_failure_text(disk, ArchiveSide::DiskWriter));
        }
    }
    if (archive_failed(archive_write_finish_entry(disk)))
        return Error(archive_failure_text(disk, ArchiveSide::DiskWriter));
    return success();
}

WritebackWatch::~WritebackWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::error_code FsOps::watch_writeback(const fs::path& dir, WritebackWatch& watch)
{
    // Opening samples the file system's error state: errors from now on are ours to hear.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return last_error();
    watch = WritebackWatch(fd);
    return {};
}

std::error_code FsOps::flush_file_system(const WritebackWatch& watch)
{
    // One pass and one journal commit for the whole bundle: syncing file by file costs a
    // commit and a cache flush per file, ten times as long for a bundle of 500 entries.
    return ::syncfs(watch.fd()) == 0 ? std::error_code() : last_error();
}

std::error_code FsOps::chmod(const fs::path& path, mode_t mode)
{
    return ::chmod(path.c_str(), mode) == 0 ? std::error_code() : last_error();
}

std::error_code FsOps::exchange(const fs::path& a, const fs::path& b)
{
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? std::error_code()
                                                                                      : last_error();
}

std::error_code FsOps::rename(const fs::path& from, const fs::path& to, RenameMode mode)
{
    if (mode == RenameMode::Replace)
        return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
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
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec;
}

void FsOps::touch(const fs::path& path)
{
    run_and_wait({"touch", path.string()});
}

Result<void> FsOps::run_privileged(const std::string& script)
{
    if (!has_graphical_session())
        return Error("no graphical session to ask for administrator rights");
    if (!program_in_path("pkexec"))
        return Error("pkexec is not available to ask for administrator rights");
    int status = run_and_wait({"pkexec", "/bin/sh", "-c", script});
    if (status == 0)
        return success();
    if (status == 126 || status == 127)
        return Error("administrator rights were refused");
    return Error("the replacement script failed with status " + std::to_string(status));
}

FsOps& real_fs_ops()
{
    static FsOps ops;
    return ops;
}

} // namespace qm::platform::updater

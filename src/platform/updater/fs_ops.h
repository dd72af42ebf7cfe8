#pragma once
// The file-system and process operations that installing an update performs,
// behind one interface so that the install's decisions (swap, fallback,
// privileged replacement, recovery) can be driven through every failure the
// system can report. The product uses `real_fs_ops()`; a caller may pass its
// own subclass, which usually forwards to the real operations.
//
// Operations report failures as the system's error codes, because the install
// decides by them (a refused permission leads to the privileged replacement).
// None of them follows a symbolic link at its last component unless it says so.

#include "base/result.h"
#include "base/unique_fd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

struct archive;
struct archive_entry;

namespace qm::platform::updater {

enum class FollowLinks { No, Yes };
enum class RenameMode { Replace, NoReplace };

// A folder of a file system, open, through which the writeback errors of that file
// system since the opening are reported.
using WritebackWatch = base::UniqueFd;

// A folder held open under an exclusive advisory lock (flock) until it is closed.
using FolderLock = base::UniqueFd;

class FsOps {
public:
    virtual ~FsOps() = default;

    // The device (file system) a path lies on: lstat with FollowLinks::No, stat otherwise.
    virtual std::error_code device_of(const std::filesystem::path& path, FollowLinks follow, dev_t& device);

    // Whether anything (a dangling symbolic link included) is at the path.
    virtual bool exists(const std::filesystem::path& path);

    // The system's temporary directory ($TMPDIR, else /tmp) and the user's home ($HOME, else
    // the password database). Neither is checked for existence here.
    virtual std::filesystem::path temp_directory();
    virtual std::optional<std::filesystem::path> home_directory();

    // Creates a new directory `base/<prefix><6 random characters>` with mode 0700, never
    // reusing an existing name; its path goes to `created`.
    virtual std::error_code make_unique_dir(const std::filesystem::path& base, std::string_view prefix,
        std::filesystem::path& created);

    // Takes the exclusive lock of a directory of ours without waiting. Fails with ENOTDIR
    // for anything but a directory (a symbolic link included), EPERM for another user's,
    // EWOULDBLOCK while another handle holds the lock, and ESTALE when, by the time the lock
    // is held, the path names another directory than the one locked.
    virtual std::error_code lock_dir(const std::filesystem::path& dir, FolderLock& lock);

    // The names in a directory that begin with `prefix`.
    virtual std::error_code list_dir(const std::filesystem::path& dir, std::string_view prefix,
        std::vector<std::string>& names);

    // The type and permission bits of what is at a path (lstat).
    virtual std::error_code mode_of(const std::filesystem::path& path, mode_t& mode);

    // Writes one archive entry (header, data, finish) through libarchive's disk writer. The
    // entry's path names already point where it belongs; the caller has checked them.
    virtual Result<void> write_entry(struct archive* disk, struct archive* reader, struct archive_entry* entry);

    // Starts watching the writeback of the file system that holds `dir`.
    virtual std::error_code watch_writeback(const std::filesystem::path& dir, WritebackWatch& watch);

    // Writes every file and folder of the watched file system through to the disk (syncfs)
    // and reports a write to it that failed since the watch began, also one whose failure
    // nobody heard of: the disk writer closes its files without looking at the outcome.
    virtual std::error_code flush_file_system(const WritebackWatch& watch);

    virtual std::error_code chmod(const std::filesystem::path& path, mode_t mode);

    // Exchanges two existing paths in one atomic step (renameat2 with RENAME_EXCHANGE).
    virtual std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b);

    // rename(2); RenameMode::NoReplace fails with EEXIST rather than replace anything.
    virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to,
        RenameMode mode);

    // Removes a path with whatever it holds; a missing path is no error. Symbolic links are
    // removed, never followed. A directory of ours that we may not read, write or search
    // (a read-only Contents/MacOS, say) gets the owner's permissions first; another
    // user's stays as it is.
    virtual std::error_code remove_all(const std::filesystem::path& path);

    // Removes an empty directory (rmdir): fails, touching nothing, when it holds anything.
    virtual std::error_code remove_empty_dir(const std::filesystem::path& path);

    // Runs `touch <path>` and waits for it; the outcome does not matter to anyone.
    virtual void touch(const std::filesystem::path& path);

    // Runs a shell script with administrator rights, asking the user through the system's
    // privilege prompt (pkexec). Fails, naming the cause, when there is no graphical session
    // or no pkexec, when the user dismisses the prompt or is refused, or the script fails.
    virtual Result<void> run_privileged(const std::string& script);
};

// The operations of the running system.
FsOps& real_fs_ops();

// The system's message for an error code, in the form "No space left on device (os error 28)".
std::string os_message(std::error_code error);

// libarchive's status codes, read one way everywhere: anything below ARCHIVE_OK is a
// failure, ARCHIVE_WARN included. The disk writer warns when a write failed or fell short
// (a full disk) and when it could not give a file the mode or times the archive records;
// the reader warns when it cannot hand an entry over as written (a name it cannot
// convert, say). Either way the unpacked bundle would not be the signed one.
bool archive_failed(ssize_t status);

// The text of an archive failure: libarchive's own; from the disk writer followed by the
// system's message when there is one ("Write failed: No space left on device (os error
// 28)"). The reader's error numbers name formats, not system errors.
enum class ArchiveSide { Reader, DiskWriter };
std::string archive_failure_text(struct archive* archive, ArchiveSide side);

// Whether an error is a refused permission (EACCES or EPERM).
bool is_permission_denied(std::error_code error);

// Runs a program (looked up in PATH) with the given arguments, argv[0] included, and waits
// for it. The program starts with no signal blocked and every signal at its default
// action, whatever the calling thread holds. Answers its exit status, or -1 when it
// could not be started or did not exit.
int run_and_wait(const std::vector<std::string>& argv);

} // namespace qm::platform::updater

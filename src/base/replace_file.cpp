#include "base/replace_file.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qm::base {

namespace {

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

} // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view content)
{
    std::string temporary = path.string() + ".new-XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // made 0600
    if (fd < 0)
        return step_failed("cannot make a new file beside it", errno);
    auto filled = fill(fd, content);
    if (filled && ::rename(temporary.c_str(), path.c_str()) != 0)
        filled = step_failed("cannot rename a new file over it", errno);
    if (!filled) {
        ::unlink(temporary.c_str());
        return filled;
    }
    flush_folder(path.parent_path());
    return success();
}

} // namespace qm::base

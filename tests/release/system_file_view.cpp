#include "system_file_view.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm::test {

namespace fs = std::filesystem;

namespace {

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// An empty file for a bind mount to cover; false with errno set when it cannot be made.
bool make_place(const fs::path& path)
{
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// A tmpfs over `folder` that looks like it from outside: its mode and owner.
std::string cover(const fs::path& folder)
{
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0)
        return system_error("reading " + folder.string());
    char options[96];
    std::snprintf(options, sizeof options, "mode=%04o,uid=%u,gid=%u,size=1m", unsigned(status.st_mode & 07777),
                  unsigned(status.st_uid), unsigned(status.st_gid));
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options) != 0)
        return system_error("mounting a tmpfs over " + folder.string());
    return "";
}

// The entry `name` of the covered folder (`below`, a descriptor opened before the
// cover) put back at `folder / name`: a symbolic link copied, anything else bound
// with what is mounted below it, so that it is the same file, not a copy.
std::string bind_back(int below, const fs::path& folder, const std::string& name)
{
    const fs::path target = folder / name;
    struct stat status {};
    if (fstatat(below, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return system_error("reading " + target.string());
    if (S_ISLNK(status.st_mode)) {
        char link[PATH_MAX];
        const ssize_t length = readlinkat(below, name.c_str(), link, sizeof link - 1);
        if (length < 0)
            return system_error("reading the link " + target.string());
        link[length] = '\0';
        if (symlink(link, target.c_str()) != 0 || lchown(target.c_str(), status.st_uid, status.st_gid) != 0)
            return system_error("copying the link " + target.string());
        return "";
    }
    if (S_ISDIR(status.st_mode) ? mkdir(target.c_str(), 0700) != 0 : !make_place(target))
        return system_error("making a place for " + target.string());
    // The descriptor's path reaches the covered folder's entry.
    const std::string source = "/proc/self/fd/" + std::to_string(below) + "/" + name;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return system_error("binding " + target.string() + " back");
    return "";
}

// Covers `path`'s folder with every entry but `path`'s own bound back, then shows
// `shown` (when not empty) at `path`.
std::string make_view(const fs::path& path, const fs::path& shown)
{
    const fs::path folder = path.parent_path();
    const std::string own_name = path.filename();
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        if (entry->path().filename() != own_name)
            names.push_back(entry->path().filename());
    if (error)
        return "listing " + folder.string() + ": " + error.message();

    const int below = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (below < 0)
        return system_error("opening " + folder.string());
    std::string problem = cover(folder);
    const bool covered = problem.empty();
    for (size_t i = 0; problem.empty() && i < names.size(); ++i)
        problem = bind_back(below, folder, names[i]);
    close(below);
    if (problem.empty() && !shown.empty()) {
        if (!make_place(path))
            problem = system_error("making a place for " + path.string());
        else if (mount(shown.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            problem = system_error("mounting " + shown.string() + " at " + path.string());
    }
    if (!problem.empty() && covered)
        umount2(folder.c_str(), MNT_DETACH); // the binds go with it
    return problem;
}

} // namespace

std::string show_file(const fs::path& path, const fs::path& shown)
{
    return make_view(path, shown);
}

std::string hide_file(const fs::path& path)
{
    return make_view(path, {});
}

void take_view_away(const fs::path& path)
{
    umount2(path.parent_path().c_str(), MNT_DETACH);
}

} // namespace qm::test

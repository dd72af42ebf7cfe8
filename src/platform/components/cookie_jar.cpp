#include "platform/components/cookie_jar.h"

#include "base/replace_file.h"
#include "base/text.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

namespace qm::platform {

namespace {

constexpr std::string_view WHERE = "http cookie jar: ";
constexpr std::string_view HTTP_ONLY_PREFIX = "#HttpOnly_";  // a cookie line, not a comment
constexpr std::string_view HEADER_PREFIX = "Set-Cookie:";

std::string quoted(const std::filesystem::path& path)
{
    return "\"" + path.string() + "\"";
}

Error jar_error(std::string_view what, const std::filesystem::path& path, const std::string& reason)
{
    return Error(std::string(WHERE) + std::string(what) + " " + quoted(path) + ": " + reason);
}

bool is_read_only_error(int error)
{
    return error == EROFS || error == EACCES || error == EPERM || error == ETXTBSY;
}

bool is_comment(std::string_view line)
{
    return line.starts_with('#') && !line.starts_with(HTTP_ONLY_PREFIX);
}

bool is_header_line(std::string_view line)
{
    return base::equal_ignoring_ascii_case(line.substr(0, HEADER_PREFIX.size()), HEADER_PREFIX);
}

// Whether a line belongs in a cookie file: blank, a comment, a cookie in the Netscape
// fields (the last, the value, may be empty and its tab gone), or a Set-Cookie header.
bool is_cookie_file_line(std::string_view line)
{
    if (line.find('\0') != std::string_view::npos)
        return false;
    if (line.empty() || is_comment(line))
        return true;
    if (is_header_line(line))
        return true;
    auto tabs = std::count(line.begin(), line.end(), '\t');
    return tabs == 6 || tabs == 5;
}

// The expiry field of a cookie in the Netscape fields, as libcurl reads it: a number
// at its start, else 0, which marks a session cookie.
int64_t netscape_expiry(std::string_view line)
{
    for (int field = 0; field < 4; ++field) {
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            return 0;
        line.remove_prefix(tab + 1);
    }
    int64_t expiry = 0;
    std::from_chars(line.data(), line.data() + line.size(), expiry);
    return expiry;
}

// Whether a Set-Cookie line gives its cookie a lifetime (Expires or Max-Age).
bool header_has_lifetime(std::string_view line)
{
    // The attributes follow the name=value pair, each after a ';'.
    for (size_t end = line.find(';'); end != std::string_view::npos; end = line.find(';')) {
        line.remove_prefix(end + 1);
        std::string_view name = line.substr(0, std::min(line.find(';'), line.find('=')));
        name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
        name = name.substr(0, name.find_last_not_of(" \t") + 1);
        if (base::equal_ignoring_ascii_case(name, "expires") || base::equal_ignoring_ascii_case(name, "max-age"))
            return true;
    }
    return false;
}

// A cookie of a jar line that should end with the process that set it.
bool is_session_cookie(std::string_view line)
{
    return is_header_line(line) ? !header_has_lifetime(line) : netscape_expiry(line) <= 0;
}

// The whole file, when it is a regular file of a jar's size.
Result<std::string> read_jar(const base::UniqueFd& file, const std::filesystem::path& path)
{
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return jar_error("cannot read", path, std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return jar_error("cannot read", path, "not a regular file");
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return jar_error("cannot read", path, std::strerror(errno));
        if (count == 0)
            return text;
        text.append(buffer, size_t(count));
        if (text.size() > MAX_COOKIE_JAR_SIZE)
            return jar_error("cannot read", path, "larger than " + std::to_string(MAX_COOKIE_JAR_SIZE >> 20) + " MiB");
    }
}

// The cookie lines of the jar's text, and the number of the first line that has no
// place in a cookie file (0 when every line has).
struct JarLines {
    std::vector<std::string> cookies;
    size_t first_malformed = 0;
};

JarLines split_jar(std::string_view text)
{
    JarLines lines;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!is_cookie_file_line(line)) {
            if (lines.first_malformed == 0)
                lines.first_malformed = number;
            continue;
        }
        if (!line.empty() && !is_comment(line) && !is_session_cookie(line))
            lines.cookies.emplace_back(line);
    }
    return lines;
}

// The jar file opened for reading and writing, else for reading alone with the reason
// it cannot be written.
struct OpenedJar {
    base::UniqueFd file;
    std::optional<Error> not_writable;
};

Result<OpenedJar> open_jar_file(const std::filesystem::path& path)
{
    // Cookies are credentials: a jar made here is the user's alone. Without
    // O_NONBLOCK a named pipe in the jar's place would hold up the start.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd >= 0)
        return OpenedJar{base::UniqueFd(fd), std::nullopt};
    int write_error = errno;
    if (!is_read_only_error(write_error))
        return jar_error("cannot read", path, std::strerror(write_error));
    Error not_writable = jar_error("cannot write", path, std::strerror(write_error));
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0)
        return OpenedJar{base::UniqueFd(fd), std::move(not_writable)};
    // No jar and none can be made: nothing to read, and writing is what failed.
    if (errno == ENOENT)
        return not_writable;
    return jar_error("cannot read", path, std::strerror(errno));
}

} // namespace

CookieJar open_cookie_jar(const Result<std::filesystem::path>& folder, std::string_view name)
{
    CookieJar jar;
    if (!folder) {
        jar.problem = Error(std::string(WHERE) + folder.error_message());
        return jar;
    }
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) {
        jar.problem = jar_error("cannot create", *folder, error.message());
        return jar;
    }

    std::filesystem::path path = *folder / std::string(name);
    // A shell killed while it wrote the jar left the new file, cookies and all.
    base::remove_abandoned_new_files(path);
    auto opened = open_jar_file(path);
    if (!opened) {
        jar.problem = opened.error();
        return jar;
    }
    auto text = read_jar(opened->file, path);
    if (!text) {
        jar.problem = text.error();
        return jar;
    }
    JarLines lines = split_jar(*text);
    jar.cookies = std::move(lines.cookies);
    if (lines.first_malformed != 0) {
        // What could be read is loaded; the rest stays in the file for whoever wrote it.
        jar.problem = Error(std::string(WHERE) + quoted(path) + " is malformed at line " +
                            std::to_string(lines.first_malformed));
        return jar;
    }
    if (opened->not_writable) {
        jar.problem = std::move(opened->not_writable);
        return jar;
    }
    // The jar is replaced by a new file made beside it; a jar that can be written in a
    // folder that cannot is left as it is rather than cut and written over in place.
    if (::faccessat(AT_FDCWD, folder->c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        std::string reason = std::string("its folder is not writable: ") + std::strerror(errno);
        jar.problem = jar_error("cannot replace", path, reason);
        return jar;
    }
    jar.write_back = path;
    return jar;
}

void report_cookies_in_memory(const Error& problem)
{
    std::fprintf(stderr, "%s; the fetch component's cookies are kept in memory only until the shell quits\n",
                 problem.message().c_str());
    std::fflush(stderr);
}

Result<void> save_cookie_jar(const std::filesystem::path& path, const std::vector<std::string>& cookies)
{
    const int64_t now = std::time(nullptr);
    std::string text = "# Netscape HTTP Cookie File\n# Written by the shell at exit; session cookies are not kept.\n\n";
    for (const auto& cookie : cookies) {
        // Nothing goes in that the next start would refuse to read.
        bool loads_again = is_cookie_file_line(cookie) && cookie.find_first_of("\r\n") == std::string::npos;
        if (!loads_again || is_comment(cookie) || is_header_line(cookie) || netscape_expiry(cookie) <= now)
            continue;
        text += cookie;
        text += '\n';
    }
    if (auto replaced = base::replace_file(path, text); !replaced)
        return jar_error("cannot write", path, replaced.error_message());
    return success();
}

void report_jar_not_saved(const Error& problem)
{
    std::fprintf(stderr, "%s; the jar is left as it was, without this run's cookies\n", problem.message().c_str());
    std::fflush(stderr);
}

} // namespace qm::platform

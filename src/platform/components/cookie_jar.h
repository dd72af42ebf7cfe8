#pragma once
// The HTTP fetch component's cookie jar file, in libcurl's cookie file format. The
// jar lives among the caches, which are disposable: when it cannot be had on disk
// the component keeps its cookies in memory for the run rather than refuse to start.
// A jar is written back at exit only when it was read in full and may be replaced,
// so that a jar that could not be read, or only in part, is never replaced by what
// was read of it. The shell writes it itself, to a new file that replaces the old
// one only once it is whole on the disk: a failed write leaves the old jar as it was.
// Session cookies (no expiry) end with the process, as in the web view's store: they
// are neither written nor loaded.

#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// A jar larger than this is no jar the component wrote; it is left alone.
inline constexpr size_t MAX_COOKIE_JAR_SIZE = size_t(16) << 20;

struct CookieJar {
    // The cookie lines of the file, as libcurl takes them (its Netscape fields, or a
    // Set-Cookie header); blank lines, comments, malformed lines and session cookies
    // left out.
    std::vector<std::string> cookies;
    // The file the cookies go back to at exit; none keeps them in memory only.
    std::optional<std::filesystem::path> write_back;
    // Why the cookies are kept in memory, naming the folder or file and the reason.
    std::optional<Error> problem;
};

// Makes the caches folder (or takes the error that stands for it), removes the new
// files that writes of the jar cut short left there (base/replace_file.h), then opens
// the jar file `name` in it, making an empty one for the user alone when there is none.
CookieJar open_cookie_jar(const Result<std::filesystem::path>& folder, std::string_view name);

// Says on standard error why the component's cookies are kept in memory until the
// shell quits.
void report_cookies_in_memory(const Error& problem);

// Replaces the jar file `path` with the persistent cookies among `cookies` (lines in
// libcurl's Netscape fields); session and expired cookies are left out. On failure
// the old jar is as it was.
Result<void> save_cookie_jar(const std::filesystem::path& path, const std::vector<std::string>& cookies);

// Says on standard error why the jar was not written and that it is left as it was.
void report_jar_not_saved(const Error& problem);

} // namespace qm::platform

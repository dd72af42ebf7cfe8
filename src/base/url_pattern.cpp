/*
 * Compiles a restricted URL pattern string into a UrlPattern and tests URLs against it. parse
 * splits the text at the first ":" into a lower-cased scheme, then either accepts "<scheme>:*"
 * alone or, after "//", a host rule and an optional path, which it breaks at each "*" into literal
 * pieces plus flags for a leading or trailing star. matches compares the scheme, refuses any
 * explicit port, applies the host rule and finally hands the URL's path to path_matches, which
 * consumes the pieces in order. Every rejection goes through pattern_error, which quotes the whole
 * pattern text.
 */
#include "base/url_pattern.h"

#include <algorithm>

#include "base/url.h"

namespace qm::base {

namespace {

bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Only ASCII capitals change; every other byte, including those of multi-byte UTF-8 sequences,
// passes through, so lowering never alters the byte length.
char to_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), to_ascii_lower);
    return out;
}

// parse requires the "//" form for these schemes, so "https:*" is refused while "mailto:*" is
// accepted.
bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss"
        || scheme == "ftp" || scheme == "file";
}

Error pattern_error(std::string_view pattern, std::string_view what)
{
    return Error("URL pattern \"" + std::string(pattern) + "\": " + std::string(what));
}

// Expects already lowered text: the first character must be a-z and the rest a-z, digits, "+", "-"
// or "."; an empty scheme fails.
bool valid_scheme(std::string_view scheme)
{
    if (scheme.empty() || !is_ascii_lower(scheme[0]))
        return false;
    return std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return is_ascii_lower(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
    });
}

bool valid_host_label_char(char c) { return is_ascii_lower(c) || is_ascii_digit(c) || c == '-'; }

// A domain of non-empty labels made of letters, digits and "-".
bool valid_domain(std::string_view host)
{
    if (host.empty())
        return false;
    std::size_t label_length = 0;
    for (char c : host) {
        if (c == '.') {
            // An empty label, from a leading "." or two dots in a row as in "a..b", fails here.
            if (label_length == 0)
                return false;
            label_length = 0;
        } else if (valid_host_label_char(c)) {
            ++label_length;
        } else {
            return false;
        }
    }
    // Catches a trailing ".", so "a.example." is refused.
    return label_length > 0;
}

// Characters a path pattern may hold as plain text: those a URL path keeps as they
// are, minus everything the pattern syntax gives a meaning to.
bool valid_path_char(char c)
{
    return is_ascii_lower(c) || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '/' || c == '-'
        || c == '.' || c == '_' || c == '~';
}

} // namespace

Result<UrlPattern> UrlPattern::parse(std::string_view pattern)
{
    UrlPattern result;
    result.m_text = std::string(pattern);

    auto colon = pattern.find(':');
    if (colon == std::string_view::npos)
        return pattern_error(pattern, "a scheme followed by \":\" is required");
    result.m_scheme = lowered(pattern.substr(0, colon));
    if (!valid_scheme(result.m_scheme))
        return pattern_error(pattern, "the scheme must be a literal URL scheme");
    std::string_view rest = pattern.substr(colon + 1);

    if (!rest.starts_with("//")) {
        if (is_special_scheme(result.m_scheme))
            return pattern_error(pattern, "a pattern for the scheme \"" + result.m_scheme + "\" needs \"//\" and a host");
        // Only the exact rest "*" is allowed; "mailto:" or "mailto:a" fail here.
        if (rest != "*")
            return pattern_error(pattern, "only \"<scheme>:*\" is supported for URLs without a host");
        result.m_scheme_only = true;
        return result;
    }
    rest.remove_prefix(2);

    auto path_start = rest.find('/');
    std::string_view host = rest.substr(0, path_start);
    std::string_view path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);

    // Credentials and ports get their own messages before the general host check.
    if (host.find('@') != std::string_view::npos)
        return pattern_error(pattern, "user names and passwords are not supported");
    if (host.find(':') != std::string_view::npos)
        return pattern_error(pattern, "ports are not supported");
    std::string host_text = lowered(host);
    if (host_text == "*") {
        result.m_host_rule = HostRule::Any;
    } else if (host_text.starts_with("*.") && valid_domain(std::string_view(host_text).substr(2))) {
        result.m_host_rule = HostRule::Subdomain;
        result.m_host = host_text.substr(1);
    } else if (valid_domain(host_text)) {
        result.m_host_rule = HostRule::Exact;
        result.m_host = host_text;
    } else {
        return pattern_error(pattern, "the host must be \"*\", \"*.<domain>\" or an ASCII domain");
    }

    if (path.empty())
        return result; // no path given: every path matches
    result.m_any_path = false;
    // The path is not lowered: letters of both cases are kept and later compared as written.
    for (char c : path) {
        if (c != '*' && !valid_path_char(c))
            return pattern_error(pattern, std::string("the path may hold only letters, digits, \"/-._~\" and \"*\", not \"") + c + "\"");
    }
    result.m_path_starts_with_star = path.front() == '*';
    result.m_path_ends_with_star = path.back() == '*';
    // Splits at every "*" and drops empty pieces: "/a*b*" gives "/a" and "b" with a trailing star.
    // The loop also runs when at equals the size, so the text after the last star is read, an
    // empty piece in this example.
    std::size_t at = 0;
    while (at <= path.size()) {
        auto star = path.find('*', at);
        std::string_view piece = path.substr(at, star == std::string_view::npos ? std::string_view::npos : star - at);
        if (!piece.empty())
            result.m_path_parts.emplace_back(piece);
        if (star == std::string_view::npos)
            break;
        at = star + 1;
    }
    if (result.m_path_parts.empty())
        result.m_any_path = true; // "/"-less "*" paths cannot occur; "*" alone means any
    return result;
}

bool UrlPattern::matches(std::string_view url) const
{
    // A URL that fails Url::parse simply does not match; no error is reported.
    auto parsed = Url::parse(url);
    return parsed.ok() && matches(parsed.value());
}

bool UrlPattern::matches(const Url& url) const
{
    // m_scheme is lower case, so the URL's scheme must be lower case too to match.
    if (url.scheme() != m_scheme)
        return false;
    // The pattern names no port, so only the scheme's default port is admitted.
    if (url.port().has_value())
        return false;
    auto host = url.host();
    // A scheme-only pattern admits a URL with no host or an empty one and never looks at its path.
    if (m_scheme_only)
        return !host.has_value() || host->empty();
    if (!host.has_value())
        return false;
    switch (m_host_rule) {
    case HostRule::Any:
        break;
    case HostRule::Exact:
        if (*host != m_host)
            return false;
        break;
    case HostRule::Subdomain:
        // ".a.example" needs a strictly longer host ending in it: "b.a.example" matches, while
        // "a.example" is too short and "bba.example" lacks the dot before the suffix.
        if (host->size() <= m_host.size() || !host->ends_with(m_host))
            return false;
        break;
    }
    if (m_any_path)
        return true;
    return path_matches(url.path());
}

// The path pattern is literal pieces joined by "*"; the leftmost placement of each
// piece is the right one, since a "*" can absorb whatever lies between them.
bool UrlPattern::path_matches(std::string_view path) const
{
    std::size_t first = 0;
    std::size_t last = m_path_parts.size();
    // Without a leading star the first piece must sit at the very start; it is removed so the
    // suffix test below cannot reuse its characters.
    if (!m_path_starts_with_star) {
        if (!path.starts_with(m_path_parts.front()))
            return false;
        path.remove_prefix(m_path_parts.front().size());
        ++first;
    }
    if (!m_path_ends_with_star) {
        if (first == last) // a single literal piece: nothing may follow it
            return path.empty();
        // Without a trailing star the last piece must end the path: for pieces "/ab" and "b" with
        // path "/ab", the prefix leaves "", too short for "b", so the match fails.
        const std::string& tail = m_path_parts.back();
        if (path.size() < tail.size() || !path.ends_with(tail))
            return false;
        path.remove_suffix(tail.size());
        --last;
    }
    // Middle pieces are searched in order, each search starting after the previous match. For
    // pieces "/docs/", "/v" and ".html" on "/docs/x/y/v2.html", prefix and tail leave "x/y/v2",
    // "/v" is found at 3, leaving "2", so the path matches.
    for (std::size_t i = first; i < last; ++i) {
        auto found = path.find(m_path_parts[i]);
        if (found == std::string_view::npos)
            return false;
        path.remove_prefix(found + m_path_parts[i].size());
    }
    return true;
}

} // namespace qm::base

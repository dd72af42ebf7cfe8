// The basic URL parser: one state per step of the standard's state machine,
// one switch over them. The parser fills a UrlBuilder record, which is then
// serialized once into the Url's href with the component offsets beside it.

#include "base/url.h"
#include "base/url_internal.h"

#include <algorithm>
#include <charconv>

namespace qm::base {

using namespace url_detail;
using SchemeKind = Url::SchemeKind;

namespace {

// Parser::step switches on this for every code point. A handler either consumes the code point and
// sets the next state, or calls reprocess_in so that the next state reads the same code point
// again.
enum class State : uint8_t {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Parser::at returns this for positions outside the input. Bytes are read as unsigned char, so no
// byte value can equal it.
constexpr int eof = -1;

// Switches on the length first, so each scheme is compared with at most two names. scheme_state
// has already lower-cased the scheme, so exact comparison is enough.
SchemeKind scheme_kind_of(std::string_view scheme)
{
    switch (scheme.size()) {
    case 2:
        return scheme == "ws" ? SchemeKind::Ws : SchemeKind::NotSpecial;
    case 3:
        if (scheme == "wss")
            return SchemeKind::Wss;
        return scheme == "ftp" ? SchemeKind::Ftp : SchemeKind::NotSpecial;
    case 4:
        if (scheme == "http")
            return SchemeKind::Http;
        return scheme == "file" ? SchemeKind::File : SchemeKind::NotSpecial;
    case 5:
        return scheme == "https" ? SchemeKind::Https : SchemeKind::NotSpecial;
    default:
        return SchemeKind::NotSpecial;
    }
}

// File and non-special schemes return nullopt, so port_state never drops an explicit port for
// them.
std::optional<uint16_t> default_port(SchemeKind kind)
{
    switch (kind) {
    case SchemeKind::Http:
    case SchemeKind::Ws:
        return 80;
    case SchemeKind::Https:
    case SchemeKind::Wss:
        return 443;
    case SchemeKind::Ftp:
        return 21;
    case SchemeKind::File:
    case SchemeKind::NotSpecial:
        break;
    }
    return std::nullopt;
}

// Accepts '|' as well as ':' as the second byte, as in "C|". The normalized form below accepts
// only ':'.
constexpr bool is_windows_drive_letter(std::string_view text)
{
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

constexpr bool is_normalized_windows_drive_letter(std::string_view text)
{
    return text.size() == 2 && is_ascii_alpha(text[0]) && text[1] == ':';
}

// Needs a drive letter that ends the text or is followed by '/', '\\', '?' or '#': "C:/x" and "C:"
// qualify, "C:x" does not.
constexpr bool starts_with_windows_drive_letter(std::string_view text)
{
    if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2)))
        return false;
    if (text.size() == 2)
        return true;
    char third = text[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Lets a percent-encoded dot in either case, such as "%2E", count as ".".
bool is_single_dot_segment(std::string_view text)
{
    return text == "." || equals_ignoring_ascii_case(text, "%2e");
}

// Any mix of a literal dot and "%2e", in either case, counts as "..".
bool is_double_dot_segment(std::string_view text)
{
    return text == ".." || equals_ignoring_ascii_case(text, ".%2e") || equals_ignoring_ascii_case(text, "%2e.")
        || equals_ignoring_ascii_case(text, "%2e%2e");
}

// A path is kept serialized: each segment preceded by '/'. Segments never hold
// a raw '/', so the list operations are plain string operations.
size_t path_size(std::string_view path)
{
    // The number of '/' is the segment count: "/a/b" has 2, "/" has one empty segment and "" has
    // none.
    return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// Expects a path that is empty or starts with '/'. Returns the text up to the next '/': "/C:/x"
// gives "C:", and "/" gives an empty view.
std::string_view first_segment(std::string_view path)
{
    if (path.empty())
        return {};
    size_t end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

} // namespace

// The URL record while it is being parsed.
class UrlBuilder {
public:
    std::string scheme;
    SchemeKind kind = SchemeKind::NotSpecial;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    // Set only when it differs from the scheme's default, because port_state resets it when the
    // two are equal.
    std::optional<uint16_t> port;
    // Serialized segments, each led by '/'. For an opaque path it is the raw encoded text instead.
    std::string path;
    bool opaque_path = false;
    // An empty string records a bare '?'; nullopt records no query at all. query and fragment keep
    // this difference apart.
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const { return kind != SchemeKind::NotSpecial; }

    void shorten_path()
    {
        // 2. A file URL's lone drive letter stays.
        if (kind == SchemeKind::File && path_size(path) == 1 && is_normalized_windows_drive_letter(first_segment(path)))
            return;
        // 3. Remove the last segment.
        size_t last = path.rfind('/');
        // An empty path has no '/', so rfind fails and the path stays empty.
        if (last != std::string::npos)
            path.erase(last);
    }

    // path_state has already percent-encoded the segment, so it is appended as is.
    void append_segment(std::string_view segment)
    {
        path += '/';
        path += segment;
    }

    // A base without a host clears the host here too, so the result also serializes without "//".
    void copy_authority(const Url& base)
    {
        username.assign(base.username());
        password.assign(base.password());
        if (auto base_host = base.host())
            host.emplace(*base_host);
        else
            host.reset();
        port = base.port();
    }

    void copy_query(const Url& base)
    {
        if (auto base_query = base.query())
            query.emplace(*base_query);
        else
            query.reset();
    }

    Url finish() const;
};

Url UrlBuilder::finish() const
{
    // Writes each component into href once and records its offsets as it goes. The Url accessors
    // later slice href with these offsets, so each one must be taken exactly at its component's
    // boundary.
    Url url;
    std::string& href = url.m_href;
    // The extra 16 bytes cover separators such as "://", ':', '@', '?', '#' and the port digits.
    href.reserve(scheme.size() + username.size() + password.size() + (host ? host->size() : 0) + path.size()
                 + (query ? query->size() : 0) + (fragment ? fragment->size() : 0) + 16);
    auto offset = [&href] { return href.size(); };

    href += scheme;
    url.m_scheme_end = offset();
    href += ':';
    if (host) {
        href += "//";
        // The username starts right after "//". When a password is present, the ':' lands at
        // m_username_end, which Url::password checks.
        url.m_username_start = offset();
        href += username;
        url.m_username_end = offset();
        if (!password.empty()) {
            href += ':';
            href += password;
        }
        if (!username.empty() || !password.empty())
            href += '@';
        url.m_host_start = offset();
        href += *host;
        url.m_host_end = offset();
        if (port) {
            href += ':';
            // Eight bytes hold the at most five digits of a uint16_t port.
            char digits[8];
            auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *port);
            (void)ec;
            href.append(digits, end);
        }
    } else {
        // With no host, the username range is empty and m_host_start is npos, so host() returns
        // nullopt and host_with_port() returns empty.
        url.m_username_start = url.m_username_end = offset();
        url.m_host_start = Url::npos;
        url.m_host_end = offset();
        // Keeps "web+demo:/.//not-a-host/" from re-parsing with a host.
        if (!opaque_path && path_size(path) > 1 && first_segment(path).empty())
            href += "/.";
    }
    url.m_path_start = offset();
    href += path;
    url.m_path_end = offset();
    if (query) {
        href += '?';
        // The query offset is taken after the '?', so query() excludes it and search() steps back
        // one byte to include it.
        url.m_query_start = offset();
        href += *query;
    }
    if (fragment) {
        href += '#';
        // The fragment is written last, so set_fragment can truncate at this offset without moving
        // anything else.
        url.m_fragment_start = offset();
        href += *fragment;
    }
    url.m_port = port;
    url.m_scheme_kind = kind;
    url.m_opaque_path = opaque_path;
    return url;
}

namespace {

// Bytes that clean_input removes anywhere in the input, not only at the ends.
constexpr ByteTable tab_or_newline = make_delimiters("\t\n\r");

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines
// anywhere; most inputs need neither and are used as they are.
std::string_view clean_input(std::string_view input, std::string& storage)
{
    // Trims bytes 0x00 to 0x20 from both ends, which covers the C0 controls and the space.
    while (!input.empty() && static_cast<uint8_t>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<uint8_t>(input.back()) <= 0x20)
        input.remove_suffix(1);
    auto is_tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
    // The common case: no tab or newline remains, so the trimmed view is returned without copying.
    if (find_delimiter(input, 0, tab_or_newline) == input.size())
        return input;
    // From here the result views storage, so storage must outlive every use of it; Url::parse
    // keeps it alive for the whole parse.
    storage.reserve(input.size());
    for (char c : input) {
        if (!is_tab_or_newline(c))
            storage += c;
    }
    return storage;
}

constexpr ByteTable scheme_code_points = make_delimiters("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
// The exact inverse of the scheme alphabet, so take_run stops at ':' and at every other byte
// outside it.
constexpr ByteTable scheme_end = [] {
    ByteTable table = scheme_code_points;
    for (bool& entry : table)
        entry = !entry;
    return table;
}();
constexpr ByteTable authority_end = make_delimiters("@/?#");
// The special variants add '\\', which special URLs treat like '/'.
constexpr ByteTable special_authority_end = make_delimiters("@/?#\\");
// Contains ':', '[' and ']' so that host_state sees each of them as a single code point and can
// track brackets.
constexpr ByteTable host_end = make_delimiters(":[]/?#");
constexpr ByteTable special_host_end = make_delimiters(":[]/?#\\");
constexpr ByteTable file_host_end = make_delimiters("/\\?#");
constexpr ByteTable path_end = make_delimiters("/?#");
constexpr ByteTable special_path_end = make_delimiters("/\\?#");
// An opaque path runs up to '?' or '#', and slashes inside it are ordinary bytes.
constexpr ByteTable opaque_path_end = make_delimiters("?#");
constexpr ByteTable query_end = make_delimiters("#");

// Holds the cursor state for one parse. m_pointer is a member rather than a loop local because
// handlers move it: take_run jumps ahead over a run, and reprocess_in, scheme_state and
// authority_state move it back so that input is read again.
class Parser {
public:
    Parser(std::string_view input, const Url* base) : m_input(input), m_base(base) {}

    Result<Url> run();

private:
    // Positions outside the input read as eof. That includes -1, which scheme_state sets just
    // before the loop's increment.
    int at(ptrdiff_t i) const
    {
        return i >= 0 && static_cast<size_t>(i) < m_input.size() ? static_cast<unsigned char>(m_input[i]) : eof;
    }
    std::string_view remaining_from(ptrdiff_t i) const
    {
        // Past the end this returns an empty view instead of calling substr out of range.
        return i < static_cast<ptrdiff_t>(m_input.size()) ? m_input.substr(static_cast<size_t>(i)) : std::string_view();
    }
    // "remaining" is everything after the current code point.
    bool remaining_starts_with(char c) const { return at(m_pointer + 1) == c; }
    bool is_special_slash(int c) const { return c == '/' || (m_url.special() && c == '\\'); }
    // The run of input from the current code point up to the next delimiter;
    // the pointer moves to its last byte, so the delimiter is read next.
    std::string_view take_run(const ByteTable& delimiters)
    {
        size_t begin = static_cast<size_t>(m_pointer);
        size_t end = find_delimiter(m_input, begin, delimiters);
        // The pointer is placed on the run's last byte so the loop's increment lands on the
        // delimiter. For "abc/" with the pointer at 0, end is 3, the pointer becomes 2 and "abc"
        // is returned. At the end of input the next read is eof.
        m_pointer = static_cast<ptrdiff_t>(end) - 1;
        return m_input.substr(begin, end - begin);
    }
    const ByteTable& pick(const ByteTable& special, const ByteTable& not_special) const
    {
        return m_url.special() ? special : not_special;
    }
    // "Set state to S and decrease pointer by 1": S reads this code point again.
    void reprocess_in(State state)
    {
        m_state = state;
        // The loop's ++ then brings the pointer back to this code point in the new state.
        --m_pointer;
    }
    void enter_query()
    {
        // emplace makes an empty query, so a bare '?' still yields a present, empty query.
        m_url.query.emplace();
        m_state = State::Query;
    }
    void enter_fragment()
    {
        m_url.fragment.emplace();
        m_state = State::Fragment;
    }

    Result<void> step(int c);
    Result<void> scheme_state(int c);
    Result<void> no_scheme_state(int c);
    void relative_state(int c);
    void relative_slash_state(int c);
    Result<void> authority_state(int c);
    Result<void> host_state(int c);
    Result<void> port_state(int c);
    void file_state(int c);
    void file_slash_state(int c);
    Result<void> file_host_state(int c);
    void path_start_state(int c);
    void path_state(int c);
    void opaque_path_state(int c);
    void query_state(int c);
    void fragment_state(int c);

    std::string_view m_input;
    const Url* m_base;
    UrlBuilder m_url;
    State m_state = State::SchemeStart;
    ptrdiff_t m_pointer = 0;
    // Scratch text shared by the scheme, authority, host, port and path states. Each state clears
    // it before handing off, so text never leaks into the next component.
    std::string m_buffer;
    // Set once any '@' has been seen. A later '@' then knows that the earlier one belonged to the
    // userinfo.
    bool m_at_sign_seen = false;
    // While set, a ':' inside an IPv6 literal is collected instead of starting the port.
    bool m_inside_brackets = false;
    // Set by the first ':' in the userinfo. Everything after it goes to the password, in this and
    // any later '@'-separated part.
    bool m_password_token_seen = false;
};

Result<Url> Parser::run()
{
    for (m_pointer = 0;; ++m_pointer) {
        int c = at(m_pointer);
        // QM_TRY_VOID returns the first error from a handler as the result of the parse.
        QM_TRY_VOID(step(c));
        // The pointer may have stepped back; stop only once EOF was handled there.
        if (c == eof && m_pointer >= static_cast<ptrdiff_t>(m_input.size()))
            break;
    }
    return m_url.finish();
}

Result<void> Parser::step(int c)
{
    switch (m_state) {
    case State::SchemeStart:
        // 1. An ASCII alpha starts a scheme.
        if (c != eof && is_ascii_alpha(static_cast<char>(c))) {
            m_buffer += ascii_lower(static_cast<char>(c));
            m_state = State::Scheme;
        } else {
            // 2. Otherwise there is no scheme; reprocess this code point.
            reprocess_in(State::NoScheme);
        }
        return success();
    case State::Scheme:
        return scheme_state(c);
    case State::NoScheme:
        return no_scheme_state(c);
    case State::SpecialRelativeOrAuthority:
        // "//" after a special scheme that matches the base's starts an authority. Anything else
        // is resolved against the base.
        if (c == '/' && remaining_starts_with('/')) {
            m_state = State::SpecialAuthorityIgnoreSlashes;
            // This ++ and the loop's increment together skip both slashes.
            ++m_pointer;
        } else {
            reprocess_in(State::Relative);
        }
        return success();
    case State::PathOrAuthority:
        // scheme_state has already consumed one '/', so a second one here means "//" and an
        // authority follows.
        if (c == '/')
            m_state = State::Authority;
        else
            reprocess_in(State::Path);
        return success();
    case State::Relative:
        relative_state(c);
        return success();
    case State::RelativeSlash:
        relative_slash_state(c);
        return success();
    case State::SpecialAuthoritySlashes:
        // 1. "//" is expected; anything else is tolerated and reprocessed.
        m_state = State::SpecialAuthorityIgnoreSlashes;
        // The pointer either skips the second slash or steps back, so that the next state reads
        // this code point again.
        if (c == '/' && remaining_starts_with('/'))
            ++m_pointer;
        else
            --m_pointer;
        return success();
    case State::SpecialAuthorityIgnoreSlashes:
        // Any number of '/' and '\\' is skipped before the authority.
        if (c != '/' && c != '\\')
            reprocess_in(State::Authority);
        return success();
    case State::Authority:
        return authority_state(c);
    case State::Host:
        return host_state(c);
    case State::Port:
        return port_state(c);
    case State::File:
        file_state(c);
        return success();
    case State::FileSlash:
        file_slash_state(c);
        return success();
    case State::FileHost:
        return file_host_state(c);
    case State::PathStart:
        path_start_state(c);
        return success();
    case State::Path:
        path_state(c);
        return success();
    case State::OpaquePath:
        opaque_path_state(c);
        return success();
    case State::Query:
        query_state(c);
        return success();
    case State::Fragment:
        fragment_state(c);
        return success();
    }
    return success();
}

Result<void> Parser::scheme_state(int c)
{
    // 1. Scheme code points are collected lower-cased.
    if (c != eof && scheme_code_points[static_cast<uint8_t>(c)]) {
        // take_run takes the whole run of scheme bytes in one step instead of one byte per step.
        for (char code_point : take_run(scheme_end))
            m_buffer += ascii_lower(code_point);
        return success();
    }
    // 2. A ':' ends the scheme.
    if (c == ':') {
        m_url.scheme = std::move(m_buffer);
        m_url.kind = scheme_kind_of(m_url.scheme);
        m_buffer.clear();
        if (m_url.kind == SchemeKind::File) {
            m_state = State::File;
        } else if (m_url.special() && m_base && m_base->scheme() == m_url.scheme) {
            m_state = State::SpecialRelativeOrAuthority;
        } else if (m_url.special()) {
            m_state = State::SpecialAuthoritySlashes;
        } else if (remaining_starts_with('/')) {
            m_state = State::PathOrAuthority;
            ++m_pointer;
        } else {
            // Anything else, such as "mailto:x", has an opaque path.
            m_url.opaque_path = true;
            m_state = State::OpaquePath;
        }
        return success();
    }
    // 3. Not a scheme after all: start over without one.
    m_buffer.clear();
    m_state = State::NoScheme;
    // Input without a ':', such as "abc", ends here too when eof arrives. Setting -1 lets the
    // loop's increment restart at byte 0 in NoScheme.
    m_pointer = -1;
    return success();
}

Result<void> Parser::no_scheme_state(int c)
{
    // 1. Without a base, or with an opaque-path base, only a fragment can be relative.
    if (!m_base)
        return Error("relative URL without a base");
    if (m_base->has_opaque_path() && c != '#')
        return Error("relative URL with an opaque base");
    // 2. "#fragment" against an opaque-path base.
    if (m_base->has_opaque_path()) {
        m_url.scheme.assign(m_base->scheme());
        m_url.kind = m_base->scheme_kind();
        m_url.path.assign(m_base->path());
        m_url.opaque_path = true;
        m_url.copy_query(*m_base);
        enter_fragment();
        return success();
    }
    // 3-4. Relative to the base.
    reprocess_in(m_base->scheme_kind() == SchemeKind::File ? State::File : State::Relative);
    return success();
}

void Parser::relative_state(int c)
{
    // 1-2. The base's scheme.
    m_url.scheme.assign(m_base->scheme());
    m_url.kind = m_base->scheme_kind();
    // 3. A slash starts a new path or authority.
    if (is_special_slash(c)) {
        m_state = State::RelativeSlash;
        return;
    }
    // 4. Otherwise everything up to the path comes from the base.
    m_url.copy_authority(*m_base);
    m_url.path.assign(m_base->path());
    m_url.copy_query(*m_base);
    if (c == '?') {
        enter_query();
    } else if (c == '#') {
        enter_fragment();
    } else if (c != eof) {
        m_url.query.reset();
        m_url.shorten_path();
        reprocess_in(State::Path);
    }
}

void Parser::relative_slash_state(int c)
{
    if (is_special_slash(c)) {
        // 1. "//" (or a backslash in special URLs) starts an authority.
        m_state = m_url.special() ? State::SpecialAuthorityIgnoreSlashes : State::Authority;
        return;
    }
    // 2. Otherwise an absolute path on the base's authority.
    m_url.copy_authority(*m_base);
    reprocess_in(State::Path);
}

Result<void> Parser::authority_state(int c)
{
    // 1. An '@' ends the userinfo collected so far.
    if (c == '@') {
        // Example: "a@b@host". The first '@' makes the username "a". At the second, the buffer "b"
        // becomes "%40b", which is appended, so the username ends as "a%40b".
        if (m_at_sign_seen)
            m_buffer.insert(0, "%40");
        m_at_sign_seen = true;
        for (char code_point : m_buffer) {
            if (code_point == ':' && !m_password_token_seen) {
                m_password_token_seen = true;
                continue;
            }
            // append_encoded percent-encodes each byte that userinfo_set calls for.
            append_encoded(m_password_token_seen ? m_url.password : m_url.username, code_point, userinfo_set);
        }
        m_buffer.clear();
        return success();
    }
    // 2. The end of the authority: go back and parse the host.
    if (c == eof || c == '/' || c == '?' || c == '#' || (m_url.special() && c == '\\')) {
        // "user@" followed by nothing before the path has no host, which is an error.
        if (m_at_sign_seen && m_buffer.empty())
            return Error("missing host");
        // Moves the pointer to one before the buffered text, so the loop's increment lands on its
        // first byte. Host then reads the host and port again. Any userinfo was already taken out
        // of the buffer at the '@'.
        m_pointer -= static_cast<ptrdiff_t>(m_buffer.size()) + 1;
        m_buffer.clear();
        m_state = State::Host;
        return success();
    }
    // 3. Collect.
    m_buffer += take_run(pick(special_authority_end, authority_end));
    return success();
}

Result<void> Parser::host_state(int c)
{
    // 1. A ':' outside brackets ends the host and starts the port.
    if (c == ':' && !m_inside_brackets) {
        if (m_buffer.empty())
            return Error("empty host");
        // Special URLs parse the host as a domain; the rest keep it as an opaque host.
        m_url.host = QM_TRY(parse_host(m_buffer, m_url.special() ? HostKind::Domain : HostKind::Opaque));
        m_buffer.clear();
        m_state = State::Port;
        return success();
    }
    // 2. The end of the host.
    if (c == eof || c == '/' || c == '?' || c == '#' || (m_url.special() && c == '\\')) {
        // Steps back so that PathStart reads the delimiter.
        --m_pointer;
        if (m_url.special() && m_buffer.empty())
            return Error("empty host");
        if (m_buffer.empty()) {
            m_url.host.emplace();
        } else {
            m_url.host = QM_TRY(parse_host(m_buffer, m_url.special() ? HostKind::Domain : HostKind::Opaque));
        }
        m_buffer.clear();
        m_state = State::PathStart;
        return success();
    }
    // 3. Collect, tracking IPv6 brackets.
    if (c == '[')
        m_inside_brackets = true;
    if (c == ']')
        m_inside_brackets = false;
    // Brackets and ':' are taken one at a time because host_end stops at each of them. That keeps
    // m_inside_brackets up to date.
    if (c == '[' || c == ']' || c == ':')
        m_buffer += static_cast<char>(c);
    else
        m_buffer += take_run(pick(special_host_end, host_end));
    return success();
}

Result<void> Parser::port_state(int c)
{
    // 1. Digits.
    if (c != eof && is_ascii_digit(static_cast<char>(c))) {
        m_buffer += static_cast<char>(c);
        return success();
    }
    // 2. The end of the port.
    if (c == eof || c == '/' || c == '?' || c == '#' || (m_url.special() && c == '\\')) {
        if (!m_buffer.empty()) {
            uint32_t port = 0;
            for (char digit : m_buffer) {
                // The check after every digit refuses "65536" at its last digit, long before
                // uint32_t could overflow. Leading zeros are accepted: "0080" gives 80.
                port = port * 10 + static_cast<uint32_t>(digit - '0');
                if (port > 65535)
                    return Error("invalid port number");
            }
            if (default_port(m_url.kind) == port)
                m_url.port.reset();
            else
                m_url.port = static_cast<uint16_t>(port);
            m_buffer.clear();
        }
        reprocess_in(State::PathStart);
        return success();
    }
    // 3. Anything else.
    return Error("invalid port number");
}

void Parser::file_state(int c)
{
    // 1-2. The scheme is "file" and the host empty unless the base says otherwise.
    m_url.scheme = "file";
    m_url.kind = SchemeKind::File;
    // Starts with an empty host; a file base replaces it below.
    m_url.host.emplace();
    // 3. A slash.
    if (c == '/' || c == '\\') {
        m_state = State::FileSlash;
        return;
    }
    // 4. Relative to a file base.
    if (m_base && m_base->scheme_kind() == SchemeKind::File) {
        // A base without a host gives an empty host.
        m_url.host.emplace(m_base->host().value_or(""));
        m_url.path.assign(m_base->path());
        m_url.copy_query(*m_base);
        if (c == '?') {
            enter_query();
            return;
        }
        if (c == '#') {
            enter_fragment();
            return;
        }
        if (c != eof) {
            m_url.query.reset();
            // A drive letter at the start, as in "C:/x" against a file base, replaces the whole
            // base path instead of shortening it.
            if (!starts_with_windows_drive_letter(remaining_from(m_pointer)))
                m_url.shorten_path();
            else
                m_url.path.clear();
            reprocess_in(State::Path);
        }
        return;
    }
    // 5. Otherwise a path.
    reprocess_in(State::Path);
}

void Parser::file_slash_state(int c)
{
    // 1. A second slash: a host follows.
    if (c == '/' || c == '\\') {
        m_state = State::FileHost;
        return;
    }
    // 2. Keep the base's host and drive letter.
    if (m_base && m_base->scheme_kind() == SchemeKind::File) {
        m_url.host.emplace(m_base->host().value_or(""));
        std::string_view base_first = first_segment(m_base->path());
        if (!starts_with_windows_drive_letter(remaining_from(m_pointer)) && !m_base->path().empty()
            && is_normalized_windows_drive_letter(base_first))
            m_url.append_segment(base_first);
    }
    reprocess_in(State::Path);
}

Result<void> Parser::file_host_state(int c)
{
    // 1. The end of the host.
    if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --m_pointer;
        // path_state later turns the '|' of "C|" into ':' when it appends the segment.
        if (is_windows_drive_letter(m_buffer)) {
            // "file://C|/": the drive letter is a path segment, kept in the buffer.
            m_state = State::Path;
        } else if (m_buffer.empty()) {
            m_url.host.emplace();
            m_state = State::PathStart;
        } else {
            std::string host = QM_TRY(parse_host(m_buffer, HostKind::Domain));
            if (host == "localhost")
                host.clear();
            m_url.host = std::move(host);
            m_buffer.clear();
            m_state = State::PathStart;
        }
        return success();
    }
    // 2. Collect.
    m_buffer += take_run(file_host_end);
    return success();
}

void Parser::path_start_state(int c)
{
    if (m_url.special()) {
        // 1. Special URLs always have a path.
        m_state = State::Path;
        // A leading slash or backslash is consumed here; any other code point is read again by
        // Path.
        if (c != '/' && c != '\\')
            --m_pointer;
    } else if (c == '?') {
        enter_query();
    } else if (c == '#') {
        enter_fragment();
    } else if (c != eof) {
        m_state = State::Path;
        if (c != '/')
            --m_pointer;
    }
}

void Parser::path_state(int c)
{
    bool slash = is_special_slash(c);
    // 1. The end of a segment.
    if (c == eof || slash || c == '?' || c == '#') {
        // Example: with path "/a/b", ".." before '/' leaves "/a". At eof or before '?' or '#' it
        // leaves "/a/", with an empty trailing segment.
        if (is_double_dot_segment(m_buffer)) {
            // 1.1. ".." removes the last segment.
            m_url.shorten_path();
            if (!slash)
                m_url.append_segment("");
        } else if (is_single_dot_segment(m_buffer)) {
            // 1.2. "." adds nothing, except a trailing empty segment.
            if (!slash)
                m_url.append_segment("");
        } else {
            // 1.3. A segment; a file URL's first drive letter is normalized.
            if (m_url.kind == SchemeKind::File && m_url.path.empty() && is_windows_drive_letter(m_buffer))
                m_buffer[1] = ':';
            m_url.append_segment(m_buffer);
        }
        m_buffer.clear();
        if (c == '?') {
            enter_query();
        } else if (c == '#') {
            enter_fragment();
        }
        return;
    }
    // 2. Collect, percent-encoded.
    append_encoded(m_buffer, take_run(pick(special_path_end, path_end)), path_set);
}

void Parser::opaque_path_state(int c)
{
    if (c == '?') {
        enter_query();
    } else if (c == '#') {
        enter_fragment();
    } else if (c != eof) {
        // Only C0 controls are encoded, and the text runs up to the next '?' or '#'.
        append_encoded(m_url.path, take_run(opaque_path_end), c0_control_set);
        // A space right before '?' or '#' is encoded, so that the path never
        // ends in a space that a later parse would trim.
        if (m_url.path.back() == ' ' && (remaining_starts_with('?') || remaining_starts_with('#'))) {
            m_url.path.pop_back();
            m_url.path += "%20";
        }
    }
}

void Parser::query_state(int c)
{
    if (c == '#') {
        enter_fragment();
    } else if (c != eof) {
        // Special URLs use their own query encode set.
        append_encoded(*m_url.query, take_run(query_end), pick(special_query_set, query_set));
    }
}

void Parser::fragment_state(int c)
{
    if (c != eof) {
        // Takes all the remaining input at once, so a later '#' stays in the fragment.
        append_encoded(*m_url.fragment, remaining_from(m_pointer), fragment_set);
        // The pointer moves to the last byte, so the next read is eof and the loop ends.
        m_pointer = static_cast<ptrdiff_t>(m_input.size()) - 1;
    }
}

} // namespace

Result<Url> Url::parse(std::string_view input, const Url* base)
{
    // Declared here so that the cleaned view handed to the parser lives until run returns.
    std::string storage;
    Parser parser(clean_input(input, storage), base);
    return parser.run();
}

std::string_view Url::password() const
{
    if (m_host_start == npos || m_username_end >= m_host_start || m_href[m_username_end] != ':')
        return {};
    // Between ':' and '@'.
    return view(m_username_end + 1, m_host_start - 1);
}

std::optional<std::string_view> Url::host() const
{
    if (m_host_start == npos)
        return std::nullopt;
    return view(m_host_start, m_host_end);
}

std::optional<std::string_view> Url::query() const
{
    if (m_query_start == npos)
        return std::nullopt;
    // When a fragment follows, the query ends one byte before the fragment, at the '#'.
    size_t end = m_fragment_start == npos ? m_href.size() : m_fragment_start - 1;
    return view(m_query_start, end);
}

std::optional<std::string_view> Url::fragment() const
{
    if (m_fragment_start == npos)
        return std::nullopt;
    return view(m_fragment_start, m_href.size());
}

std::string Url::protocol() const
{
    std::string out(scheme());
    out += ':';
    return out;
}

std::string_view Url::host_with_port() const
{
    // Without a host the result is empty, not nullopt.
    if (m_host_start == npos)
        return {};
    // The port follows the host directly in href.
    return view(m_host_start, m_path_start);
}

std::string_view Url::hostname() const
{
    return host().value_or(std::string_view());
}

std::string Url::port_text() const
{
    return m_port ? std::to_string(*m_port) : std::string();
}

std::string_view Url::search() const
{
    auto q = query();
    // A bare '?' and no query both give "". Otherwise the result includes the '?'.
    if (!q || q->empty())
        return {};
    return view(m_query_start - 1, m_query_start + q->size());
}

std::string_view Url::hash() const
{
    auto f = fragment();
    // A bare '#' and no fragment both give "". Otherwise the result includes the '#'.
    if (!f || f->empty())
        return {};
    return view(m_fragment_start - 1, m_href.size());
}

std::string Url::origin() const
{
    switch (m_scheme_kind) {
    case SchemeKind::Http:
    case SchemeKind::Https:
    case SchemeKind::Ws:
    case SchemeKind::Wss:
    case SchemeKind::Ftp: {
        std::string out(scheme());
        out += "://";
        out += host_with_port();
        return out;
    }
    case SchemeKind::File:
        return "null";
    case SchemeKind::NotSpecial:
        break;
    }
    // A blob URL carries the origin of the URL in its path, when that is http(s).
    if (scheme() == "blob") {
        auto inner = Url::parse(path());
        if (inner && (inner->scheme_kind() == SchemeKind::Http || inner->scheme_kind() == SchemeKind::Https))
            return inner->origin();
    }
    return "null";
}

void Url::set_query(std::optional<std::string_view> already_encoded_query)
{
    // fragment_part keeps the '#' as well, and becomes empty when there is no fragment.
    size_t query_end = m_fragment_start == npos ? m_href.size() : m_fragment_start - 1;
    std::string fragment_part = m_href.substr(query_end);
    // Offsets up to m_path_end stay valid because only the text after the path is rewritten.
    m_href.resize(m_path_end);
    if (already_encoded_query) {
        m_href += '?';
        m_query_start = m_href.size();
        append_encoded(m_href, *already_encoded_query, is_special() ? special_query_set : query_set);
    } else {
        m_query_start = npos;
    }
    if (m_fragment_start != npos)
        m_fragment_start = m_href.size() + 1;
    m_href += fragment_part;
}

void Url::set_fragment(std::optional<std::string_view> already_encoded_fragment)
{
    // The -1 also removes the '#'. The fragment is last in href, so no other offset moves.
    if (m_fragment_start != npos)
        m_href.resize(m_fragment_start - 1);
    if (already_encoded_fragment) {
        m_href += '#';
        m_fragment_start = m_href.size();
        append_encoded(m_href, *already_encoded_fragment, fragment_set);
    } else {
        m_fragment_start = npos;
    }
}

} // namespace qm::base

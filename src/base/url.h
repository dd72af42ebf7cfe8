#pragma once
// URL records as the web engine sees them: a basic URL parser that follows the
// WHATWG URL Standard step by step, so that every policy decision taken on a
// URL's scheme and host agrees with what WebKit will actually load.
//
// A Url keeps its serialization (href) and the offsets of its components into
// it; accessors are string_views into href and cost nothing.

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::base {

class Url {
public:
    // Parses `input` against `base` (the basic URL parser without a state
    // override). Failure messages are short: "relative URL without a base",
    // "invalid port number", "invalid international domain name", ...
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    const std::string& href() const { return m_href; }
    std::string_view scheme() const { return view(0, m_scheme_end); }
    std::string_view username() const { return view(m_username_start, m_username_end); }
    std::string_view password() const;
    // The serialized host: a lower-case ASCII domain, dotted IPv4, "[v6]" or an
    // opaque host; nullopt when the URL has no host; "" for "file:///".
    std::optional<std::string_view> host() const;
    // nullopt when the URL has no port or its scheme's default port.
    std::optional<uint16_t> port() const { return m_port; }
    // Serialized path, or the opaque path of URLs such as "mailto:a@b".
    std::string_view path() const { return view(m_path_start, m_path_end); }
    std::optional<std::string_view> query() const;    // without '?'
    std::optional<std::string_view> fragment() const; // without '#'
    // ASCII serialization of the origin; "null" for opaque origins.
    std::string origin() const;

    bool is_special() const { return m_scheme_kind != SchemeKind::NotSpecial; }
    bool has_opaque_path() const { return m_opaque_path; }

    // Replace the query or fragment with text that is already percent-encoded
    // (nullopt removes it). Bytes that would change the URL's structure ('#'
    // in a query, spaces, controls) are still encoded, so the result always
    // re-parses to itself.
    void set_query(std::optional<std::string_view> already_encoded_query);
    void set_fragment(std::optional<std::string_view> already_encoded_fragment);

    // Accessors shaped like the web's URL interface ("https:", "host:8080", ...).
    std::string protocol() const;
    std::string_view host_with_port() const;
    std::string_view hostname() const;
    std::string port_text() const;
    std::string_view pathname() const { return path(); }
    std::string_view search() const;
    std::string_view hash() const;

    bool operator==(const Url& other) const { return m_href == other.m_href; }

    enum class SchemeKind : uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };
    SchemeKind scheme_kind() const { return m_scheme_kind; }

private:
    friend class UrlBuilder;
    Url() = default;

    std::string_view view(size_t begin, size_t end) const
    {
        return std::string_view(m_href).substr(begin, end - begin);
    }

    static constexpr size_t npos = SIZE_MAX;

    // href = scheme ":" ["//" [username [":" password] "@"] host [":" port]]
    //        ["/."] path ["?" query] ["#" fragment]
    std::string m_href;
    size_t m_scheme_end = 0;     // index of the ':' after the scheme
    size_t m_username_start = 0; // username is [m_username_start, m_username_end)
    size_t m_username_end = 0;
    size_t m_host_start = 0;     // host is [m_host_start, m_host_end); npos when null
    size_t m_host_end = 0;
    size_t m_path_start = 0;     // path is [m_path_start, m_path_end)
    size_t m_path_end = 0;
    size_t m_query_start = npos; // index after '?', npos when the query is null
    size_t m_fragment_start = npos; // index after '#', npos when null
    std::optional<uint16_t> m_port;
    SchemeKind m_scheme_kind = SchemeKind::NotSpecial;
    bool m_opaque_path = false;
};

// Domain to ASCII as the URL Standard runs UTS #46: non-transitional, bidi and
// joiner checks on; hyphen placement and DNS lengths checked only when strict,
// and then also the STD3 ASCII rules.
Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

} // namespace qm::base

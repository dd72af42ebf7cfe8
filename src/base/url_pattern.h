#pragma once
// URL patterns for scopes and remote grants, in the constructor-string form of the
// URL Pattern standard, limited to what this shell's documents use:
//
//   "<scheme>:*"              any URL of the scheme          ("mailto:*", "tel:*")
//   "<scheme>://*"            any URL of the scheme          ("https://*")
//   "<scheme>://<host>/<path>" that host, any port-less URL of the scheme whose
//                            path matches <path>             ("https://a.example/*")
//
// A host may be "*" or begin with "*." (any subdomain, not the bare host); a path
// is literal text where "*" stands for any run of characters. Anything else (named
// groups, regular expressions, ports, credentials, search or hash parts, other
// special characters) is refused when the pattern is built, so a document can
// never carry a pattern that silently matches something else than it says.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::base {

class Url;

class UrlPattern {
public:
    static Result<UrlPattern> parse(std::string_view pattern);

    // Matches a parsed URL; every component the pattern leaves open matches anything.
    bool matches(const Url& url) const;
    // Parses `url` first; text that is not a URL matches nothing.
    bool matches(std::string_view url) const;

    const std::string& text() const { return m_text; }

private:
    UrlPattern() = default;
    bool path_matches(std::string_view path) const;

    enum class HostRule { Any, Exact, Subdomain };

    std::string m_text;
    std::string m_scheme;           // lower-case, without ":"
    bool m_scheme_only = false;     // "scheme:*": nothing else is tested
    HostRule m_host_rule = HostRule::Any;
    std::string m_host;             // for Exact: the host; for Subdomain: ".suffix"
    bool m_any_path = true;
    std::vector<std::string> m_path_parts; // literal pieces between the "*" of the path
    bool m_path_starts_with_star = false;
    bool m_path_ends_with_star = false;
};

} // namespace qm::base

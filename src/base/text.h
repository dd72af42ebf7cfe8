#pragma once
// Small text helpers that several readers share.

#include <cstddef>
#include <string_view>

namespace qm::base {

// The text without the spaces and tabs around it (a header value, a menu token).
constexpr std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Whether two texts are equal with ASCII letters compared without regard to case, as
// protocol names are (header names, cookie attributes, methods): no locale decides.
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

} // namespace qm::base

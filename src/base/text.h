#pragma once
// Small text helpers that several readers share.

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

} // namespace qm::base

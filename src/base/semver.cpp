/*
 * Parses version text of the form major.minor.patch, optionally followed by '-' pre-release and
 * '+' build identifiers. Each part is checked, and failures are reported with the whole text
 * quoted. compare_precedence orders by the three numbers and then the pre-release list, leaving
 * build out. compare_with_build breaks its ties on the build list, and operator== compares every
 * part.
 */
#include "base/semver.h"

#include <algorithm>

namespace qm::base {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

Error invalid(std::string_view text, std::string_view why)
{
    return Error("invalid version \"" + std::string(text) + "\": " + std::string(why));
}

// A numeric part: digits only, no leading zero unless it is "0", fits in u64.
Result<uint64_t> parse_number(std::string_view whole, std::string_view part, std::string_view name)
{
    // Rejects empty parts as well, as in "1..3".
    if (!is_numeric(part))
        return invalid(whole, std::string(name) + " version is not a number");
    if (part.size() > 1 && part[0] == '0')
        return invalid(whole, std::string(name) + " version has a leading zero");
    uint64_t value = 0;
    for (char c : part) {
        uint64_t digit = uint64_t(c - '0');
        // Refuses the digit before value*10+digit could pass UINT64_MAX, so 18446744073709551615
        // parses and 18446744073709551616 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return invalid(whole, std::string(name) + " version is too large");
        value = value * 10 + digit;
    }
    return value;
}

enum class IdentifierKind { PreRelease, Build };

Result<std::vector<std::string>> parse_identifiers(std::string_view whole, std::string_view list, IdentifierKind kind)
{
    std::vector<std::string> out;
    const char* what = kind == IdentifierKind::PreRelease ? "pre-release" : "build metadata";
    size_t start = 0;
    while (true) {
        size_t dot = list.find('.', start);
        std::string_view id = list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty list ("1.0.0-"), a doubled dot or a trailing dot all produce an empty
        // identifier here.
        if (id.empty())
            return invalid(whole, std::string("empty ") + what + " identifier");
        if (!std::all_of(id.begin(), id.end(), is_identifier_char))
            return invalid(whole, std::string("invalid character in ") + what + " identifier");
        // Only pre-release identifiers take part in precedence, so only they
        // must be free of leading zeros.
        if (kind == IdentifierKind::PreRelease && is_numeric(id) && id.size() > 1 && id[0] == '0')
            return invalid(whole, "numeric pre-release identifier has a leading zero");
        out.emplace_back(id);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers compare numerically (by length first: no leading zeros
// and no overflow concerns), below alphanumeric ones, which compare in ASCII.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b)
{
    bool a_num = is_numeric(a);
    bool b_num = is_numeric(b);
    if (a_num && b_num) {
        // Strip leading zeros so build metadata ("007") compares by value too.
        auto strip = [](const std::string& s) {
            size_t i = s.find_first_not_of('0');
            return i == std::string::npos ? std::string_view("0") : std::string_view(s).substr(i);
        };
        std::string_view x = strip(a), y = strip(b);
        if (x.size() != y.size())
            return x.size() <=> y.size();
        int c = x.compare(y);
        if (c != 0)
            return c <=> 0;
        // Equal values with different spellings, such as "007" and "7" in build metadata, fall
        // back to length. That keeps the order strict, so only identical strings compare equal.
        return a.size() <=> b.size();
    }
    if (a_num != b_num)
        return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    int c = a.compare(b);
    return c <=> 0;
}

std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto c = compare_identifier(a[i], b[i]);
        if (c != 0)
            return c;
    }
    // When one list is a prefix of the other, the shorter ranks lower: "alpha" sorts below
    // "alpha.1".
    return a.size() <=> b.size();
}

} // namespace

Result<SemVer> SemVer::parse(std::string_view text)
{
    std::string_view rest = text;
    std::string_view build_text;
    bool has_build = false;
    // The '+' is split off before the '-' is looked for, so a hyphen inside build metadata, as in
    // "1.0.0+build-1", stays in the build list. The first '-' of the rest starts the pre-release,
    // so "1.0.0-rc-1" has the single identifier "rc-1".
    if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
        build_text = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        has_build = true;
    }
    std::string_view pre_text;
    bool has_pre = false;
    if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
        pre_text = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_pre = true;
    }

    size_t dot1 = rest.find('.');
    size_t dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
    if (dot1 == std::string_view::npos || dot2 == std::string_view::npos)
        return invalid(text, "expected major.minor.patch");

    SemVer v;
    v.major = QM_TRY(parse_number(text, rest.substr(0, dot1), "major"));
    v.minor = QM_TRY(parse_number(text, rest.substr(dot1 + 1, dot2 - dot1 - 1), "minor"));
    v.patch = QM_TRY(parse_number(text, rest.substr(dot2 + 1), "patch"));
    if (has_pre)
        v.pre_release = QM_TRY(parse_identifiers(text, pre_text, IdentifierKind::PreRelease));
    if (has_build)
        v.build = QM_TRY(parse_identifiers(text, build_text, IdentifierKind::Build));
    return v;
}

std::string SemVer::to_string() const
{
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    auto append = [&out](char lead, const std::vector<std::string>& ids) {
        for (size_t i = 0; i < ids.size(); ++i) {
            // The lead character goes before the first identifier only, with dots between the
            // rest; an empty list adds nothing.
            out += i == 0 ? lead : '.';
            out += ids[i];
        }
    };
    append('-', pre_release);
    append('+', build);
    return out;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b)
{
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // A version without pre-release identifiers ranks above any with them.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    return compare_identifier_lists(a.pre_release, b.pre_release);
}

std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b)
{
    if (auto c = compare_precedence(a, b); c != 0)
        return c;
    // Build identifiers only break precedence ties. Since compare_identifier finds only identical
    // strings equal, this reports equal exactly when operator== does.
    return compare_identifier_lists(a.build, b.build);
}

bool operator==(const SemVer& a, const SemVer& b)
{
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch
        && a.pre_release == b.pre_release && a.build == b.build;
}

} // namespace qm::base

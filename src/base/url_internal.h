#pragma once
// Byte classes and helpers shared by the URL parser, the host parser and the
// form encoder. Internal to src/base.

#include "base/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::base::url_detail {

// Percent-encode sets, each a superset of the one before it except Fragment.
enum class EncodeSet : uint8_t {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

constexpr bool is_c0_control_or_above(uint8_t c) { return c < 0x20 || c > 0x7e; }

constexpr bool in_set(EncodeSet set, uint8_t c)
{
    auto any_of = [c](std::string_view bytes) { return bytes.find(static_cast<char>(c)) != std::string_view::npos; };
    if (is_c0_control_or_above(c))
        return true;
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return any_of(" \"<>`");
    case EncodeSet::Query:
        return any_of(" \"#<>");
    case EncodeSet::SpecialQuery:
        return any_of(" \"#<>'");
    case EncodeSet::Path:
        return any_of(" \"#<>?^`{}");
    case EncodeSet::Userinfo:
        return any_of(" \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::Component:
        return any_of(" \"#<>?`{}/:;=@[\\]^|$%&+,");
    case EncodeSet::FormUrlencoded:
        return any_of(" \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
    }
    return true;
}

using ByteTable = std::array<bool, 256>;

constexpr ByteTable make_table(EncodeSet set)
{
    ByteTable table{};
    for (int c = 0; c < 256; ++c)
        table[c] = in_set(set, static_cast<uint8_t>(c));
    return table;
}

inline constexpr ByteTable c0_control_set = make_table(EncodeSet::C0Control);
inline constexpr ByteTable fragment_set = make_table(EncodeSet::Fragment);
inline constexpr ByteTable query_set = make_table(EncodeSet::Query);
inline constexpr ByteTable special_query_set = make_table(EncodeSet::SpecialQuery);
inline constexpr ByteTable path_set = make_table(EncodeSet::Path);
inline constexpr ByteTable userinfo_set = make_table(EncodeSet::Userinfo);
inline constexpr ByteTable form_urlencoded_set = make_table(EncodeSet::FormUrlencoded);

inline constexpr char upper_hex[] = "0123456789ABCDEF";

inline void percent_encode_byte(std::string& out, uint8_t c)
{
    out += '%';
    out += upper_hex[c >> 4];
    out += upper_hex[c & 0xf];
}

// Appends `c`, percent-encoded when the table says so. Non-ASCII input is
// UTF-8 already, so encoding byte by byte is the UTF-8 percent-encoding.
inline void append_encoded(std::string& out, char c, const ByteTable& set)
{
    auto byte = static_cast<uint8_t>(c);
    if (set[byte]) [[unlikely]]
        percent_encode_byte(out, byte);
    else
        out += c;
}

// Runs of bytes that need no encoding are copied at once.
inline void append_encoded(std::string& out, std::string_view text, const ByteTable& set)
{
    size_t run_start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<uint8_t>(text[i]);
        if (set[byte]) [[unlikely]] {
            out.append(text.data() + run_start, i - run_start);
            percent_encode_byte(out, byte);
            run_start = i + 1;
        }
    }
    out.append(text.data() + run_start, text.size() - run_start);
}

constexpr ByteTable make_delimiters(std::string_view bytes)
{
    ByteTable table{};
    for (char c : bytes)
        table[static_cast<uint8_t>(c)] = true;
    return table;
}

// Index of the first byte of `text` at or after `from` that is in `table`, or text.size().
inline size_t find_delimiter(std::string_view text, size_t from, const ByteTable& table)
{
    while (from < text.size() && !table[static_cast<uint8_t>(text[from])])
        ++from;
    return from;
}

constexpr bool is_ascii_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex_digit(char c) { return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

constexpr int hex_value(char c)
{
    if (is_ascii_digit(c))
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Percent-decoding as bytes: "%" followed by two hex digits becomes that byte,
// everything else stays as it is.
std::string percent_decode(std::string_view input);

// Host parser: returns the serialized host. `opaque` is set for hosts of
// non-special URLs.
enum class HostKind : uint8_t { Domain, Opaque };
Result<std::string> parse_host(std::string_view input, HostKind kind);

} // namespace qm::base::url_detail

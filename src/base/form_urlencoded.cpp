#include "base/form_urlencoded.h"
#include "base/url_internal.h"

#include <algorithm>
#include <cstdint>

namespace qm::base {

using namespace url_detail;

namespace {

// UTF-8 decode without BOM: each maximal ill-formed subsequence becomes
// U+FFFD, so decoded pairs are always valid UTF-8, as in the engine.
std::string replace_invalid_utf8(std::string_view bytes)
{
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    int needed = 0, seen = 0;
    uint8_t lower = 0x80, upper = 0xBF;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto b = static_cast<uint8_t>(bytes[i]);
        if (needed == 0) {
            start = i;
            if (b <= 0x7F) {
                out += static_cast<char>(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                lower = b == 0xE0 ? 0xA0 : 0x80;
                upper = b == 0xED ? 0x9F : 0xBF;
                needed = 2;
            } else if (b >= 0xF0 && b <= 0xF4) {
                lower = b == 0xF0 ? 0x90 : 0x80;
                upper = b == 0xF4 ? 0x8F : 0xBF;
                needed = 3;
            } else {
                out += replacement;
            }
            continue;
        }
        if (b < lower || b > upper) {
            // The sequence broke off: replace it and read this byte afresh.
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out += replacement;
            --i;
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        if (++seen == needed) {
            out.append(bytes.substr(start, i + 1 - start));
            needed = seen = 0;
        }
    }
    if (needed != 0)
        out += replacement;
    return out;
}

std::string decode_component(std::string_view text)
{
    // 1-2. '+' reads as a space and escapes are decoded, in one pass; an
    // escaped "%2B" stays a '+'.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) && is_ascii_hex_digit(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c == '+' ? ' ' : c;
        }
    }
    // 3. Read the bytes as UTF-8; most text already is.
    if (std::all_of(out.begin(), out.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; }))
        return out;
    return replace_invalid_utf8(out);
}

void encode_component(std::string& out, std::string_view text)
{
    for (char c : text) {
        if (c == ' ')
            out += '+';
        else
            append_encoded(out, c, form_urlencoded_set);
    }
}

} // namespace

FormPairs form_urlencoded_parse(std::string_view input)
{
    FormPairs pairs;
    while (!input.empty()) {
        // 1. The next '&'-separated part; empty parts are skipped.
        size_t amp = input.find('&');
        std::string_view part = input.substr(0, amp);
        input.remove_prefix(amp == std::string_view::npos ? input.size() : amp + 1);
        if (part.empty())
            continue;
        // 2. Split at the first '='.
        size_t eq = part.find('=');
        std::string_view name = part.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        // 3. Decode both.
        pairs.emplace_back(decode_component(name), decode_component(value));
    }
    return pairs;
}

std::string form_urlencoded_serialize(const FormPairs& pairs)
{
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty())
            out += '&';
        encode_component(out, name);
        out += '=';
        encode_component(out, value);
    }
    return out;
}

} // namespace qm::base

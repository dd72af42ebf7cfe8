#include "base/glob.h"

#include <algorithm>

namespace qm::base {

namespace {

// One decoded character and the bytes it took. Invalid UTF-8 yields the lone byte
// as its own character, so every byte string has a decoding and nothing is skipped.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

Decoded decode_utf8(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {lead, 1};
    }
    if (at + length > text.size())
        return {lead, 1};
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80)
            return {lead, 1};
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return {lead, 1};
    return {value, length};
}

// One character of the pattern at `at`, a backslash taking the next one as it is;
// the length covers the backslash too.
std::variant<Decoded, GlobError> read_character(std::string_view pattern, std::size_t at)
{
    if (pattern[at] != '\\')
        return decode_utf8(pattern, at);
    if (at + 1 >= pattern.size())
        return GlobError{at, "dangling escape"};
    Decoded escaped = decode_utf8(pattern, at + 1);
    return Decoded{escaped.code_point, escaped.length + 1};
}

bool is_wildcard_free(std::string_view pattern)
{
    return pattern.find_first_of("*?[\\") == std::string_view::npos;
}

bool class_contains(const Glob::Token& token, char32_t c)
{
    bool inside = std::any_of(token.ranges.begin(), token.ranges.end(),
                              [c](const Glob::Range& r) { return r.first <= c && c <= r.last; });
    return inside != token.negated;
}

bool token_matches_one(const Glob::Token& token, char32_t c)
{
    switch (token.kind) {
    case Glob::Token::Kind::Literal:
        return token.literal == c;
    case Glob::Token::Kind::AnyOne:
        return true;
    case Glob::Token::Kind::Class:
        return class_contains(token, c);
    case Glob::Token::Kind::AnyRun:
        break;
    }
    return false;
}

// Parses the class that starts at `open` (the "["); on success returns the index
// just past its "]".
std::variant<std::size_t, GlobError> parse_class(std::string_view pattern, std::size_t open,
                                                 Glob::Token& token)
{
    token.kind = Glob::Token::Kind::Class;
    std::size_t at = open + 1;
    if (at < pattern.size() && pattern[at] == '!') {
        token.negated = true;
        ++at;
    }
    bool first = true;
    while (true) {
        if (at >= pattern.size())
            return GlobError{open, "unclosed character class"};
        if (pattern[at] == ']' && !first)
            return at + 1;
        first = false;
        std::size_t member_at = at;
        auto low = read_character(pattern, at);
        if (auto* error = std::get_if<GlobError>(&low))
            return *error;
        at += std::get<Decoded>(low).length;
        auto high = low;
        // "a-z" is a range; a "-" right before the closing "]" is a literal member.
        if (at + 1 < pattern.size() && pattern[at] == '-' && pattern[at + 1] != ']') {
            high = read_character(pattern, ++at);
            if (auto* error = std::get_if<GlobError>(&high))
                return *error;
            at += std::get<Decoded>(high).length;
            if (std::get<Decoded>(high).code_point < std::get<Decoded>(low).code_point)
                return GlobError{member_at, "invalid character range"};
        }
        token.ranges.push_back({std::get<Decoded>(low).code_point, std::get<Decoded>(high).code_point});
    }
}

} // namespace

std::variant<Glob, GlobError> Glob::compile(std::string_view pattern)
{
    Glob glob;
    glob.m_text = std::string(pattern);
    if (is_wildcard_free(pattern)) {
        glob.m_is_literal = true;
        return glob;
    }
    std::size_t at = 0;
    while (at < pattern.size()) {
        Token token;
        char c = pattern[at];
        if (c == '*') {
            token.kind = Token::Kind::AnyRun;
            ++at;
            // A run of stars means the same as one.
            if (!glob.m_tokens.empty() && glob.m_tokens.back().kind == Token::Kind::AnyRun)
                continue;
        } else if (c == '?') {
            token.kind = Token::Kind::AnyOne;
            ++at;
        } else if (c == '[') {
            auto parsed = parse_class(pattern, at, token);
            if (auto* error = std::get_if<GlobError>(&parsed))
                return *error;
            at = std::get<std::size_t>(parsed);
        } else {
            auto literal = read_character(pattern, at);
            if (auto* error = std::get_if<GlobError>(&literal))
                return *error;
            token.literal = std::get<Decoded>(literal).code_point;
            at += std::get<Decoded>(literal).length;
        }
        glob.m_tokens.push_back(std::move(token));
    }
    return glob;
}

bool Glob::matches(std::string_view label) const
{
    if (m_is_literal)
        return label == m_text;
    return matches_tokens(label);
}

// Greedy matching with one backtrack point: the most recent "*" absorbs one more
// character whenever the rest fails. This never needs more than one saved state,
// so matching stays within pattern length times label length steps.
bool Glob::matches_tokens(std::string_view label) const
{
    std::size_t token = 0;
    std::size_t at = 0;
    std::size_t star_token = std::string_view::npos;
    std::size_t star_at = 0;
    while (at < label.size()) {
        if (token < m_tokens.size() && m_tokens[token].kind == Token::Kind::AnyRun) {
            star_token = token++;
            star_at = at;
            continue;
        }
        Decoded d = decode_utf8(label, at);
        if (token < m_tokens.size() && token_matches_one(m_tokens[token], d.code_point)) {
            ++token;
            at += d.length;
            continue;
        }
        if (star_token == std::string_view::npos)
            return false;
        token = star_token + 1;
        star_at += decode_utf8(label, star_at).length;
        at = star_at;
    }
    while (token < m_tokens.size() && m_tokens[token].kind == Token::Kind::AnyRun)
        ++token;
    return token == m_tokens.size();
}

} // namespace qm::base

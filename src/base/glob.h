#pragma once
// Shell-style glob patterns for window and web-view labels.
//
// A pattern always matches a whole label, case-sensitively:
//   *        any run of characters, also the empty one
//   ?        exactly one character
//   [...]    one character of the class; "!" first negates it, "a-z" is a range,
//            "]" right after the opening (or after "!") is a literal member
//   \c       the character c itself
// Characters are UTF-8 code points; a byte that is not part of a valid sequence
// stands for itself.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::base {

// Why a pattern did not compile: the byte offset in the pattern text and a reason.
struct GlobError {
    std::size_t pos = 0;
    std::string msg;

    bool operator==(const GlobError&) const = default;
};

class Glob {
public:
    // Compiles `pattern`; the error names the offending byte offset.
    static std::variant<Glob, GlobError> compile(std::string_view pattern);

    bool matches(std::string_view label) const;
    const std::string& text() const { return m_text; }

    struct Range {
        char32_t first;
        char32_t last;
    };
    struct Token {
        enum class Kind { Literal, AnyOne, AnyRun, Class };
        Kind kind = Kind::Literal;
        char32_t literal = 0;
        bool negated = false;
        std::vector<Range> ranges;
    };

private:
    Glob() = default;
    bool matches_tokens(std::string_view label) const;

    std::string m_text;
    // A pattern without wildcards is compared as plain text (the shipped "main").
    bool m_is_literal = false;
    std::vector<Token> m_tokens;
};

} // namespace qm::base

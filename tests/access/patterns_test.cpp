// Label globs and URL patterns: what matches, what does not, and what is refused
// when a pattern is built.

#include <gtest/gtest.h>

#include "base/glob.h"
#include "base/url.h"
#include "base/url_pattern.h"

namespace qm::base {
// Lets gtest show a GlobError as {pos, message} in failure output. It is placed in qm::base so
// gtest finds it by argument-dependent lookup.
void PrintTo(const GlobError& error, std::ostream* out) { *out << "{pos " << error.pos << ", " << error.msg << "}"; }
} // namespace qm::base

namespace {

using qm::base::Glob;
using qm::base::GlobError;
using qm::base::Url;
using qm::base::UrlPattern;

// Patterns match the whole label, and case matters. "?" takes one UTF-8 character. A class may be
// negated with "!", may start with a literal "]", may end with a literal "-", and may hold "*" and
// "?" literally. A backslash escapes the next character.
TEST(Glob, MatchesWholeLabelsCaseSensitively)
{
    struct Row {
        const char* pattern;
        const char* label;
        bool matches;
    };
    // The row matching "*a*a*a*a*b" against forty a's expects false. A matcher that tried every
    // split of the stars would take very long on it.
    const Row rows[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "", false},
        {"", "", true},
        {"", "main", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"signin-*", "signin-0", true},
        {"signin-*", "signin-", true},
        {"signin-*", "signin", false},
        {"signin-*", "xsignin-0", false},
        {"*-0", "signin-0", true},
        {"*-0", "signin-10", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "a-b-b-c", true},
        {"a*b*c", "a-b-c-d", false},
        {"a**b", "ab", true},
        {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"?", "x", true},
        {"?", "", false},
        {"?", "xy", false},
        {"?", "é", true},          // one character, two bytes
        {"signin-?", "signin-ü", true},
        {"[abc]", "b", true},
        {"[abc]", "d", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]", "d", true},
        {"[!a-c]", "a", false},
        {"[]]", "]", true},
        {"[!]]", "]", false},
        {"[!]]", "x", true},
        {"[a-]", "-", true},
        {"[a-]", "b", false},
        {"[*?]", "*", true},
        {"[*?]", "x", false},
        {"[ä-ö]", "ö", true},
        {"[\\]]", "]", true},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"\\?x", "?x", true},
        {"main[0-9]", "main7", true},
        {"main[0-9]", "main", false},
    };
    for (const Row& row : rows) {
        auto compiled = Glob::compile(row.pattern);
        ASSERT_TRUE(std::holds_alternative<Glob>(compiled)) << row.pattern;
        const Glob& glob = std::get<Glob>(compiled);
        EXPECT_EQ(glob.matches(row.label), row.matches) << row.pattern << " vs " << row.label;
        // The compiled glob must give back its pattern text unchanged.
        EXPECT_EQ(glob.text(), row.pattern);
    }
}

// pos is a byte offset. For an unclosed class it points at the opening "[", and for a bad range at
// the range's first character: "ab[x-b]" gives 3 and "[a-cz-y]" gives 4. For a dangling escape it
// points at the backslash. "[]" counts as unclosed because a "]" right after "[" is literal.
TEST(Glob, BadPatternsNameWhereAndWhy)
{
    struct Row {
        const char* pattern;
        GlobError error;
    };
    const Row rows[] = {
        {"[abc", {0, "unclosed character class"}},
        {"main[", {4, "unclosed character class"}},
        {"[]", {0, "unclosed character class"}},
        {"[!]", {0, "unclosed character class"}},
        {"[z-a]", {1, "invalid character range"}},
        {"ab[x-b]", {3, "invalid character range"}},
        {"[a-cz-y]", {4, "invalid character range"}},
        {"main\\", {4, "dangling escape"}},
        {"[a\\", {2, "dangling escape"}},
    };
    for (const Row& row : rows) {
        auto compiled = Glob::compile(row.pattern);
        ASSERT_TRUE(std::holds_alternative<GlobError>(compiled)) << row.pattern;
        EXPECT_EQ(std::get<GlobError>(compiled), row.error) << row.pattern;
    }
}

// A byte that does not start valid UTF-8 counts as one character, so "a\xff\xfe" "b" has four
// characters and fails "a?b". A valid three-byte sequence counts as one character.
TEST(Glob, InvalidUtf8InALabelIsMatchedByteByByte)
{
    auto glob = std::get<Glob>(Glob::compile("a?b"));
    EXPECT_TRUE(glob.matches(std::string("a\xff" "b")));
    EXPECT_FALSE(glob.matches(std::string("a\xff\xfe" "b")));
    EXPECT_TRUE(glob.matches(std::string("a\xe2\x82\xac" "b"))); // one whole character
}

TEST(UrlPattern, MatchesTheShippedPatternForms)
{
    struct Row {
        const char* pattern;
        const char* url;
        bool matches;
    };
    const Row rows[] = {
        {"https://app.quillmoor.com/*", "https://app.quillmoor.com/", true},
        {"https://app.quillmoor.com/*", "https://app.quillmoor.com", true},
        {"https://app.quillmoor.com/*", "https://app.quillmoor.com/a/b?c=d#e", true},
        {"https://app.quillmoor.com/*", "https://user:pw@app.quillmoor.com/", true},
        {"https://app.quillmoor.com/*", "http://app.quillmoor.com/", false},
        {"https://app.quillmoor.com/*", "https://app.quillmoor.com:444/", false},
        {"https://app.quillmoor.com/*", "https://sub.app.quillmoor.com/", false},
        {"https://app.quillmoor.com/*", "https://app.quillmoor.community/", false},
        {"https://app.quillmoor.com/*", "wss://app.quillmoor.com/", false},
        {"https://*", "https://anything.example/deep/path?q", true},
        {"https://*", "https://127.0.0.1/", true},
        {"https://*", "https://[::1]/", true},
        {"https://*", "https://x.example:8443/", false},
        {"https://*", "http://x.example/", false},
        {"https://*", "mailto:a@b.example", false},
        {"http://*", "http://x.example/", true},
        {"http://*", "https://x.example/", false},
        {"mailto:*", "mailto:someone@example.com", true},
        {"mailto:*", "mailto:", true},
        {"mailto:*", "MAILTO:someone@example.com", true},
        {"mailto:*", "mailto://host/path", false},
        {"mailto:*", "https://example.com/", false},
        {"tel:*", "tel:+15551234", true},
        {"tel:*", "telnet:x", false},
        {"https://*.example.com/*", "https://a.example.com/", true},
        {"https://*.example.com/*", "https://a.b.example.com/", true},
        {"https://*.example.com/*", "https://example.com/", false},
        {"https://*.example.com/*", "https://badexample.com/", false},
        {"https://a.example/api/*", "https://a.example/api/", true},
        {"https://a.example/api/*", "https://a.example/api/x/y", true},
        {"https://a.example/api/*", "https://a.example/api", false},
        {"https://a.example/api/*", "https://a.example/other/api/", false},
        {"https://a.example/", "https://a.example/", true},
        {"https://a.example/", "https://a.example/x", false},
        {"https://a.example/*/end", "https://a.example/x/y/end", true},
        {"https://a.example/*/end", "https://a.example/end", false},
        {"https://a.example/a*a", "https://a.example/a", false},
        {"https://a.example/a*a", "https://a.example/aa", true},
        {"HTTPS://A.Example/*", "https://a.example/x", true},
    };
    for (const Row& row : rows) {
        auto pattern = UrlPattern::parse(row.pattern);
        ASSERT_TRUE(pattern.ok()) << row.pattern << ": " << pattern.error_message();
        EXPECT_EQ(pattern->matches(std::string_view(row.url)), row.matches) << row.pattern << " vs " << row.url;
    }
    // Text that does not parse as a URL matches no pattern, not even the widest one.
    EXPECT_FALSE(UrlPattern::parse("https://*").value().matches(std::string_view("not a url")));
}

TEST(UrlPattern, RefusesWhatItCannotHonour)
{
    // Refused forms include ports, credentials, search and hash parts, named groups, regular
    // expressions, modifiers, partial-label or scheme wildcards, empty host labels, and non-ASCII
    // hosts.
    for (const char* pattern : {
             "",
             "*",
             "app.quillmoor.com/*",
             "https:*",                        // a special scheme needs a host
             "https://",
             "https:///path",
             "https://a.example:8443/*",       // ports
             "https://user@a.example/*",       // credentials
             "https://a.example/*?q=1",        // search part
             "https://a.example/*#top",        // hash part
             "https://a.example/:id",          // named groups
             "https://a.example/(.*)",         // regular expressions
             "https://a.example/{x}?",         // groups and modifiers
             "https://a.example/x+",
             "https://a*.example/*",           // wildcards inside a host label
             "https://a..example/*",
             "https://bücher.example/*",       // write hosts in ASCII
             "http*://a.example/*",
             "mailto:someone@*",
             "*://a.example/*",
         }) {
        auto parsed = UrlPattern::parse(pattern);
        EXPECT_FALSE(parsed.ok()) << pattern;
        // Only failed parses are checked for their message, which must start with the quoted
        // pattern and a colon.
        if (!parsed.ok()) {
            EXPECT_TRUE(parsed.error_message().starts_with("URL pattern \"" + std::string(pattern) + "\": "))
                << parsed.error_message();
        }
    }
}

} // namespace

// The parser as the shell's policy uses it: hosts as the engine sees them,
// accessors, failure texts, relative references, and query/fragment rewriting.
// Conformance in general is the WPT data's job (wpt_url_test.cpp).

#include "base/url.h"

#include <gtest/gtest.h>

using qm::base::domain_to_ascii;
using qm::base::Url;

namespace {

Url parse_ok(std::string_view input, const Url* base = nullptr)
{
    auto url = Url::parse(input, base);
    EXPECT_TRUE(url.ok()) << input << ": " << (url.ok() ? "" : url.error_message());
    return url.ok() ? std::move(url).value() : Url::parse("about:invalid").value();
}

TEST(Url, ComponentsOfAFullUrl)
{
    Url url = parse_ok("HTTPS://us%65r:pa ss@App.Example.COM:8443/a/../b/./c?x=1&y=2#frag");
    EXPECT_EQ(url.href(), "https://us%65r:pa%20ss@app.example.com:8443/b/c?x=1&y=2#frag");
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.protocol(), "https:");
    EXPECT_EQ(url.username(), "us%65r");
    EXPECT_EQ(url.password(), "pa%20ss");
    EXPECT_EQ(url.host(), "app.example.com");
    EXPECT_EQ(url.hostname(), "app.example.com");
    EXPECT_EQ(url.host_with_port(), "app.example.com:8443");
    EXPECT_EQ(url.port(), 8443);
    EXPECT_EQ(url.port_text(), "8443");
    EXPECT_EQ(url.path(), "/b/c");
    EXPECT_EQ(url.query(), "x=1&y=2");
    EXPECT_EQ(url.search(), "?x=1&y=2");
    EXPECT_EQ(url.fragment(), "frag");
    EXPECT_EQ(url.hash(), "#frag");
    EXPECT_EQ(url.origin(), "https://app.example.com:8443");
    EXPECT_TRUE(url.is_special());
    EXPECT_FALSE(url.has_opaque_path());
}

TEST(Url, AbsentAndEmptyComponentsDiffer)
{
    Url https = parse_ok("https://example.com:443/?#");
    EXPECT_EQ(https.port(), std::nullopt); // the default port is not kept
    EXPECT_EQ(https.query(), "");
    EXPECT_EQ(https.search(), "");
    EXPECT_EQ(https.fragment(), "");

    Url plain = parse_ok("https://example.com");
    EXPECT_EQ(plain.path(), "/");
    EXPECT_EQ(plain.query(), std::nullopt);
    EXPECT_EQ(plain.fragment(), std::nullopt);

    Url mailto = parse_ok("mailto:someone@example.com?subject=hi");
    EXPECT_EQ(mailto.host(), std::nullopt);
    EXPECT_TRUE(mailto.has_opaque_path());
    EXPECT_FALSE(mailto.is_special());
    EXPECT_EQ(mailto.path(), "someone@example.com");
    EXPECT_EQ(mailto.query(), "subject=hi");
    EXPECT_EQ(mailto.origin(), "null");

    Url file = parse_ok("file:///etc/hosts");
    EXPECT_EQ(file.host(), ""); // an empty host, not a missing one
    EXPECT_EQ(file.origin(), "null");
}

// What the link policy compares: the host after the engine's own parsing.
TEST(Url, HostsAsThePolicySeesThem)
{
    struct Case {
        const char* input;
        const char* host;
    };
    const Case cases[] = {
        {"https://APP.Example.COM/", "app.example.com"},
        {"https://app.example.com./", "app.example.com."},                    // a trailing dot stays
        {"https://\xEF\xBC\xA1pp\xEF\xBC\x8E" "example.com/", "app.example.com"}, // full-width letters and dot
        {"https://app.example.com%2Eevil.test/", "app.example.com.evil.test"}, // escapes are decoded first
        {"https://app.example.com@evil.test/", "evil.test"},                  // userinfo, not host
        {"https://evil.test\\@app.example.com/", "evil.test"},                // '\' ends a special authority
        {"https://app.exam\tple.com/", "app.example.com"},                    // tabs and newlines vanish
        {"https://b\xC3\xBC" "cher.example/", "xn--bcher-kva.example"},
        {"https://\xF0\x9F\x92\xA9.la/", "xn--ls8h.la"},
        {"https://0x7f.1/", "127.0.0.1"},
        {"https://2130706433/", "127.0.0.1"},
        {"https://[0:0::1]:8080/", "[::1]"},
        {"https://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
        {"sc://Opaque.HOST/", "Opaque.HOST"}, // non-special hosts keep their case
        {"file://localhost/etc", ""},
    };
    for (const Case& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url.ok()) << c.input << ": " << url.error_message();
        EXPECT_EQ(url->host(), c.host) << c.input;
    }
}

TEST(Url, FailuresSayWhy)
{
    struct Case {
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {"", "relative URL without a base"},
        {"app.example.com/launch", "relative URL without a base"},
        {"https://example.com:65536/", "invalid port number"},
        {"https://example.com:80a/", "invalid port number"},
        {"https://[::1/", "invalid IPv6 address"},
        {"https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"https://256.0.0.1/", "invalid IPv4 address"},
        {"https://1.2.3.4.5/", "invalid IPv4 address"},
        {"https:///", "empty host"},
        {"https://user@/", "missing host"},
        {"https://xn--a/", "invalid international domain name"},
        {"https://\xE2\x80\x8D.example/", "invalid international domain name"}, // a lone joiner
        {"https://\xFF.example/", "invalid international domain name"},           // not UTF-8
        {"https://a b.example/", "invalid domain code point"},
        {"https://a%00b/", "invalid domain code point"},
        {"sc://a<b/", "invalid host code point"},
    };
    for (const Case& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_FALSE(url.ok()) << c.input << " parsed as " << url->href();
        EXPECT_EQ(url.error_message(), c.message) << c.input;
    }
    Url opaque = parse_ok("mailto:x@y.z");
    auto relative = Url::parse("other", &opaque);
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error_message(), "relative URL with an opaque base");
}

TEST(Url, RelativeReferences)
{
    Url base = parse_ok("https://app.example.com/a/b?q=1#f");
    struct Case {
        const char* input;
        const char* href;
    };
    const Case cases[] = {
        {"", "https://app.example.com/a/b?q=1"},
        {"c", "https://app.example.com/a/c"},
        {"../../../c", "https://app.example.com/c"},
        {"/c?x", "https://app.example.com/c?x"},
        {"?n", "https://app.example.com/a/b?n"},
        {"#g", "https://app.example.com/a/b?q=1#g"},
        {"//other.example/x", "https://other.example/x"},
        {"\\\\other.example\\x", "https://other.example/x"},
        {"https:c", "https://app.example.com/a/c"},
        {"http:c", "http://c/"},
        {"mailto:x@y.z", "mailto:x@y.z"},
    };
    for (const Case& c : cases) {
        auto url = Url::parse(c.input, &base);
        ASSERT_TRUE(url.ok()) << c.input << ": " << url.error_message();
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
    Url opaque = parse_ok("mailto:x@y.z?s");
    EXPECT_EQ(parse_ok("#top", &opaque).href(), "mailto:x@y.z?s#top");
}

// Update feed endpoints are filled in by text replacement on the serialized
// URL, so where the parser encodes "{{" matters: in the path it does, in the
// query it does not.
TEST(Url, TemplateMarkersInPathAndQuery)
{
    Url url = parse_ok("https://feed.example/{{target}}/{{arch}}/{{current_version}}?v={{current_version}}");
    EXPECT_EQ(url.href(),
              "https://feed.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D"
              "?v={{current_version}}");
    Url filled = parse_ok("https://feed.example/darwin/x86_64/1.2.0%2B7?v=1.2.0%2B7");
    EXPECT_EQ(filled.path(), "/darwin/x86_64/1.2.0%2B7");
}

TEST(Url, SetQueryAndFragment)
{
    Url url = parse_ok("https://www.example.com/launch?utm_source=desktop#top");
    url.set_query("utm_source=desktop&utm_medium=mac");
    EXPECT_EQ(url.href(), "https://www.example.com/launch?utm_source=desktop&utm_medium=mac#top");
    EXPECT_EQ(url.query(), "utm_source=desktop&utm_medium=mac");
    EXPECT_EQ(url.fragment(), "top");

    url.set_fragment(std::nullopt);
    EXPECT_EQ(url.href(), "https://www.example.com/launch?utm_source=desktop&utm_medium=mac");
    url.set_query(std::nullopt);
    EXPECT_EQ(url.href(), "https://www.example.com/launch");
    EXPECT_EQ(url.query(), std::nullopt);
    url.set_query("");
    EXPECT_EQ(url.href(), "https://www.example.com/launch?");
    url.set_fragment("a b");
    EXPECT_EQ(url.href(), "https://www.example.com/launch?#a%20b");
    EXPECT_EQ(url.origin(), "https://www.example.com");

    // Text that would change the URL's shape is still encoded.
    url.set_query("x=#y z'");
    EXPECT_EQ(url.query(), "x=%23y%20z%27");
    EXPECT_EQ(Url::parse(url.href())->href(), url.href());

    // An opaque path's space before '?' or '#' is encoded, so removing the
    // query cannot leave a trailing space that the next parse would trim.
    Url opaque = parse_ok("sc:a b  ?x");
    EXPECT_EQ(opaque.path(), "a b %20");
    opaque.set_query(std::nullopt);
    EXPECT_EQ(opaque.href(), "sc:a b %20");
    EXPECT_EQ(parse_ok("sc:a #f").href(), "sc:a%20#f");
}

// Inputs where WebKitGTK 2.50 departs from the standard (found by comparing
// the two on fuzzer output). None changes the scheme or host of an http(s)
// URL; we keep the standard's answer.
TEST(Url, StandardAnswersWhereTheEngineDiffers)
{
    Url sc_base = parse_ok("sc://host/dir/x");
    EXPECT_EQ(parse_ok("\\", &sc_base).href(), "sc://host/dir/\\"); // WebKit: "sc://host/"
    EXPECT_EQ(parse_ok("/\\@a", &sc_base).href(), "sc://host/\\@a");  // WebKit: "sc://a"
    EXPECT_EQ(parse_ok("sc://u@.?q").href(), "sc://u@.?q");              // WebKit: "sc://u@./?q"
    // "::" stands for a single zero piece here; WebKit refuses the address.
    EXPECT_EQ(parse_ok("https://[::fff:1:ffff:1:2.2.8.0]/").host(), "[::fff:1:ffff:1:202:800]");
}

TEST(Url, BlobOriginComesFromItsPath)
{
    EXPECT_EQ(parse_ok("blob:https://app.example.com:8443/uuid").origin(), "https://app.example.com:8443");
    EXPECT_EQ(parse_ok("blob:ftp://example.com/uuid").origin(), "null");
    EXPECT_EQ(parse_ok("blob:not a url").origin(), "null");
    EXPECT_EQ(parse_ok("data:text/plain,hi").origin(), "null");
}

TEST(Url, NonAsciiBytesArePercentEncodedOutsideTheHost)
{
    EXPECT_EQ(parse_ok("https://x.test/\xC3\xA9?\xC3\xA9#\xC3\xA9").href(), "https://x.test/%C3%A9?%C3%A9#%C3%A9");
    // Bytes that are not UTF-8 are encoded one by one and survive a re-parse.
    Url url = parse_ok("https://x.test/\xFF\x80");
    EXPECT_EQ(url.path(), "/%FF%80");
}

TEST(Url, EqualityIsByHref)
{
    EXPECT_EQ(parse_ok("HTTPS://Example.com:443"), parse_ok("https://example.com/"));
    EXPECT_FALSE(parse_ok("https://example.com/") == parse_ok("https://example.com/#"));
}

TEST(DomainToAscii, LenientAndStrict)
{
    struct Case {
        const char* input;
        const char* lenient; // nullptr: failure
        const char* strict;
    };
    const Case cases[] = {
        {"Example.COM", "example.com", "example.com"},
        {"B\xC3\xBC" "cher.example", "xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"fa\xC3\x9F.de", "xn--fa-hia.de", "xn--fa-hia.de"}, // non-transitional: sharp s stays
        {"ab--c", "ab--c", nullptr},                          // hyphens checked only when strict
        {"-x.example", "-x.example", nullptr},
        {"a_b.example", "a_b.example", nullptr}, // STD3 rules only when strict
        {"x..y", "x..y", nullptr},               // empty labels only when strict
        {"xn--zca", "xn--zca", "xn--zca"},
        {"xn--a", nullptr, nullptr},
        {"\xE2\x80\x8D", nullptr, nullptr}, // a lone zero-width joiner
        {"", nullptr, nullptr},
        {"\xC2\xAD", nullptr, nullptr},     // maps to nothing
        {"a%b", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        auto lenient = domain_to_ascii(c.input);
        auto strict = domain_to_ascii(c.input, true);
        if (c.lenient) {
            ASSERT_TRUE(lenient.ok()) << c.input << ": " << lenient.error_message();
            EXPECT_EQ(*lenient, c.lenient);
        } else {
            EXPECT_FALSE(lenient.ok()) << c.input << " -> " << *lenient;
        }
        if (c.strict) {
            ASSERT_TRUE(strict.ok()) << c.input << ": " << strict.error_message();
            EXPECT_EQ(*strict, c.strict);
        } else {
            EXPECT_FALSE(strict.ok()) << c.input << " -> " << *strict;
        }
    }
}

} // namespace

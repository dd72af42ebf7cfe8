/*
 * Checks the strict semantic-version parser and its two orderings. It covers parsing of the core,
 * pre-release and build parts, printing back to the same text, and refusal of non-conforming text
 * with that text quoted in the error. It also covers precedence that ignores build metadata and a
 * second ordering where build metadata only breaks ties. The helper v turns fixture text into a
 * SemVer and reports a parse failure as a test error, so each table can hold plain strings.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

using qm::base::SemVer;

namespace {

// On a parse failure this records the error and returns a default SemVer, so the calling
// comparison still runs; error_message is read only when ok() is false.
SemVer v(std::string_view text)
{
    auto parsed = SemVer::parse(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error_message());
    return parsed.ok() ? parsed.value() : SemVer {};
}

TEST(SemVer, ParsesAndPrintsCanonicalText)
{
    auto parsed = SemVer::parse("1.4.0-beta.2+build.7");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->major, 1u);
    EXPECT_EQ(parsed->minor, 4u);
    EXPECT_EQ(parsed->patch, 0u);
    EXPECT_EQ(parsed->pre_release, (std::vector<std::string> { "beta", "2" }));
    EXPECT_EQ(parsed->build, (std::vector<std::string> { "build", "7" }));
    EXPECT_EQ(parsed->to_string(), "1.4.0-beta.2+build.7");

    // Each must print back unchanged: the largest 64-bit major, a build identifier with leading
    // zeros (allowed in build metadata), an alphanumeric pre-release identifier starting with 0,
    // and hyphens inside or alone as identifiers.
    for (const char* text : { "0.0.0", "1.2.3-alpha-1.x-y", "1.0.0+001", "18446744073709551615.0.0", "1.0.0-0A.--" })
        EXPECT_EQ(v(text).to_string(), text);
}

TEST(SemVer, RefusesWhatIsNotStrictSemVer)
{
    // Every refused text must also appear inside its error message. The list covers missing or
    // extra core parts, leading zeros in core numbers and in a numeric pre-release identifier,
    // empty identifiers or parts, an underscore, a prefix letter, surrounding spaces, a second
    // plus, and numbers past the 64-bit maximum.
    for (const char* text : {
             "", "1", "1.0", "1.0.0.0", "01.0.0", "1.01.0", "1.0.01", "1.0.0-", "1.0.0+", "1.0.0-alpha..1",
             "1.0.0+a..b", "1.0.0-01", "1.0.0-a_b", "v1.0.0", " 1.0.0", "1.0.0 ", "1.-1.0", "a.b.c",
             "18446744073709551616.0.0", "1.0.99999999999999999999", "1.0.0+build+more", "1..0" }) {
        auto parsed = SemVer::parse(text);
        EXPECT_FALSE(parsed.ok()) << '"' << text << "\" was accepted";
        if (!parsed.ok()) {
            EXPECT_NE(parsed.error_message().find(text), std::string::npos) << parsed.error_message();
        }
    }
}

TEST(SemVer, PrecedenceFollowsTheStandardOrder)
{
    const char* ordered[] = { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                              "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0" };
    for (size_t i = 0; i < std::size(ordered); ++i) {
        for (size_t j = 0; j < std::size(ordered); ++j) {
            // The table is sorted ascending, so the expected order of any pair is the order of
            // their indexes; e.g. beta.2 (index 4) precedes beta.11 (index 5) because numeric
            // identifiers compare as numbers. No entry has build metadata, so both comparisons
            // must agree.
            auto expected = i <=> j;
            EXPECT_EQ(compare_precedence(v(ordered[i]), v(ordered[j])), expected) << ordered[i] << " vs " << ordered[j];
            EXPECT_EQ(compare_with_build(v(ordered[i]), v(ordered[j])), expected) << ordered[i] << " vs " << ordered[j];
        }
    }
}

TEST(SemVer, BuildMetadataOnlyBreaksTies)
{
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering precedence;
        std::strong_ordering with_build;
    };
    // Build identifiers compare like pre-release ones: numbers numerically (2 before 10), numbers
    // before alphanumerics (2 before build), a longer list after its own prefix (a.b after a), and
    // no build part first. When core or pre-release differ, build metadata never changes the
    // result.
    const Case cases[] = {
        { "1.4.0+1", "1.4.0+2", std::strong_ordering::equal, std::strong_ordering::less },
        { "1.4.0", "1.4.0+1", std::strong_ordering::equal, std::strong_ordering::less },
        { "1.4.0+2", "1.4.0+10", std::strong_ordering::equal, std::strong_ordering::less },
        { "1.4.0+build", "1.4.0+2", std::strong_ordering::equal, std::strong_ordering::greater },
        { "1.4.0+a.b", "1.4.0+a", std::strong_ordering::equal, std::strong_ordering::greater },
        { "1.4.0+9", "1.4.1+1", std::strong_ordering::less, std::strong_ordering::less },
        { "1.4.0-beta.2+9", "1.4.0+1", std::strong_ordering::less, std::strong_ordering::less },
        { "1.4.0+7", "1.4.0+7", std::strong_ordering::equal, std::strong_ordering::equal },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_precedence(v(c.a), v(c.b)), c.precedence) << c.a << " vs " << c.b;
        EXPECT_EQ(compare_with_build(v(c.a), v(c.b)), c.with_build) << c.a << " vs " << c.b;
    }
}

TEST(SemVer, EqualityComparesAllFiveParts)
{
    // Equality counts build metadata, so 1.4.0+7 and 1.4.0+8 differ even though compare_precedence
    // calls them equal.
    EXPECT_EQ(v("1.4.0-rc.1+7"), v("1.4.0-rc.1+7"));
    EXPECT_FALSE(v("1.4.0+7") == v("1.4.0+8"));
    EXPECT_FALSE(v("1.4.0+7") == v("1.4.0"));
    EXPECT_FALSE(v("1.4.0-rc.1") == v("1.4.0"));
    EXPECT_FALSE(v("1.4.0") == v("1.4.1"));
}

} // namespace

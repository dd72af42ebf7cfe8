/*
 * Checks first_run_url, which reads the string "firstRun" member of the "desktop-web" settings
 * section and, for an https page on the base host or one of its sibling hosts, returns it with
 * every utm_medium pair removed and utm_medium=mac appended. It also checks
 * query_pairs_without_utm_medium, which splits a query into decoded pairs and drops those keyed
 * exactly utm_medium. Any other host or scheme, an unparsable text, a missing or non-string
 * setting, or a missing base URL gives no landing page.
 */
#include "lib/first_run.h"

#include "test_urls.h"

#include <gtest/gtest.h>

namespace qm::shell {
namespace {

using test::base_url;

// Settings holding only the "desktop-web" section, so each case varies just the JSON type and text
// of "firstRun".
context::ComponentSettings settings_with_first_run(nlohmann::json value)
{
    return {{"desktop-web", {{"firstRun", std::move(value)}}}};
}

struct LandingCase {
    const char* name;
    const char* first_run;
    std::optional<std::string> expected;
};

// The kept pairs are written back form-encoded, which is why %20 returns as '+', a bare "flag"
// gains '=', and empty parts vanish. Example: "a=1&utm_medium=web&b=2" keeps a=1 and b=2 in order,
// drops the utm_medium pair, then appends utm_medium=mac, giving "a=1&b=2&utm_medium=mac". A
// fragment is placed after the rebuilt query.
const LandingCase LANDING_CASES[] = {
    {"shipped form", "https://quillmoor.com/launch?utm_source=desktop&utm_campaign=qm-desktop",
     "https://quillmoor.com/launch?utm_source=desktop&utm_campaign=qm-desktop&utm_medium=mac"},
    {"no query", "https://quillmoor.com/launch", "https://quillmoor.com/launch?utm_medium=mac"},
    {"empty query", "https://quillmoor.com/launch?", "https://quillmoor.com/launch?utm_medium=mac"},
    {"utm_medium in the middle", "https://quillmoor.com/launch?a=1&utm_medium=web&b=2",
     "https://quillmoor.com/launch?a=1&b=2&utm_medium=mac"},
    {"two utm_medium pairs", "https://quillmoor.com/launch?utm_medium=x&a=1&utm_medium=mac",
     "https://quillmoor.com/launch?a=1&utm_medium=mac"},
    {"key differing in case stays", "https://quillmoor.com/launch?UTM_medium=x",
     "https://quillmoor.com/launch?UTM_medium=x&utm_medium=mac"},
    {"percent-encoded underscore decodes to the key", "https://quillmoor.com/launch?utm%5Fmedium=x&a=1",
     "https://quillmoor.com/launch?a=1&utm_medium=mac"},
    {"pair without '='", "https://quillmoor.com/launch?flag&a=1",
     "https://quillmoor.com/launch?flag=&a=1&utm_medium=mac"},
    {"%20 comes back as '+'", "https://quillmoor.com/launch?q=a%20b",
     "https://quillmoor.com/launch?q=a+b&utm_medium=mac"},
    {"empty parts disappear", "https://quillmoor.com/launch?a=1&&b=2&",
     "https://quillmoor.com/launch?a=1&b=2&utm_medium=mac"},
    {"duplicates of other keys stay", "https://quillmoor.com/launch?a=1&a=2",
     "https://quillmoor.com/launch?a=1&a=2&utm_medium=mac"},
    {"fragment stays after the new query", "https://quillmoor.com/launch?a=1#top",
     "https://quillmoor.com/launch?a=1&utm_medium=mac#top"},
    {"port and path stay", "https://www.quillmoor.com:8443/a/b", "https://www.quillmoor.com:8443/a/b?utm_medium=mac"},
    {"the base host itself", "https://app.quillmoor.com/welcome", "https://app.quillmoor.com/welcome?utm_medium=mac"},
    {"http landing page", "http://quillmoor.com/launch", std::nullopt},
    {"outside host", "https://example.com/launch", std::nullopt},
    {"popup-only host", "https://www.google.com/", std::nullopt},
    {"not a URL", "launch page", std::nullopt},
    {"invalid port", "https://quillmoor.com:99999/", std::nullopt},
};

TEST(FirstRunUrl, TableOfLandingPages)
{
    for (const LandingCase& c : LANDING_CASES) {
        SCOPED_TRACE(c.name);
        auto result = first_run_url(settings_with_first_run(c.first_run), base_url());
        // Presence is compared first, and fatally, so that *c.expected below is only read when
        // both sides hold a value; a mismatch prints the href that was produced.
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << (result ? result->href() : "");
        if (result) {
            EXPECT_EQ(result->href(), *c.expected);
        }
    }
}

TEST(FirstRunUrl, SettingsThatGiveNoLandingPage)
{
    // Each row breaks one step of the lookup: no section, section not an object, no member, or a
    // member that is not a string.
    const std::pair<const char*, context::ComponentSettings> cases[] = {
        {"no sections", {}},
        {"no desktop-web section", {{"updater", nlohmann::json::object()}}},
        {"section is not an object", {{"desktop-web", "https://quillmoor.com/"}}},
        {"no firstRun member", {{"desktop-web", nlohmann::json::object()}}},
        {"firstRun is a number", settings_with_first_run(42)},
        {"firstRun is an object", settings_with_first_run({{"url", "https://quillmoor.com/"}})},
        {"firstRun is null", settings_with_first_run(nullptr)},
    };
    for (const auto& [name, settings] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(first_run_url(settings, base_url()).has_value());
    }
}

TEST(FirstRunUrl, NeverWithoutBaseUrl)
{
    auto settings = settings_with_first_run("https://quillmoor.com/launch");
    // The setting is a valid landing page on its own; only the missing base URL makes the result
    // empty.
    EXPECT_FALSE(first_run_url(settings, std::nullopt).has_value());
}

TEST(FirstRunUrl, QueryPairsWithoutUtmMedium)
{
    EXPECT_TRUE(query_pairs_without_utm_medium(std::nullopt).empty());
    EXPECT_TRUE(query_pairs_without_utm_medium("").empty());
    // Trace: "a=x+y" decodes '+' to a space; "utm_medium=mac" is dropped; "utm_medium+=1" decodes
    // to the key "utm_medium " with a trailing space, which is not an exact match and stays; "b"
    // without '=' becomes ("b", ""); the final bare "utm_medium" is dropped.
    base::FormPairs expected = {{"a", "x y"}, {"utm_medium ", "1"}, {"b", ""}};
    EXPECT_EQ(query_pairs_without_utm_medium("a=x+y&utm_medium=mac&utm_medium+=1&b&utm_medium"), expected);
}

} // namespace
} // namespace qm::shell

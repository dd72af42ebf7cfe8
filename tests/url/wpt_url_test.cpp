// Runs the web-platform-tests URL data against the parser: every case of
// urltestdata.json and toascii.json, component by component.

#include "base/form_urlencoded.h"
#include "base/url.h"
#include "support/test_status.h"
#include "wpt_data.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <map>
#include <string>

using qm::base::Url;
using nlohmann::json;
using qm::Error;

namespace {

// Cases where this parser deliberately answers otherwise than this copy of the
// data, by input: what it answers instead (the href, or nullptr for failure),
// which is what WebKitGTK 2.50 answers on these machines, and why.
struct Skip {
    // Compared exactly with href() of the parse in check_skipped_case; nullptr means the parse
    // must fail instead.
    const char* href;
    // Only printed: main lists every skipped input with this text after the tests have run.
    const char* reason;
};
// Shared by the two path cases below, which differ only in the scheme and so in how the backslash
// comes out.
constexpr const char* caret_in_path =
    "paths percent-encode '^' as the standard does now and WebKit does; this copy of the data predates that";
// Keyed by the exact "input" text of a case, and record looks every case of both data files up
// here. An input listed here is skipped whichever file it comes from.
const std::map<std::string, Skip> skipped_cases = {
    {"1.\u064A",
     {nullptr,
      "ICU 72 (which WebKit uses here too) applies the bidi rule to every label of a domain that has a "
      "right-to-left label, so \"1\" fails it; WebKit rejects this host as well"}},
    {"foo://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~",
     {"foo://host/%20!%22$%&'()*+,-./:;%3C=%3E@[\\]%5E_%60%7B|%7D~", caret_in_path}},
    {"wss://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~",
     {"wss://host/%20!%22$%&'()*+,-./:;%3C=%3E@[/]%5E_%60%7B|%7D~", caret_in_path}},
};

// Global so that main can print the totals after RUN_ALL_TESTS. Both tests add to the same counts.
struct Tally {
    int passed = 0;
    int failed = 0;
    int skipped = 0;
};
Tally tally;

// json(...).dump() puts the input back in JSON quotes and escapes, so control characters and
// spaces show in a failure message.
std::string describe(const json& test)
{
    std::string text = "input " + json(test["input"]).dump();
    if (test.contains("base"))
        text += " base " + test["base"].dump();
    return text;
}

// Returns the mismatches of one urltestdata case, empty when it passes.
std::string check_url_case(const json& test)
{
    std::string input = test["input"];
    // A missing base and a null base both leave this empty, so the input is parsed with no base.
    std::optional<qm::Result<Url>> base;
    if (test.contains("base") && !test["base"].is_null()) {
        base.emplace(Url::parse(test["base"].get<std::string>()));
        if (!base->ok())
            return "base does not parse: " + base->error_message();
    }
    // base->value() points into the optional above, which lives until this function returns.
    auto url = Url::parse(input, base ? &base->value() : nullptr);
    // A case marked "failure" passes only when the parse fails; a missing "failure" key counts as
    // false.
    if (test.value("failure", false))
        return url.ok() ? "parsed as " + url->href() + ", expected failure" : "";
    if (!url.ok())
        return "failed: " + url.error_message();

    // Every component is checked, so one case reports all its wrong components at once, each as
    // "key is ..., expected ...; ".
    std::string mismatches;
    // Only keys present in the case are compared, so a case that lists just "href" checks nothing
    // else.
    auto expect = [&](const char* key, std::string_view actual) {
        if (test.contains(key) && test[key].get<std::string>() != actual)
            mismatches += std::string(key) + " is \"" + std::string(actual) + "\", expected \""
                + test[key].get<std::string>() + "\"; ";
    };
    expect("href", url->href());
    expect("protocol", url->protocol());
    expect("username", url->username());
    expect("password", url->password());
    // The data's "host" includes the port, as in "example.com:8080", hence host_with_port rather
    // than hostname.
    expect("host", url->host_with_port());
    expect("hostname", url->hostname());
    expect("port", url->port_text());
    expect("pathname", url->pathname());
    expect("search", url->search());
    expect("hash", url->hash());
    expect("origin", url->origin());
    if (test.contains("searchParams")) {
        // A URL without a query compares as the empty query. The form-urlencoded parse and
        // serialize turn it into the canonical form the data expects.
        std::string query(url->query().value_or(""));
        expect("searchParams", qm::base::form_urlencoded_serialize(qm::base::form_urlencoded_parse(query)));
    }
    // What we print must read back as itself.
    auto again = Url::parse(url->href());
    // Also runs for cases with no expected components, so every parsed URL is checked for a stable
    // href.
    if (!again.ok() || again->href() != url->href())
        mismatches += "href does not re-parse to itself; ";
    return mismatches;
}

// toascii cases run the way the web runs them: as the host of an https URL.
std::string check_toascii_case(const json& test)
{
    std::string input = test["input"];
    // The host is tested in place, inside a full URL with a fixed path.
    auto url = Url::parse("https://" + input + "/x");
    // A null "output" means the host must be rejected, so the whole URL must fail to parse.
    if (test["output"].is_null())
        return url.ok() ? "parsed with host " + std::string(url->hostname()) + ", expected failure" : "";
    std::string output = test["output"];
    if (!url.ok())
        return "failed: " + url.error_message() + ", expected " + output;
    // The path must still be "/x", so an input whose text partly ended up in the path cannot pass
    // on a matching hostname alone.
    if (url->hostname() != output || url->pathname() != "/x")
        return "host is " + std::string(url->hostname()) + ", expected " + output;
    return "";
}

// Chooses how a skipped case is parsed again and which file name appears in messages.
enum class DataFile { UrlTestData, ToAscii };

// A skipped case must still give the engine's answer.
void check_skipped_case(const json& test, DataFile file, const Skip& skip)
{
    std::string input = test["input"];
    // Starts as an error so that url has a value before either branch assigns it.
    qm::Result<Url> url = Error("not parsed");
    if (file == DataFile::ToAscii) {
        url = Url::parse("https://" + input + "/x");
    } else {
        // With a null base, or a base that fails to parse, the input is parsed with no base.
        auto base = test["base"].is_null() ? Error("no base") : Url::parse(test["base"].get<std::string>());
        url = Url::parse(input, base.ok() ? &base.value() : nullptr);
    }
    // A non-null href must match the parse exactly; otherwise the parse must fail.
    if (skip.href)
        EXPECT_TRUE(url.ok() && url->href() == skip.href) << describe(test) << ": " << (url.ok() ? url->href() : url.error_message());
    else
        EXPECT_FALSE(url.ok()) << describe(test) << " parsed as " << url->href();
}

// Every case of both files ends here. The skip list is checked first, so a skipped case counts
// neither as passed nor as failed.
void record(const json& test, DataFile file, const std::string& mismatches)
{
    const char* file_name = file == DataFile::ToAscii ? "toascii" : "urltestdata";
    auto skip = skipped_cases.find(test["input"].get<std::string>());
    if (skip != skipped_cases.end()) {
        check_skipped_case(test, file, skip->second);
        // A skipped case that starts agreeing with the data should leave the list.
        EXPECT_FALSE(mismatches.empty()) << file_name << ": skipped case now passes: " << describe(test);
        ++tally.skipped;
        return;
    }
    // ADD_FAILURE does not stop the test, so the loop goes on through the remaining cases and each
    // failure is reported.
    if (mismatches.empty()) {
        ++tally.passed;
    } else {
        ++tally.failed;
        ADD_FAILURE() << file_name << ": " << describe(test) << ": " << mismatches;
    }
}

TEST(WptUrl, UrlTestData)
{
    auto data = qm::test::load_wpt_json("urltestdata.json");
    // Without the file there is nothing to run, so the test stops here.
    ASSERT_TRUE(data.ok()) << data.error_message();
    for (const json& test : *data) {
        // Entries that are not objects are passed over and counted nowhere.
        if (test.is_object())
            record(test, DataFile::UrlTestData, check_url_case(test));
    }
}

TEST(WptUrl, ToAscii)
{
    auto data = qm::test::load_wpt_json("toascii.json");
    ASSERT_TRUE(data.ok()) << data.error_message();
    for (const json& test : *data) {
        if (test.is_object())
            record(test, DataFile::ToAscii, check_toascii_case(test));
    }
}

} // namespace

// A main of its own, so the skip reasons and the totals print once, after all tests.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    // Printed on every run, whether or not any skipped case was met.
    for (const auto& [input, skip] : skipped_cases)
        std::cout << "wpt url: skipped " << json(input).dump() << ": " << skip.reason << "\n";
    std::cout << "wpt url: " << tally.passed << " passed, " << tally.failed << " failed" << std::endl;
    return qm::test::exit_status(status);
}

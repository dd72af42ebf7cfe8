// Settings of the updater and the pure pieces of the check: endpoint rule,
// bundle location, version encoding, endpoint templates, platform keys.

#include "platform/updater/build_target.h"
#include "platform/updater/manifest.h"
#include "platform/updater/updater.h"

#include <gtest/gtest.h>

namespace {

using namespace qm::platform::updater;
using json = nlohmann::json;

// The refusal text for an endpoint whose scheme is not https. Settings parsing and set_endpoints
// both use it.
const std::string k_endpoint_rule = "The configured updater endpoint must use a secure protocol like `https`.";

std::string settings_outcome(const json& section)
{
    auto settings = UpdaterSettings::from_json(section);
    return settings.ok() ? "ok" : settings.error_message();
}

TEST(UpdaterSettings, ReadsKeysAndHyphenatedAliases)
{
    // Camel-case and hyphenated spellings are both read, and unknown keys such as somethingElse
    // are ignored. Each dangerous flag becomes its enum value, and the windows keys are read from
    // a nested object.
    auto settings = UpdaterSettings::from_json(json::parse(R"({
        "endpoints": ["https://feed.test/qm-desktop/latest.json"], "pubkey": "KEY",
        "windows": {"installMode": "passive", "installerArgs": ["/S"]},
        "dangerous-insecure-transport-protocol": true, "dangerousAcceptInvalidCerts": true,
        "dangerous-accept-invalid-hostnames": true, "require-signed-version": true, "allowDowngrades": true,
        "somethingElse": 5})"));
    ASSERT_TRUE(settings.ok()) << settings.error_message();
    ASSERT_EQ(settings->endpoints.size(), 1u);
    EXPECT_EQ(settings->endpoints[0].href(), "https://feed.test/qm-desktop/latest.json");
    EXPECT_EQ(settings->pubkey, "KEY");
    EXPECT_EQ(settings->windows.install_mode, "passive");
    EXPECT_EQ(settings->windows.installer_args, std::vector<std::string> { "/S" });
    EXPECT_EQ(settings->transport, TransportRule::AllowInsecure);
    EXPECT_EQ(settings->certificates, CertificateCheck::AcceptInvalid);
    EXPECT_EQ(settings->hostnames, HostnameCheck::AcceptInvalid);
    EXPECT_TRUE(settings->require_signed_version);
    EXPECT_TRUE(settings->allow_downgrades);

    // Only pubkey is required. With it alone, every check stays on and endpoints stay empty until
    // finish demands one.
    auto defaults = UpdaterSettings::from_json(json::parse(R"({"pubkey": "KEY"})"));
    ASSERT_TRUE(defaults.ok());
    EXPECT_TRUE(defaults->endpoints.empty());
    EXPECT_EQ(defaults->transport, TransportRule::SecureOnly);
    EXPECT_EQ(defaults->certificates, CertificateCheck::Verify);
    EXPECT_EQ(defaults->hostnames, HostnameCheck::Verify);
    EXPECT_FALSE(defaults->require_signed_version);
    EXPECT_FALSE(defaults->allow_downgrades);
}

TEST(UpdaterSettings, RefusesWhatDoesNotFit)
{
    struct Case {
        const char* section;
        std::string expected;
    };
    // Scheme comparison ignores case: HTTPS passes and HTTP fails. One insecure endpoint refuses
    // the whole list, and the insecure-transport flag admits http. Errors name the key, with a
    // dotted path for nested keys, and the JSON type found. A key given under both spellings is
    // refused. An empty expectation asks only for a refusal, whatever its text.
    const Case cases[] = {
        { R"({"endpoints": ["http://feed.test/latest.json"], "pubkey": "K"})", k_endpoint_rule },
        { R"({"endpoints": ["https://ok.test/", "HTTP://feed.test/"], "pubkey": "K"})", k_endpoint_rule },
        { R"({"endpoints": ["ftp://feed.test/"], "pubkey": "K"})", k_endpoint_rule },
        { R"({"endpoints": ["http://feed.test/"], "pubkey": "K", "dangerousInsecureTransportProtocol": true})", "ok" },
        { R"({"endpoints": ["HTTPS://feed.test/"], "pubkey": "K"})", "ok" },
        { R"({"endpoints": "https://feed.test/", "pubkey": "K"})", R"(invalid updater settings: key "endpoints": expected a list of URLs, found string)" },
        { R"({"endpoints": ["not a url"], "pubkey": "K"})", "" },
        { R"({"endpoints": []})", R"(invalid updater settings: key "pubkey": expected a string, found nothing)" },
        { R"({"pubkey": 7})", R"(invalid updater settings: key "pubkey": expected a string, found number)" },
        { R"({"pubkey": "K", "allowDowngrades": "yes"})", R"(invalid updater settings: key "allowDowngrades": expected true or false, found string)" },
        { R"({"pubkey": "K", "allowDowngrades": true, "allow-downgrades": false})", R"(invalid updater settings: key "allow-downgrades": given twice, also as "allowDowngrades")" },
        { R"({"pubkey": "K", "windows": {"installMode": 1}})", R"(invalid updater settings: key "windows.installMode": expected a string, found number)" },
        { R"([1, 2])", "invalid updater settings: expected an object, found array" },
    };
    for (const auto& c : cases) {
        std::string outcome = settings_outcome(json::parse(c.section));
        if (c.expected.empty())
            EXPECT_NE(outcome, "ok") << c.section;
        else
            EXPECT_EQ(outcome, c.expected) << c.section;
    }
}

TEST(UpdaterSettings, ReplacementEndpointsFollowTheRuleAndFinishingNeedsOne)
{
    auto settings = UpdaterSettings::from_json(json::parse(R"({"pubkey": "K"})")).value();
    // An empty endpoint list passes settings parsing but fails at finish.
    UpdaterBuilder builder(settings, "1.0.1");
    auto finished = builder.finish();
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error_message(), "Updater does not have any endpoints set.");

    auto insecure = qm::base::Url::parse("http://feed.test/latest.json").value();
    // set_endpoints applies the same secure-scheme rule as settings parsing.
    auto refused = builder.set_endpoints({ insecure });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_message(), k_endpoint_rule);

    settings.transport = TransportRule::AllowInsecure;
    // A builder made from settings that allow insecure transport accepts the same http endpoint.
    UpdaterBuilder lifted(settings, "1.0.1");
    EXPECT_TRUE(lifted.set_endpoints({ insecure }).ok());
    auto updater = lifted.finish();
    ASSERT_TRUE(updater.ok()) << updater.error_message();
    EXPECT_EQ(updater->endpoints().at(0).href(), "http://feed.test/latest.json");
    // This test program is not inside a bundle: its own directory.
    EXPECT_EQ(updater->bundle_location(), std::filesystem::read_symlink("/proc/self/exe").parent_path());

    // A running version that is not strict semver fails finish, even with valid endpoints.
    UpdaterBuilder bad_version(settings, "1.0");
    ASSERT_TRUE(bad_version.set_endpoints({ insecure }).ok());
    EXPECT_FALSE(bad_version.finish().ok());
}

TEST(UpdaterPieces, BundleLocation)
{
    const std::string not_found = "Failed to determine updater package extract path.";
    struct Case {
        const char* executable;
        const char* expected;
    };
    // As the cases show, when the path holds Contents/MacOS the result is two levels above the
    // executable's directory: /a/Contents/MacOS/sub/exe has directory /a/Contents/MacOS/sub and
    // gives /a/Contents. Without that pair, the result is the directory itself. A relative path
    // whose result would be empty is refused.
    const Case cases[] = {
        { "/Applications/Example.app/Contents/MacOS/example", "/Applications/Example.app" },
        { "/opt/Quillmoor.app/Contents/MacOS/quillmoor", "/opt/Quillmoor.app" },
        { "/usr/bin/quillmoor", "/usr/bin" },
        { "/a/Contents/MacOS/sub/exe", "/a/Contents" },
        { "/Contents/MacOS/exe", "/" },
        { "Contents/MacOS/exe", nullptr },
        { "exe", nullptr },
    };
    for (const auto& c : cases) {
        auto location = bundle_location_for(c.executable);
        if (c.expected) {
            ASSERT_TRUE(location.ok()) << c.executable;
            EXPECT_EQ(location->string(), c.expected) << c.executable;
        } else {
            ASSERT_FALSE(location.ok()) << c.executable;
            EXPECT_EQ(location.error_message(), not_found);
        }
    }
}

TEST(UpdaterPieces, VersionEncodingAndTemplates)
{
    // Only characters outside a plain set are encoded, as uppercase %XX per byte. + becomes %2B,
    // control bytes and each UTF-8 byte are encoded on their own, and space, % and / are left as
    // they are.
    EXPECT_EQ(encode_version_for_url("1.2.0"), "1.2.0");
    EXPECT_EQ(encode_version_for_url("1.4.0-beta.2+build.7"), "1.4.0-beta.2%2Bbuild.7");
    EXPECT_EQ(encode_version_for_url(std::string("a\x01\x7f\xc3\xa9 %/", 8)), "a%01%7F%C3%A9 %/");

    const std::string target(k_target), arch(k_arch);
    // Markers are replaced in raw form and in percent-encoded form, and every occurrence is
    // replaced, so target appears twice at the end; bundle_type becomes app.
    EXPECT_EQ(fill_endpoint_template("https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D"
                                     "?b={{bundle_type}}&v={{current_version}}&t={{target}}{{target}}",
                  "1.2.0%2B7"),
        "https://h/" + target + "/" + arch + "/1.2.0%2B7?b=app&v=1.2.0%2B7&t=" + target + target);
    // The version is put in first, so markers inside it stay as they are.
    EXPECT_EQ(fill_endpoint_template("https://h/{{current_version}}", "{{arch}}"), "https://h/" + arch);
    // A marker that lacks its second closing brace is left unchanged.
    EXPECT_EQ(fill_endpoint_template("https://h/{{target}", "1"), "https://h/{{target}");

    // The bundle key comes first and the plain key second. This matches the order that the feed
    // test's fallback error lists.
    EXPECT_EQ(platform_keys(), (std::vector<std::string> { target + "-" + arch + "-app", target + "-" + arch }));
}

TEST(UpdaterPieces, ContentLengthForProgress)
{
    struct Case {
        const char* value;
        std::optional<uint64_t> expected;
    };
    // Digits with an optional leading plus are accepted, up to UINT64_MAX. Anything else gives no
    // length: overflow by one, empty text, a lone plus, a minus, letters, inner or trailing
    // whitespace, or non-ASCII bytes.
    const Case cases[] = {
        { "1234", 1234 }, { "+12", 12 }, { "0", 0 }, { "18446744073709551615", UINT64_MAX },
        { "18446744073709551616", std::nullopt }, { "", std::nullopt }, { "+", std::nullopt },
        { "-1", std::nullopt }, { "12a", std::nullopt }, { "1 2", std::nullopt }, { "1\t", std::nullopt },
        { "\xc3\xa9", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_content_length(c.value), c.expected) << '"' << c.value << '"';
}

TEST(UpdaterPieces, Rfc3339DateTimes)
{
    // Upper- or lowercase T and Z, fractional seconds, a leap second of 60 and ±hh:mm offsets are
    // accepted. Refused: a date alone, a missing zone, a bad month, 29 February in a non-leap
    // year, a space separator, hour 24, minute 60, an empty fraction, an offset without a colon, a
    // trailing space and a two-digit year.
    for (const char* good : { "2026-01-02T03:04:05Z", "2026-01-02t03:04:05z", "2024-02-29T23:59:60.123456+01:00",
             "2026-12-31T00:00:00-23:59", "2026-06-01T12:00:00.5Z" })
        EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
    for (const char* bad : { "", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z", "2025-02-29T00:00:00Z",
             "2026-01-02 03:04:05Z", "2026-01-02T24:00:00Z", "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0100",
             "2026-01-02T03:04:05Z ", "26-01-02T03:04:05Z", "2026-01-02T03:60:00Z" })
        EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
}

} // namespace

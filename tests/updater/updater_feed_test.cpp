// The feed check against local HTTPS servers.

#include "platform/updater/build_target.h"
#include "platform/updater/http_client.h"
#include "platform/updater/updater.h"
#include "support/https_server.h"

#include <gtest/gtest.h>

namespace {

using namespace qm::platform::updater;
using json = nlohmann::json;
using qm::test::CannedResponse;
using qm::test::HttpsServer;

// This is the failure text when endpoints answered but none gave a usable manifest and no other
// error was kept.
const std::string k_no_valid_release = "Could not fetch a valid release JSON from the remote";
// The plain platform key, target and arch joined by a hyphen, with no bundle suffix.
const std::string k_key = std::string(k_target) + "-" + std::string(k_arch);

CannedResponse json_answer(const json& body, int status = 200)
{
    // The status can be set apart from the body, so a valid manifest can be served under an error
    // code.
    return { .status = status, .headers = { { "Content-Type", "application/json" } }, .body = body.dump() };
}

json flat_manifest(const std::string& version)
{
    // A flat manifest with no platforms object: its top-level url and signature serve every
    // platform.
    return { { "version", version }, { "url", "https://127.0.0.1/archive.tar.gz" }, { "signature", "SIG" } };
}

json platform_entry(const std::string& name)
{
    // Each entry's URL and signature are named after it, so a test can tell which platform entry
    // the check chose.
    return { { "url", "https://127.0.0.1/" + name + ".tar.gz" }, { "signature", "SIG-" + name } };
}

// A local port with nothing listening. Requests to it fail while sending, so the server never
// records them.
std::string unreachable_url(const std::string& path)
{
    return "https://127.0.0.1:" + std::to_string(qm::test::closed_local_port()) + path;
}

struct CheckOptions {
    // 1.4.0 is below the 1.5.0 that the fixtures here offer, so by default those checks produce an
    // offer.
    std::string running_version = "1.4.0";
    bool allow_downgrades = false;
    // True by default so that the local servers' certificates are accepted.
    bool accept_invalid_certs = true;
};

// Builds settings from a JSON section, then an updater for the running version, and runs one
// check. A settings or builder error is returned as the result, so summary prints it like a check
// failure.
qm::Result<std::optional<UpdateOffer>> check(const std::vector<std::string>& endpoints, const CheckOptions& options = {})
{
    json section = { { "endpoints", endpoints }, { "pubkey", "KEY" },
        { "dangerousAcceptInvalidCerts", options.accept_invalid_certs },
        { "allowDowngrades", options.allow_downgrades } };
    auto settings = UpdaterSettings::from_json(section);
    if (!settings.ok())
        return settings.error();
    auto updater = UpdaterBuilder(settings.value(), options.running_version).finish();
    if (!updater.ok())
        return updater.error();
    return updater->check();
}

// "no offer", "offer <version> <url>" or the failure text.
std::string summary(const qm::Result<std::optional<UpdateOffer>>& result)
{
    if (!result.ok())
        return result.error_message();
    if (!result.value())
        return "no offer";
    // Printing the version and download URL is enough to tell which manifest or platform entry
    // produced the offer.
    return "offer " + result.value()->version + " " + result.value()->download_url;
}

TEST(UpdaterFeed, FillsTheEndpointTemplateAndSendsItsHeaders)
{
    HttpsServer server;
    // The route for 1.2.0+7 matches only the encoded path, so the plus sign must reach the server
    // as %2B.
    server.route("/" + std::string(k_target) + "/" + std::string(k_arch) + "/1.2.0", { .status = 204 });
    server.route("/" + std::string(k_target) + "/" + std::string(k_arch) + "/1.2.0%2B7", { .status = 204 });
    // Markers are filled in both path and query; bundle_type becomes app.
    const std::string endpoint = server.url("/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}");

    EXPECT_EQ(summary(check({ endpoint }, { .running_version = "1.2.0" })), "no offer");
    EXPECT_EQ(summary(check({ endpoint }, { .running_version = "1.2.0+7" })), "no offer");

    auto requests = server.requests();
    // Exactly two requests: one per check. A 204 answers the check at once with no offer.
    ASSERT_EQ(requests.size(), 2u);
    const std::string path = "/" + std::string(k_target) + "/" + std::string(k_arch) + "/";
    EXPECT_EQ(requests[0].target, path + "1.2.0?bundle=app");
    EXPECT_EQ(requests[1].target, path + "1.2.0%2B7?bundle=app");
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), std::string(product_token()));
    EXPECT_TRUE(product_token().starts_with("qm-updater/"));
}

TEST(UpdaterFeed, AnswersAcrossEndpoints)
{
    HttpsServer server;
    server.route("/500", { .status = 500, .body = "oops" });
    server.route("/404", { .status = 404 });
    server.route("/204", { .status = 204 });
    server.route("/valid", json_answer(flat_manifest("1.5.0")));
    server.route("/not-json", { .status = 200, .body = "<html>not json</html>" });
    server.route("/empty", { .status = 200 });
    // 1.5 has only two parts, so it fails strict version parsing and counts as a manifest error.
    server.route("/invalid-manifest", json_answer({ { "version", "1.5" }, { "url", "https://a/" }, { "signature", "S" } }));
    server.route("/no-url", json_answer({ { "version", "1.5.0" }, { "signature", "S" } }));
    server.route("/redirect", { .status = 302, .headers = { { "Location", "/valid" } } });
    server.route("/loop", { .status = 302, .headers = { { "Location", "/loop" } } });
    // The check must refuse to follow a redirect to a non-web scheme.
    server.route("/to-a-file", { .status = 302, .headers = { { "Location", "file:///etc/hostname" } } });
    server.route("/redirect-to-404", { .status = 301, .headers = { { "Location", "/404" } } });
    // A valid manifest sent with status 500, to show that the body of an error answer is not read.
    server.route("/valid-but-500", json_answer(flat_manifest("1.5.0"), 500));

    const std::string unreachable = unreachable_url("/feed.json");
    const std::string offered = "offer 1.5.0 https://127.0.0.1/archive.tar.gz";
    struct Case {
        const char* name;
        std::vector<std::string> endpoints;
        std::string expected; // a prefix when it ends in "..."
        std::vector<std::string> asked;
    };
    // Each case gives the outcome and the request targets the server saw, in order. 500 and 404
    // pass to the next endpoint. An unreachable endpoint also passes on, but its sending error is
    // reported if no later endpoint offers. A body that is not JSON, or is empty, stops the check
    // at once; a 204 ends it with no offer. Manifest errors are kept, and the last one is reported
    // unless a later endpoint offers. The redirect loop shows one request plus 10 followed
    // redirects, 11 in all, before the limit error.
    const Case cases[] = {
        { "500 then 404", { server.url("/500"), server.url("/404") }, k_no_valid_release, { "/500", "/404" } },
        { "unreachable then 500", { unreachable, server.url("/500") },
          "error sending request: ...", { "/500" } },
        { "unreachable then valid", { unreachable, server.url("/valid") }, offered, { "/valid" } },
        { "not JSON stops the check", { server.url("/not-json"), server.url("/valid") },
          "error decoding response body: ...", { "/not-json" } },
        { "empty 200 body", { server.url("/empty"), server.url("/valid") }, "error decoding response body: ...", { "/empty" } },
        { "204 ends the check", { unreachable, server.url("/204"), server.url("/valid") }, "no offer", { "/204" } },
        { "invalid manifest is remembered", { server.url("/invalid-manifest"), server.url("/404") },
          "invalid version \"1.5\"...", { "/invalid-manifest", "/404" } },
        { "invalid manifest then valid", { server.url("/invalid-manifest"), server.url("/valid") }, offered,
          { "/invalid-manifest", "/valid" } },
        { "last manifest error wins", { server.url("/invalid-manifest"), server.url("/no-url") },
          "the `url` field was not set on the updater response", { "/invalid-manifest", "/no-url" } },
        { "single flat manifest without url", { server.url("/no-url") },
          "the `url` field was not set on the updater response", { "/no-url" } },
        { "redirect followed", { server.url("/redirect") }, offered, { "/redirect", "/valid" } },
        // A redirect's own status never stands for the answer.
        { "redirect to 404, then valid", { server.url("/redirect-to-404"), server.url("/valid") }, offered,
          { "/redirect-to-404", "/404", "/valid" } },
        { "endless redirects", { server.url("/loop") }, "error sending request: Maximum (10) redirects followed...",
          std::vector<std::string>(11, "/loop") },
        { "redirect to a local file", { server.url("/to-a-file") }, "error sending request: ...", { "/to-a-file" } },
        { "a manifest under an error status is ignored", { server.url("/valid-but-500") }, k_no_valid_release,
          { "/valid-but-500" } },
    };
    for (const auto& c : cases) {
        // Clearing per case leaves only this check's requests in asked.
        server.clear_requests();
        std::string outcome = summary(check(c.endpoints));
        // Cases ending in ... compare only the text before it, because the rest carries client
        // detail and URLs.
        if (c.expected.ends_with("...")) {
            EXPECT_TRUE(outcome.starts_with(c.expected.substr(0, c.expected.size() - 3))) << c.name << ": " << outcome;
        } else {
            EXPECT_EQ(outcome, c.expected) << c.name;
        }
        std::vector<std::string> asked;
        for (const auto& request : server.requests())
            asked.push_back(request.target);
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

TEST(UpdaterFeed, ClientErrorsNameTheirUrl)
{
    HttpsServer server;
    server.route("/not-json", { .status = 200, .body = "{" });
    const std::string unreachable = unreachable_url("/feed.json");
    // The second endpoint answers 404, yet the reported error is the sending error from the first,
    // ending with the unreachable URL in parentheses.
    std::string sending = summary(check({ unreachable, server.url("/404") }));
    EXPECT_TRUE(sending.ends_with(" for url (" + unreachable + ")")) << sending;

    std::string decoding = summary(check({ server.url("/not-json") }));
    EXPECT_TRUE(decoding.ends_with(" for url (" + server.url("/not-json") + ")")) << decoding;
    // After a redirect, the URL that gave the answer.
    server.route("/moved", { .status = 302, .headers = { { "Location", "/not-json" } } });
    // Following /moved to /not-json gives exactly the same message, naming /not-json, the URL that
    // answered.
    EXPECT_EQ(summary(check({ server.url("/moved") })), decoding);

    // Certificates are checked unless the settings lift the check.
    server.route("/valid", json_answer(flat_manifest("1.5.0")));
    // Without the lifted check, the local server's certificate is refused while sending, and the
    // error names the URL.
    std::string refused = summary(check({ server.url("/valid") }, { .accept_invalid_certs = false }));
    EXPECT_TRUE(refused.starts_with("error sending request: ")) << refused;
    EXPECT_TRUE(refused.ends_with(" for url (" + server.url("/valid") + ")")) << refused;
}

TEST(UpdaterFeed, PlatformEntryAndOffer)
{
    HttpsServer server;
    // The offered version drops the leading v: v1.5.0 becomes 1.5.0. Only the plain target-arch
    // key matches here, and the entry for another platform is ignored.
    json platforms_only_plain = { { "version", "v1.5.0" }, { "notes", "Fixes" }, { "pub_date", "2026-01-02T03:04:05Z" },
        { "platforms", { { k_key, platform_entry("plain") }, { "darwin-aarch64", platform_entry("other") } } } };
    json with_bundle = platforms_only_plain;
    // When both keys exist, the -app key comes first in platform_keys, so its entry wins.
    with_bundle["platforms"][k_key + "-app"] = platform_entry("bundle");
    json other_only = { { "version", "1.5.0" }, { "platforms", { { "darwin-aarch64", platform_entry("other") } } } };
    // Top-level url and signature do not count once there are platforms.
    other_only["url"] = "https://127.0.0.1/flat.tar.gz";
    other_only["signature"] = "FLAT";
    server.route("/plain", json_answer(platforms_only_plain));
    server.route("/bundle", json_answer(with_bundle));
    server.route("/other", json_answer(other_only));

    auto offer = check({ server.url("/plain") });
    ASSERT_TRUE(offer.ok()) << offer.error_message();
    ASSERT_TRUE(offer.value());
    EXPECT_EQ(offer.value()->version, "1.5.0");
    EXPECT_EQ(offer.value()->download_url, "https://127.0.0.1/plain.tar.gz");
    EXPECT_EQ(offer.value()->signature, "SIG-plain");
    EXPECT_EQ(offer.value()->notes, "Fixes");
    EXPECT_EQ(offer.value()->date, "2026-01-02T03:04:05Z");
    // The offer carries the whole manifest, the running version, the target and the settings it
    // was checked with, so download and verify need nothing else.
    EXPECT_EQ(offer.value()->manifest, platforms_only_plain);
    EXPECT_EQ(offer.value()->running_version, "1.4.0");
    EXPECT_EQ(offer.value()->target, k_target);
    EXPECT_EQ(offer.value()->settings.pubkey, "KEY");
    EXPECT_EQ(offer.value()->settings.certificates, CertificateCheck::AcceptInvalid);

    EXPECT_EQ(summary(check({ server.url("/bundle") })), "offer 1.5.0 https://127.0.0.1/bundle.tar.gz");
    // With no matching platform, the error lists the fallback keys in the order tried, and the
    // top-level url and signature are not used.
    EXPECT_EQ(summary(check({ server.url("/other") })),
        "None of the fallback platforms `[\"" + k_key + "-app\", \"" + k_key
            + "\"]` were found in the response `platforms` object");
}

TEST(UpdaterFeed, VersionDecision)
{
    HttpsServer server;
    struct Case {
        const char* remote;
        const char* running;
        bool allow_downgrades;
        bool offered;
    };
    // An offer is made only for a strictly greater version; an equal one is never offered, even
    // with downgrades allowed. A lower version is offered only when downgrades are allowed. Build
    // metadata counts: 1.4.0+2 is above 1.4.0+1. A pre-release is below its release. Every leading
    // v is dropped, so vvv1.4.1 reads as 1.4.1.
    const Case cases[] = {
        { "1.5.0", "1.4.0", false, true },
        { "1.4.0", "1.4.0", false, false },
        { "1.4.0", "1.4.0", true, false },
        { "1.3.0", "1.4.0", false, false },
        { "1.3.0", "1.4.0", true, true },
        { "1.4.0-beta.2", "1.4.0", false, false },
        { "1.4.0", "1.4.0-beta.2", false, true },
        { "1.4.0+2", "1.4.0+1", false, true },
        { "1.4.0+1", "1.4.0+2", false, false },
        { "1.4.0+1", "1.4.0+2", true, true },
        { "vvv1.4.1", "1.4.0", false, true },
    };
    for (const auto& c : cases) {
        // Routing /feed again replaces the previous manifest, so one server serves every case.
        server.route("/feed", json_answer(flat_manifest(c.remote)));
        auto result = check({ server.url("/feed") }, { .running_version = c.running, .allow_downgrades = c.allow_downgrades });
        ASSERT_TRUE(result.ok()) << c.remote << ": " << result.error_message();
        EXPECT_EQ(result.value().has_value(), c.offered) << c.remote << " vs " << c.running << " downgrades "
                                                         << c.allow_downgrades;
    }
}

TEST(UpdaterFeed, ManifestRules)
{
    HttpsServer server;
    const json entry = platform_entry("x");
    struct Case {
        const char* name;
        std::string body;
        std::string expected; // a prefix when it ends in "..."
    };
    // name stands in for version, but both at once count as a duplicate, and so does any repeated
    // key, even inside a platform entry. Entries for other platforms are still checked. notes and
    // pub_date may be null, but otherwise must be text and a valid date-time. The leading v is
    // removed before the version is checked, as the quoted 01.5.0 shows. Deep nesting ends as a
    // type error, not a decode error.
    const Case cases[] = {
        { "name instead of version", R"({"name":"1.5.0","url":"https://127.0.0.1/a","signature":"S"})",
          "offer 1.5.0 https://127.0.0.1/a" },
        { "version and name", R"({"version":"1.5.0","name":"1.5.0","url":"https://127.0.0.1/a","signature":"S"})",
          "duplicate field `version`" },
        { "duplicate key", R"({"version":"1.5.0","version":"1.6.0","url":"https://127.0.0.1/a","signature":"S"})",
          "duplicate field `version`" },
        { "duplicate key in a platform entry",
          R"({"version":"1.5.0","platforms":{")" + k_key + R"(":{"url":"https://127.0.0.1/a","url":"https://127.0.0.1/b","signature":"S"}}})",
          "duplicate field `url`" },
        { "no version", R"({"url":"https://127.0.0.1/a","signature":"S"})", "missing field `version`" },
        { "version not text", R"({"version":150,"url":"https://127.0.0.1/a","signature":"S"})",
          "invalid type for `version`..." },
        { "version with leading zero", R"({"version":"v01.5.0","url":"https://127.0.0.1/a","signature":"S"})",
          "invalid version \"01.5.0\"..." },
        { "no signature", R"({"version":"1.5.0","url":"https://127.0.0.1/a"})",
          "the `signature` field was not set on the updater response" },
        { "relative url", R"({"version":"1.5.0","url":"/a.tar.gz","signature":"S"})", "..." },
        { "bad pub_date", R"({"version":"1.5.0","pub_date":"yesterday","url":"https://127.0.0.1/a","signature":"S"})",
          "invalid value for `pub_date`: ..." },
        { "null notes and date", R"({"version":"1.5.0","notes":null,"pub_date":null,"url":"https://127.0.0.1/a","signature":"S"})",
          "offer 1.5.0 https://127.0.0.1/a" },
        { "notes not text", R"({"version":"1.5.0","notes":1,"url":"https://127.0.0.1/a","signature":"S"})",
          "invalid type for `notes`..." },
        { "platform entry without signature",
          R"({"version":"1.5.0","platforms":{"other":{"url":"https://127.0.0.1/a"}}})",
          "missing field `signature` in platform `other`" },
        { "platforms not an object", R"({"version":"1.5.0","platforms":[]})", "invalid type for `platforms`..." },
        { "not an object", R"(["1.5.0"])", "invalid type..." },
        { "truncated", R"({"version":"1.5.0","url":"https://127.0.0.1/a","signa)", "error decoding response body: ..." },
        { "not UTF-8", "{\"version\":\"1.5.0\xff\"}", "error decoding response body: ..." },
        { "deeply nested", std::string(100000, '[') + std::string(100000, ']'), "invalid type..." },
        { "notes filling the feed's limit",
          R"({"version":"1.5.0","notes":")" + std::string((1 << 20) - 100, 'n') + R"(","url":"https://127.0.0.1/a","signature":"S"})",
          "offer 1.5.0 https://127.0.0.1/a" },
        { "document over the feed's limit",
          R"({"version":"1.5.0","notes":")" + std::string(1 << 20, 'n') + R"(","url":"https://127.0.0.1/a","signature":"S"})",
          "error reading response body: the announced length of 1048650 bytes is over the limit of 1 MiB..." },
    };
    for (const auto& c : cases) {
        server.route("/feed", { .status = 200, .body = c.body });
        std::string outcome = summary(check({ server.url("/feed") }));
        if (c.expected.ends_with("...")) {
            // Prefix cases must also not produce an offer, so the relative url case, whose
            // expectation is only ..., passes only if the check fails.
            EXPECT_TRUE(outcome.starts_with(c.expected.substr(0, c.expected.size() - 3)) && !outcome.starts_with("offer"))
                << c.name << ": " << outcome;
        } else {
            EXPECT_EQ(outcome, c.expected) << c.name;
        }
    }
}

} // namespace

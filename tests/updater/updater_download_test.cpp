// Download of the offered archive from a local HTTPS server, verified against
// signatures made by the minisign tool.

#include "platform/updater/build_target.h"
#include "platform/updater/updater.h"
#include "support/https_server.h"
#include "support/minisign_tool.h"

#include <gtest/gtest.h>

namespace {

using namespace qm::platform::updater;
using json = nlohmann::json;
using qm::test::as_bytes;
using qm::test::CannedResponse;
using qm::test::HttpsServer;
using qm::test::MinisignKey;

// The archive body is a 24-byte head given with an explicit length, followed by 70000 filler
// bytes. Downloads are compared against it byte for byte.
const std::string k_archive = std::string("\x1f\x8b not really a tarball ", 24) + std::string(70000, 'x');

class UpdaterDownload : public ::testing::Test {
protected:
    // One key pair, made on first use, is shared by every test in the fixture, so signatures made
    // in a test verify against the public key that offer places in the settings.
    static const MinisignKey& key()
    {
        static MinisignKey k;
        return k;
    }

    // Publishes a manifest offering `version` with the given signature, then checks.
    UpdateOffer offer(const std::string& version, const std::string& signature, const std::string& archive_path = "/archive")
    {
        // The feed lists only the plain target-arch platform key, with no bundle suffix; the check
        // falls back to it.
        json manifest = { { "version", version },
            { "platforms",
                { { std::string(k_target) + "-" + std::string(k_arch),
                    { { "url", m_server.url(archive_path) }, { "signature", signature } } } } } };
        m_server.route("/feed", { .status = 200, .body = manifest.dump() });
        // Certificate checking is lifted because the local server's certificate is otherwise
        // refused, as the feed test with accept_invalid_certs set to false shows.
        json section = { { "endpoints", { m_server.url("/feed") } }, { "pubkey", key().pubkey_b64() },
            { "dangerousAcceptInvalidCerts", true } };
        // The running version 1.4.0 is below every version offered here, so the check yields an
        // offer. If it does not, a failure is recorded and an empty UpdateOffer is returned.
        auto updater = UpdaterBuilder(UpdaterSettings::from_json(section).value(), "1.4.0").finish();
        EXPECT_TRUE(updater.ok());
        auto checked = updater->check();
        EXPECT_TRUE(checked.ok() && checked.value()) << (checked.ok() ? "no offer" : checked.error_message());
        return checked.ok() && checked.value() ? *checked.value() : UpdateOffer {};
    }

    // Reduces a download to one string: the error text, ok for the exact archive bytes, or wrong
    // bytes.
    std::string download_outcome(const UpdateOffer& o)
    {
        auto bytes = download(o, {});
        if (!bytes.ok())
            return bytes.error_message();
        return std::string(bytes->begin(), bytes->end()) == k_archive ? "ok" : "wrong bytes";
    }

    HttpsServer m_server;
};

TEST_F(UpdaterDownload, DownloadsAndVerifiesWithProgress)
{
    m_server.route("/archive", { .status = 200, .body = k_archive });
    UpdateOffer o = offer("1.5.0", key().sign(as_bytes(k_archive), "timestamp:1\tversion:1.5.0"));

    size_t received = 0;
    std::optional<uint64_t> announced;
    int finished = 0;
    // The first callback gets each chunk's size and the total the server announced; the second
    // must run exactly once at the end. The chunk sizes must add up to the archive size.
    auto bytes = download(o, { [&](size_t chunk, std::optional<uint64_t> total) {
                                  received += chunk;
                                  announced = total;
                              },
                                 [&] { ++finished; } });
    ASSERT_TRUE(bytes.ok()) << bytes.error_message();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), k_archive);
    EXPECT_EQ(received, k_archive.size());
    EXPECT_EQ(announced, k_archive.size());
    EXPECT_EQ(finished, 1);

    // The last recorded request is the archive fetch. It must ask for raw bytes and carry the
    // updater's User-Agent.
    auto requests = m_server.requests();
    ASSERT_EQ(requests.back().target, "/archive");
    EXPECT_EQ(requests.back().header("Accept"), "application/octet-stream");
    EXPECT_TRUE(requests.back().header("User-Agent")->starts_with("qm-updater/"));

    // The same check once more, as the install does it.
    EXPECT_TRUE(verify(o, *bytes).ok());
}

TEST_F(UpdaterDownload, FailuresAndTheirTexts)
{
    // The trusted comment names version 1.5.0, so an offer that announces any other version must
    // be refused even though the bytes match.
    const std::string good_signature = key().sign(as_bytes(k_archive), "version:1.5.0");
    MinisignKey other;
    std::string tampered = k_archive;
    // Flipping one bit past the 24-byte head keeps the length unchanged, so only signature
    // verification can notice the change.
    tampered[30] ^= 1;
    m_server.route("/archive", { .status = 200, .body = k_archive });
    m_server.route("/tampered", { .status = 200, .body = tampered });
    m_server.route("/teapot", { .status = 418, .body = k_archive });
    // The server announces far more bytes than the body holds, so the transfer ends early and
    // reading fails.
    m_server.route("/short", { .status = 200, .headers = { { "Content-Length", "999999" } }, .body = k_archive });

    struct Case {
        const char* name;
        std::string version;
        std::string signature;
        std::string path;
        std::string expected; // a prefix when it ends in "..."
    };
    // Status failures quote the code with its standard reason phrase, even for 418. A signature
    // from another key, altered bytes and a version mismatch each have their own text. A leading v
    // in the signed version still matches 1.5.0.
    const Case cases[] = {
        { "not found", "1.5.0", good_signature, "/missing", "`Download request failed with status: 404 Not Found`" },
        { "standard reason phrase", "1.5.0", good_signature, "/teapot", "`Download request failed with status: 418 I'm a teapot`" },
        { "another key", "1.5.0", other.sign(as_bytes(k_archive), "version:1.5.0"), "/archive",
          "The signature was created with a different key than the one provided" },
        { "tampered archive", "1.5.0", good_signature, "/tampered", "The signature verification failed" },
        { "signed for another version", "1.5.1", good_signature, "/archive",
          "The update was signed for version 1.5.0 but the update endpoint announced version 1.5.1. The endpoint "
          "response may have been tampered with to force installing a different release." },
        { "signed with a leading v", "1.5.0", key().sign(as_bytes(k_archive), "version:v1.5.0"), "/archive", "ok" },
        { "signature not base64", "1.5.0", "%%%", "/archive", "invalid base64 text..." },
        { "truncated transfer", "1.5.0", good_signature, "/short", "error reading response body: ..." },
    };
    for (const auto& c : cases) {
        std::string outcome = download_outcome(offer(c.version, c.signature, c.path));
        // An expectation ending in ... is matched as a prefix, because the rest of the message
        // holds client detail and the URL.
        if (c.expected.ends_with("..."))
            EXPECT_TRUE(outcome.starts_with(c.expected.substr(0, c.expected.size() - 3))) << c.name << ": " << outcome;
        else
            EXPECT_EQ(outcome, c.expected) << c.name;
    }
    // Read errors also end by naming the URL in parentheses.
    std::string truncated = download_outcome(offer("1.5.0", good_signature, "/short"));
    EXPECT_TRUE(truncated.ends_with(" for url (" + m_server.url("/short") + ")")) << truncated;
}

TEST_F(UpdaterDownload, OnlyWebUrlsAreFetched)
{
    // The offer and its signature are valid, so when only the URL is changed, any failure comes
    // from the scheme.
    UpdateOffer o = offer("1.5.0", key().sign(as_bytes(k_archive), "version:1.5.0"));
    o.download_url = "file:///etc/hostname";
    std::string outcome = download_outcome(o);
    EXPECT_TRUE(outcome.starts_with("error sending request: ")) << outcome;

    // Nor can a redirect lead there.
    m_server.route("/to-a-file", { .status = 302, .headers = { { "Location", "file:///etc/hostname" } } });
    // The same refusal holds when an HTTPS answer redirects to a file URL.
    o.download_url = m_server.url("/to-a-file");
    outcome = download_outcome(o);
    EXPECT_TRUE(outcome.starts_with("error sending request: ")) << outcome;
}

} // namespace

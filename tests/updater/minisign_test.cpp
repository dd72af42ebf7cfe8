// Verification against signatures made by the real minisign tool.

#include "base/minisign.h"
#include "support/minisign_tool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using qm::base::RequireSignedVersion;
using qm::base::verify_minisign;
using qm::test::as_bytes;
using qm::test::base64_encode;
using qm::test::MinisignKey;
using qm::test::SignatureFormat;

constexpr std::string_view k_archive = "small archive \x01\x02\xff";
// These are the verifier's exact error texts. Tests compare against them whole or by prefix, so a
// change to the messages must be made here as well.
constexpr std::string_view k_verification_failed = "The signature verification failed";
constexpr std::string_view k_invalid_encoding = "Invalid encoding in minisign data";
constexpr std::string_view k_unsupported = "This signature algorithm is not supported by this implementation";
constexpr std::string_view k_different_key = "The signature was created with a different key than the one provided";

// One key shared by the whole program, created on first use. Tests that need a foreign key create
// their own MinisignKey.
const MinisignKey& key()
{
    static MinisignKey k;
    return k;
}

// Verifies with the shared public key unless `pubkey` is given; an empty `pubkey` means the shared
// key. Answers "ok" or the error text, so each check compares a single string.
std::string outcome(std::string_view archive, std::string_view signature_b64, std::string_view offered = "1.5.0",
    RequireSignedVersion require = RequireSignedVersion::No, std::string_view pubkey = {})
{
    std::string key_b64 = pubkey.empty() ? key().pubkey_b64() : std::string(pubkey);
    auto result = verify_minisign(as_bytes(archive), signature_b64, key_b64, offered, require);
    return result.ok() ? "ok" : result.error_message();
}

// The full error text for a signed version that differs from the version the endpoint announced.
std::string tampering(std::string_view signed_version, std::string_view offered)
{
    return "The update was signed for version " + std::string(signed_version)
        + " but the update endpoint announced version " + std::string(offered)
        + ". The endpoint response may have been tampered with to force installing a different release.";
}

// The error given when RequireSignedVersion::Yes is passed and the trusted comment has no version
// field.
const std::string k_require_text = "The update signature does not specify the version it was signed for, which "
                                   "`requireSignedVersion` requires. Re-sign and re-publish this release, or "
                                   "disable `requireSignedVersion`.";

TEST(Minisign, SignedVersionRules)
{
    struct Case {
        const char* name;
        std::string trusted_comment;
        SignatureFormat format;
        std::string offered;
        RequireSignedVersion require;
        std::string expected;
    };
    // Rules shown by the cases: a missing version passes unless one is required. Only the first
    // field that begins with "version:" counts. Leading v's on either side are ignored.
    // Pre-release and build metadata must match as well. A version that isn't semver must match as
    // plain text, so "nightly" only accepts "nightly".
    const Case cases[] = {
        { "prehashed, no version", "", SignatureFormat::Prehashed, "1.5.0", RequireSignedVersion::No, "ok" },
        { "legacy, no version", "", SignatureFormat::Legacy, "1.5.0", RequireSignedVersion::No, "ok" },
        { "no version but required", "", SignatureFormat::Prehashed, "1.5.0", RequireSignedVersion::Yes, k_require_text },
        { "version field among others", "timestamp:1\tversion:1.5.0\tfile:x", SignatureFormat::Prehashed, "1.5.0",
          RequireSignedVersion::Yes, "ok" },
        { "legacy with version", "version:1.5.0", SignatureFormat::Legacy, "1.5.0", RequireSignedVersion::Yes, "ok" },
        { "other version offered", "version:1.5.0", SignatureFormat::Prehashed, "1.5.1", RequireSignedVersion::No,
          tampering("1.5.0", "1.5.1") },
        { "leading v signed", "version:v1.5.0", SignatureFormat::Prehashed, "1.5.0", RequireSignedVersion::No, "ok" },
        { "leading v offered", "version:1.5.0", SignatureFormat::Prehashed, "vv1.5.0", RequireSignedVersion::No, "ok" },
        { "build metadata differs", "version:1.5.0+7", SignatureFormat::Prehashed, "1.5.0", RequireSignedVersion::No,
          tampering("1.5.0+7", "1.5.0") },
        { "pre-release differs", "version:1.5.0-rc.1", SignatureFormat::Prehashed, "1.5.0", RequireSignedVersion::No,
          tampering("1.5.0-rc.1", "1.5.0") },
        { "not semver, same text", "version:nightly", SignatureFormat::Prehashed, "nightly", RequireSignedVersion::No, "ok" },
        { "not semver, other text", "version:nightly", SignatureFormat::Prehashed, "1.5.0", RequireSignedVersion::No,
          tampering("nightly", "1.5.0") },
        { "first version field counts", "version:1.4.0\tversion:1.5.0", SignatureFormat::Prehashed, "1.5.0",
          RequireSignedVersion::No, tampering("1.4.0", "1.5.0") },
        { "field must begin with version:", "x-version:1.4.0", SignatureFormat::Prehashed, "1.5.0",
          RequireSignedVersion::No, "ok" },
    };
    for (const auto& c : cases) {
        // A fresh signature is made for each case because the trusted comment is part of what is
        // signed.
        std::string signature = key().sign(as_bytes(k_archive), c.trusted_comment, c.format);
        EXPECT_EQ(outcome(k_archive, signature, c.offered, c.require), c.expected) << c.name;
    }
}

TEST(Minisign, AnotherKeysSignatureIsRefused)
{
    MinisignKey other;
    // Both formats must report the key mismatch, not a plain verification failure.
    EXPECT_EQ(outcome(k_archive, other.sign(as_bytes(k_archive))), k_different_key);
    EXPECT_EQ(outcome(k_archive, other.sign(as_bytes(k_archive), {}, SignatureFormat::Legacy)), k_different_key);
}

TEST(Minisign, KeyWithOrWithoutPadding)
{
    std::string signature = key().sign(as_bytes(k_archive));
    // The second argument of base64_encode chooses padding. The public key must be accepted with
    // padding, and the signature must be accepted without it.
    std::string padded_key = base64_encode(key().pubkey_file(), true);
    EXPECT_EQ(outcome(k_archive, signature, "1.5.0", RequireSignedVersion::No, padded_key), "ok");
    // Unpadded signature text too.
    std::string unpadded = base64_encode(key().sign_file_text(as_bytes(k_archive)), false);
    EXPECT_EQ(outcome(k_archive, unpadded), "ok");
    // Extra lines after the fourth are ignored.
    std::string longer = base64_encode(key().sign_file_text(as_bytes(k_archive)) + "extra\nlines\n");
    EXPECT_EQ(outcome(k_archive, longer), "ok");
}

std::vector<std::string> split_lines(const std::string& text)
{
    // Splits at every newline, so a trailing newline yields a final empty line. join_lines puts it
    // back: "a\nb\n" becomes {"a", "b", ""} and then "a\nb\n" again.
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines)
{
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i)
        out += (i ? "\n" : "") + lines[i];
    return out;
}

std::string decode(const std::string& b64)
{
    // A decoding failure is recorded as a test failure, and the caller goes on with an empty
    // string.
    auto decoded = qm::base::decode_base64(b64);
    EXPECT_TRUE(decoded.ok());
    return decoded.ok() ? decoded.value() : std::string();
}

// Every single-bit change of the archive, the signature, the trusted comment or
// its signature must be caught, each with the text for what it breaks.
TEST(Minisign, EverySingleBitFlipFails)
{
    for (auto format : { SignatureFormat::Prehashed, SignatureFormat::Legacy }) {
        // Signed once per format with a version in the trusted comment, so the checks on the
        // trusted comment are exercised as well.
        const std::string file = key().sign_file_text(as_bytes(k_archive), "timestamp:1\tversion:1.5.0", format);
        const std::string signature = base64_encode(file);
        ASSERT_EQ(outcome(k_archive, signature), "ok");

        // The archive.
        for (size_t bit = 0; bit < k_archive.size() * 8; ++bit) {
            std::string archive(k_archive);
            // Flips bit `bit % 8` of byte `bit / 8`; for example, bit 11 flips bit 3 of byte 1.
            archive[bit / 8] ^= char(1 << (bit % 8));
            EXPECT_EQ(outcome(archive, signature), k_verification_failed) << "archive bit " << bit;
        }

        const auto lines = split_lines(file);
        ASSERT_GE(lines.size(), 4u);
        // The signature line (decoded bytes: algorithm, key id, signature) and the
        // trusted comment's signature line.
        for (size_t line : { size_t(1), size_t(3) }) {
            const std::string raw = decode(lines[line]);
            for (size_t bit = 0; bit < raw.size() * 8; ++bit) {
                std::string flipped = raw;
                flipped[bit / 8] ^= char(1 << (bit % 8));
                auto changed = lines;
                changed[line] = base64_encode(flipped);
                std::string expected(k_verification_failed);
                // On the signature line, bytes 0 and 1 are the algorithm and bytes 2 to 9 the key
                // id. A flip there changes which error is expected.
                if (line == 1 && bit / 8 < 2) {
                    // "Ed" and "ED" differ in one bit: the other accepted algorithm,
                    // which then fails to verify; any other change is refused.
                    bool other_algorithm = flipped.starts_with("Ed") || flipped.starts_with("ED");
                    expected = other_algorithm ? k_verification_failed : k_unsupported;
                } else if (line == 1 && bit / 8 < 10) {
                    // A changed key id no longer names the key offered.
                    expected = k_different_key;
                }
                EXPECT_EQ(outcome(k_archive, base64_encode(join_lines(changed))), expected)
                    << "line " << line + 1 << " bit " << bit;
            }
        }
        // The trusted comment, after its prefix.
        const std::string prefix = "trusted comment: ";
        // Starts at bit 136, just past the 17-byte prefix, so the line keeps its "trusted comment:
        // " start.
        for (size_t bit = prefix.size() * 8; bit < lines[2].size() * 8; ++bit) {
            auto changed = lines;
            changed[2][bit / 8] ^= char(1 << (bit % 8));
            auto byte = uint8_t(changed[2][bit / 8]);
            std::string expected(k_verification_failed);
            if (byte == '\n')
                expected = k_invalid_encoding; // the comment now ends early and the lines shift
            std::string result = outcome(k_archive, base64_encode(join_lines(changed)));
            // A byte of 0x80 or more can make the comment invalid UTF-8. The exact message is then
            // not pinned down, only its start.
            if (byte >= 0x80)
                EXPECT_TRUE(result.starts_with("The signature ")) << result; // no longer UTF-8
            else
                EXPECT_EQ(result, expected) << "comment bit " << bit;
        }
    }
}

TEST(Minisign, MalformedKeysAndSignaturesAreRefused)
{
    // Signed with the defaults: no trusted comment text and the default format.
    const std::string file = key().sign_file_text(as_bytes(k_archive));
    const auto lines = split_lines(file);
    const std::string key_file = key().pubkey_file();
    const auto key_lines = split_lines(key_file);
    // Answers the base64 of the signature file with line `i` replaced by `text`.
    auto with_line = [](std::vector<std::string> ls, size_t i, std::string text) {
        ls[i] = std::move(text);
        return base64_encode(join_lines(ls));
    };
    std::string key_raw = decode(key_lines[1]);

    struct Case {
        const char* name;
        std::string signature;
        std::string pubkey;
        std::string expected_prefix;
    };
    // Results are matched by prefix because some messages continue past the expected text. The
    // untrusted comment line is not checked. A key algorithm of "ED" is accepted, and so is a
    // trailing newline after the key.
    const Case cases[] = {
        { "signature not base64", "not base64!", "", "invalid base64 text" },
        { "signature with a line break", base64_encode(file).insert(10, "\n"), "", "invalid base64 text" },
        { "signature wrongly padded", base64_encode("ab") + "=", "", "invalid base64 text" },
        { "signature not UTF-8", base64_encode("\xff\xfe\n"), "", "The signature //4K could not be decoded, please check if it is a valid base64 string." },
        { "empty signature", "", "", std::string(k_invalid_encoding) },
        { "three lines", base64_encode(lines[0] + "\n" + lines[1] + "\n" + lines[2]), "", std::string(k_invalid_encoding) },
        { "signature line too short", with_line(lines, 1, lines[1].substr(0, 96)), "", std::string(k_invalid_encoding) },
        { "signature line not base64", with_line(lines, 1, "%" + lines[1].substr(1)), "", std::string(k_invalid_encoding) },
        { "global signature too long", with_line(lines, 3, lines[3] + "AAAA"), "", std::string(k_invalid_encoding) },
        { "no trusted comment prefix", with_line(lines, 2, "trusted comment:x"), "", std::string(k_invalid_encoding) },
        { "untrusted comment line may be anything", with_line(lines, 0, "\t"), "", "ok" },
        { "algorithm Xd", with_line(lines, 1, base64_encode("Xd" + decode(lines[1]).substr(2))), "", std::string(k_unsupported) },
        { "key not base64", "", "@@@", "invalid base64 text" },
        { "key of one line", "", base64_encode(key_lines[0]), std::string(k_invalid_encoding) },
        { "key line too short", "", base64_encode(key_lines[0] + "\n" + base64_encode(key_raw.substr(0, 41))), std::string(k_invalid_encoding) },
        { "key algorithm Ex", "", base64_encode(key_lines[0] + "\n" + base64_encode("Ex" + key_raw.substr(2))), std::string(k_unsupported) },
        { "key algorithm ED", "", base64_encode(key_lines[0] + "\n" + base64_encode("ED" + key_raw.substr(2)) + "\n"), "ok" },
    };
    for (const auto& c : cases) {
        // An empty signature with an empty key stands for the empty-signature case. An empty
        // signature with a key given means the valid signature, so the key cases test the key
        // alone. An empty key always means the shared one.
        std::string signature = c.signature.empty() && c.pubkey.empty() ? "" : c.signature;
        if (c.signature.empty() && !c.pubkey.empty())
            signature = base64_encode(file);
        std::string result = outcome(k_archive, signature, "1.5.0", RequireSignedVersion::No, c.pubkey);
        // A prefix of "ok" amounts to an exact match, since success answers just "ok".
        EXPECT_TRUE(result.starts_with(c.expected_prefix)) << c.name << ": " << result;
    }
}

} // namespace

// scripts/make-release.sh against a fresh minisign key: its archive installs, its
// signature passes minisign and our verifier, its manifest reads as a feed manifest,
// and it refuses a version other than the one the bundle's program was built as.

#include "archive_maker.h"
#include "install_support.h"

#include "base/minisign.h"
#include "context/generated_context.h"
#include "platform/updater/install.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <regex>

namespace qm::test {
namespace {

using platform::updater::FsOps;
using platform::updater::install_update;
using platform::updater::InstallRequest;
using platform::updater::minisign_verifier;
using platform::updater::run_and_wait;

// The script path is built from QM_SOURCE_DIR, so the tests run the script from the source tree
// whatever the working directory is.
const std::string k_script = std::string(QM_SOURCE_DIR) + "/scripts/make-release.sh";
// This is the archive name the script is expected to produce for the --version 1.2.3 that
// make_release passes. Every test looks the archive and its .minisig up under `out` by this name.
const std::string k_artifact = "Quillmoor-1.2.3-linux-x86_64.app.tar.gz";

// What the build places in a program built as `version`.
std::string version_marker(std::string_view version)
{
    // The marker, then the version text, then one NUL byte that ends it. For "1.2.3" that is the
    // marker plus six bytes. For an empty version only the marker and the NUL remain, which is
    // what the "marker without a version" case relies on.
    return std::string(generated::BUNDLE_VERSION_MARKER) + std::string(version) + std::string(1, '\0');
}

// A program of version 1.2.3 as the build leaves it: the marker among other bytes.
const std::string k_program = std::string("\x7f" "ELF new\0", 9) + version_marker("1.2.3") + "rest";

// A missing file reads as an empty vector instead of failing, so a later verification sees no
// bytes rather than throwing.
std::vector<uint8_t> bytes_of(const fs::path& path)
{
    auto text = read_file_if_present(path).value_or("");
    return {text.begin(), text.end()};
}

class MakeReleaseTest : public ::testing::Test {
protected:
    // Each test starts with a bundle holding k_program and a fresh key pair. If key generation
    // fails, the ASSERT stops the test before any release is attempted.
    void SetUp() override
    {
        bundle = temp.path() / "build" / "Quillmoor.app";
        write_bundle(bundle, k_program);
        // The relative link target "MacOS" is checked after install in
        // ReleaseInstallsOverAnOldBundle, so the archive must carry it as a link and not as a
        // copy.
        fs::create_directory_symlink("MacOS", bundle / "Contents/Current");
        keys = temp.path() / "keys";
        fs::create_directories(keys);
        // -W writes the secret key without a password, so the script can sign without prompting.
        ASSERT_EQ(run_and_wait({"minisign", "-G", "-W", "-p", (keys / "pub").string(), "-s", (keys / "sec").string()}),
            0);
        out = temp.path() / "release";
    }

    // Appends `extra` after a full set of valid arguments and returns the script's exit status.
    // Callers that pass --version here expect the later value to be the one the script uses.
    int make_release(std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv = {k_script, "--bundle", bundle.string(), "--version", "1.2.3", "--secret-key",
            (keys / "sec").string(), "--url-base", "https://downloads.example.test/qm-desktop/", "--out",
            out.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_and_wait(argv);
    }

    // Returns the key file base64-encoded once more, with -w0 so the output has no line wrapping.
    std::string pubkey_setting() const
    {
        // The "pubkey" setting is the key file, base64-encoded once more.
        auto file = read_file_if_present(keys / "pub").value_or("");
        // The buffer always fits the encoding. For a 100-byte file, base64 needs 136 characters,
        // and 100*4/3+4 gives 137.
        std::string b64(file.size() * 4 / 3 + 4, '\0');
        FILE* pipe = popen(("base64 -w0 " + (keys / "pub").string()).c_str(), "r");
        // Trims the buffer to the bytes actually read, dropping the unused NULs.
        b64.resize(fread(b64.data(), 1, b64.size(), pipe));
        pclose(pipe);
        return b64;
    }

    TempDir temp;
    fs::path bundle, keys, out;
};

TEST_F(MakeReleaseTest, SignedArchiveAndManifest)
{
    // The notes contain a quote and a tab, so the manifest's JSON escaping is exercised. The check
    // after parsing compares the original text.
    ASSERT_EQ(make_release({"--notes", "Fixes \"quotes\"\tand tabs"}), 0);
    const fs::path archive = out / k_artifact;
    ASSERT_TRUE(fs::exists(archive));

    // minisign itself accepts the signature, and the trusted comment names the version.
    EXPECT_EQ(shell("minisign -V -q -p '" + (keys / "pub").string() + "' -m '" + archive.string() + "'"), 0);
    // The tab before and the newline after make this match a whole field, so "version:1.2.30"
    // would not pass.
    EXPECT_NE(read_file_if_present(out / (k_artifact + ".minisig")).value_or("").find("\tversion:1.2.3\n"), std::string::npos);

    auto manifest = nlohmann::json::parse(read_file_if_present(out / "latest.json").value_or(""));
    EXPECT_EQ(manifest["version"], "1.2.3");
    EXPECT_EQ(manifest["notes"], "Fixes \"quotes\"\tand tabs");
    // pub_date must be UTC to the second with a trailing Z.
    EXPECT_TRUE(std::regex_match(manifest["pub_date"].get<std::string>(),
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    ASSERT_TRUE(manifest["platforms"].contains("linux-x86_64"));
    const auto& entry = manifest["platforms"]["linux-x86_64"];
    EXPECT_EQ(entry["url"], "https://downloads.example.test/qm-desktop/" + k_artifact);
    const std::string signature = entry["signature"];
    // The feed's signature is the base64 of the whole .minisig file, byte for byte.
    auto decoded = base::decode_base64(signature);
    ASSERT_TRUE(decoded.ok()) << decoded.error_message();
    EXPECT_EQ(*decoded, read_file_if_present(out / (k_artifact + ".minisig")));

    // Our verifier reads the feed's signature text and the key setting.
    const auto bytes = bytes_of(archive);
    auto verified = base::verify_minisign(bytes, signature, pubkey_setting(), "1.2.3", base::RequireSignedVersion::Yes);
    EXPECT_TRUE(verified.ok()) << verified.error_message();
    // Even without RequireSignedVersion, a trusted comment naming 1.2.3 is refused for 1.2.4, and
    // the error names the signed version.
    auto other_version =
        base::verify_minisign(bytes, signature, pubkey_setting(), "1.2.4", base::RequireSignedVersion::No);
    ASSERT_FALSE(other_version.ok());
    EXPECT_NE(other_version.error_message().find("signed for version 1.2.3"), std::string::npos);
}

TEST_F(MakeReleaseTest, ReleaseInstallsOverAnOldBundle)
{
    ASSERT_EQ(make_release(), 0);
    auto manifest = nlohmann::json::parse(read_file_if_present(out / "latest.json").value_or(""));
    // Without --notes, the field is JSON null rather than an empty string.
    EXPECT_TRUE(manifest["notes"].is_null());
    const std::string signature = manifest["platforms"]["linux-x86_64"]["signature"];
    auto bytes = bytes_of(out / k_artifact);

    BundleTree tree(temp.path() / "user");
    TestFs ops(tree.tmp, tree.home, tree.scratch);
    const auto verifier = minisign_verifier(signature, pubkey_setting(), "1.2.3", base::RequireSignedVersion::Yes);

    auto tampered = bytes;
    // Flips one bit in the middle byte. Verification must fail before the bundle is touched, so it
    // still reads "old".
    tampered[tampered.size() / 2] ^= 0x01;
    auto refused = install_update(tampered, InstallRequest{tree.bundle, k_executable_name, verifier, &ops});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_message(), "The signature verification failed");
    EXPECT_EQ(bundle_content(tree.bundle), "old");

    // The same tree and ops are reused, so this also shows that the refused attempt left nothing
    // in the way.
    auto result = install_update(bytes, InstallRequest{tree.bundle, k_executable_name, verifier, &ops});
    ASSERT_TRUE(result.ok()) << result.error_message();
    EXPECT_EQ(bundle_content(tree.bundle), k_program);
    EXPECT_EQ(fs::read_symlink(tree.bundle / "Contents/Current"), "MacOS");
}

TEST_F(MakeReleaseTest, RefusesBadArguments)
{
    EXPECT_NE(make_release({"--version", "1.2.3 beta"}), 0);
    // A secret key path that does not exist must be refused.
    EXPECT_NE(run_and_wait({k_script, "--bundle", bundle.string(), "--version", "1.2.3", "--secret-key",
                  (keys / "missing").string(), "--url-base", "https://x/", "--out", out.string()}),
        0);
    EXPECT_NE(run_and_wait({k_script, "--bundle", bundle.string(), "--version", "1.2.3", "--secret-key",
                  (keys / "sec").string(), "--url-base", "https://x/", "--out", (bundle / "release").string()}),
        0);
    EXPECT_FALSE(fs::exists(bundle / "release" / "latest.json"));
    // A control character in the notes must be refused.
    EXPECT_NE(make_release({"--notes", std::string("bell\a")}), 0);
}

// The version is read from the bundle's files; the release is made only when they name
// exactly one version and it is the one given. Nothing is written otherwise.
TEST_F(MakeReleaseTest, RefusesAVersionTheBundleWasNotBuiltAs)
{
    struct Case {
        const char* name;
        std::string program;          // the bundle's program
        std::string other_file;       // a second file in Contents, when not empty
        std::string version;          // given as --version
        bool made;
    };
    const Case cases[] = {
        {"same version", k_program, "", "1.2.3", true},
        {"the next version", k_program, "", "1.2.4", false},
        {"a prefix of it", k_program, "", "1.2", false},
        {"build metadata added", k_program, "", "1.2.3+1", false},
        {"marker twice, one version (as debug data repeats it)", k_program + version_marker("1.2.3"), "", "1.2.3",
            true},
        {"no marker", "new", "", "1.2.3", false},
        {"marker without a version", "new " + version_marker(""), "", "1.2.3", false},
        {"two versions in two files", k_program, version_marker("1.2.2"), "1.2.3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears both directories each round so an earlier case's latest.json or helper file
        // cannot affect this one. The recreated bundle has no Contents/Current link.
        fs::remove_all(out);
        fs::remove_all(bundle);
        write_bundle(bundle, c.program);
        // The second file holds only a marker for another version, so the bundle names two
        // versions.
        if (!c.other_file.empty())
            write_file(bundle / "Contents/Resources/helper", c.other_file);
        // The release is made exactly when the exit status is 0, and a refused run must leave no
        // latest.json.
        EXPECT_EQ(make_release({"--version", c.version}) == 0, c.made);
        EXPECT_EQ(fs::exists(out / "latest.json"), c.made);
    }
}

} // namespace
} // namespace qm::test

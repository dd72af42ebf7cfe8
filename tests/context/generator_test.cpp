// The generator stops the build with a message naming the document, the key and
// what was expected.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "embedded_files.h"
#include "shell_document.h"

namespace {

namespace fs = std::filesystem;

// The smallest document the reader accepts. Each host list has exactly three names, and
// paymentHostSuffix is a dot followed by the first payment host: "." + "shop.com" gives
// ".shop.com".
nlohmann::json minimal_document()
{
    return nlohmann::json::parse(R"({
        "productName": "P", "version": "1.0.0", "identifier": "com.example.p",
        "package": {"name": "p", "authors": "A", "description": "D"},
        "build": {"frontendDist": "web"},
        "app": {"windows": [{"label": "main"}]},
        "hosts": {
            "authPopupHosts": ["a.test", "b.test", "c.test"],
            "popupExtraHosts": ["d.test", "e.test", "f.test"],
            "paymentHosts": ["shop.com", "pay.test", "hooks.test"],
            "paymentHostSuffix": ".shop.com",
            "backendHostSuffix": ".backends.io",
            "popupCloseHost": "close-popup.invalid"
        }
    })");
}

// A minisign public key file (key id 0123456789abcdef), in base64 as the setting holds it.
const std::string k_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEVGQ0RBQjg5Njc0NTIzMDEKUldRQkkwVm5pYXZON3dBQkFnTUVCUVlIQ0Fr"
    "S0N3d05EZzhRRVJJVEZCVVdGeGdaR2hzY0hSNGYK";

// Each test process gets its own temporary folder, named after its process id. SetUp creates it
// and TearDown removes it with everything written.
class GeneratorDocument : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("qm-gen-test-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Each call overwrites the same file and returns its path, which every error message must
    // begin with.
    fs::path write(std::string_view text)
    {
        const fs::path path = m_dir / "shell.conf.json";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    fs::path m_dir;
};

TEST_F(GeneratorDocument, MinimalDocumentTakesDefaults)
{
    auto document = qm::gen::read_shell_document(write(minimal_document().dump()));
    ASSERT_TRUE(document.ok()) << document.error_message();
    // With no mainBinaryName given, the binary name falls back to the product name, "P".
    EXPECT_EQ(document->config.main_binary_name, "P");
    EXPECT_TRUE(document->config.components.empty());
    EXPECT_TRUE(document->config.bundle.icons.empty());
    // A window given only the label "main" equals a default window, so "main" is the default
    // label.
    EXPECT_EQ(document->config.app.windows[0], qm::context::WindowSettings{});
}

TEST_F(GeneratorDocument, ErrorsNameTheDocumentTheKeyAndWhatWasExpected)
{
    struct Case {
        const char* name;
        const char* pointer; // JSON pointer of the changed value
        nlohmann::json value;
        const char* fragment;
    };
    // Each case changes one value of the minimal document. The updater accepts both camelCase and
    // kebab-case spellings of a setting, so giving both is an error. Public keys are checked when
    // the document is read.
    const Case cases[] = {
        {"version type", "/version", 1, "key \"version\": expected a string, found number"},
        {"version text", "/version", "1.0", "key \"version\": expected a semantic version, found \"1.0\""},
        {"product name", "/productName", nullptr, "key \"productName\": expected a string, found null"},
        {"window width", "/app/windows/0/width", "wide",
         "app.windows[0]: key \"width\": expected a number, found string"},
        {"windows", "/app/windows", nlohmann::json::object(), "key \"app.windows\": expected an array"},
        {"second main", "/app/windows/1", nlohmann::json{{"label", "main"}},
         "app.windows[1]: a second window labelled \"main\""},
        {"frontend", "/build/frontendDist", false, "key \"build.frontendDist\": expected a string, found boolean"},
        {"components", "/components", "x", "key \"components\": expected an object"},
        {"two hosts", "/hosts/authPopupHosts", nlohmann::json::array({"a", "b"}),
         "key \"hosts.authPopupHosts\": expected an array of three host names"},
        {"empty host", "/hosts/paymentHosts/2", "", "key \"hosts.paymentHosts[2]\": expected a host name"},
        {"suffix length", "/hosts/backendHostSuffix", ".backend.io", "key \"hosts.backendHostSuffix\""},
        {"suffix dot", "/hosts/paymentHostSuffix", "xshop.com.", "key \"hosts.paymentHostSuffix\""},
        {"suffix host", "/hosts/paymentHostSuffix", ".shop.org", "a dot and the first payment host"},
        {"close host", "/hosts/popupCloseHost", "close.invalid", "key \"hosts.popupCloseHost\""},
        {"pattern", "/app/security", nlohmann::json{{"pattern", "isolation"}},
         "key \"app.security.pattern\": expected \"plain\""},
        {"dmg", "/bundle", nlohmann::json{{"macOS", {{"dmg", {{"windowSize", {{"width", -1}, {"height", 1}}}}}}}},
         "key \"bundle.macOS.dmg.windowSize.width\""},
        // The updater reads its section only at run time, where it passes over unknown keys.
        {"updater misspelt flag", "/components/updater", {{"pubkey", k_pubkey}, {"requireSignedVerison", true}},
         "key \"components.updater.requireSignedVerison\": not a setting of the updater"},
        {"updater flag type", "/components/updater", {{"pubkey", k_pubkey}, {"require-signed-version", "yes"}},
         "key \"components.updater.require-signed-version\": expected true or false, found string"},
        {"updater flag twice", "/components/updater",
         {{"pubkey", k_pubkey}, {"allowDowngrades", false}, {"allow-downgrades", true}},
         "key \"components.updater.allow-downgrades\": given twice, also as \"allowDowngrades\""},
        {"updater windows key", "/components/updater", {{"pubkey", k_pubkey}, {"windows", {{"installmode", "passive"}}}},
         "key \"components.updater.windows.installmode\": not a setting of the updater"},
        {"updater installer argument", "/components/updater",
         {{"pubkey", k_pubkey}, {"windows", {{"installerArgs", {"/S", 2}}}}},
         "key \"components.updater.windows.installerArgs[1]\": expected a string, found number"},
        {"updater endpoint type", "/components/updater", {{"pubkey", k_pubkey}, {"endpoints", {1}}},
         "key \"components.updater.endpoints[0]\": expected a URL, found number"},
        {"updater endpoint text", "/components/updater", {{"pubkey", k_pubkey}, {"endpoints", {"feed.json"}}},
         "key \"components.updater.endpoints[0]\": expected a URL, found \"feed.json\""},
        {"updater plain http", "/components/updater", {{"pubkey", k_pubkey}, {"endpoints", {"http://feed.test/"}}},
         "key \"components.updater.endpoints\": The configured updater endpoint must use a secure protocol"},
        {"updater without key", "/components/updater", nlohmann::json::object(),
         "key \"components.updater.pubkey\": expected a string, found nothing"},
        {"updater not an object", "/components/updater", "on",
         "key \"components.updater\": expected an object, found string"},
        // The signature check would refuse these keys only after a whole download.
        {"updater key not base64", "/components/updater/pubkey", "K?",
         "key \"components.updater.pubkey\": expected a minisign public key (its key file in base64), found \"K?\": "
         "invalid base64 text"},
        {"updater key line alone, not the key file", "/components/updater/pubkey",
         "RWQBI0VniavN7wABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f", "could not be decoded"},
        {"updater key file without a key line", "/components/updater/pubkey",
         "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkK",
         "key \"components.updater.pubkey\": expected a minisign public key (its key file in base64), found "
         "\"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkK\": Invalid encoding in minisign data"},
        {"updater key of another algorithm", "/components/updater/pubkey",
         "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEVGQ0RBQjg5Njc0NTIzMDEKV0ZnQkkwVm5pYXZON3dBQkFnTUVCUVlIQ0Fr"
         "S0N3d05EZzhRRVJJVEZCVVdGeGdaR2hzY0hSNGYK",
         "This signature algorithm is not supported by this implementation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json document = minimal_document();
        // The JSON pointer replaces the value or creates it; "/app/windows/1" adds a second window
        // after the first.
        document[nlohmann::json::json_pointer(c.pointer)] = c.value;
        const fs::path path = write(document.dump());
        auto read = qm::gen::read_shell_document(path);
        ASSERT_FALSE(read.ok());
        // rfind at position 0 is a starts-with test: the message begins with the document's path
        // and a colon.
        EXPECT_EQ(read.error_message().rfind(path.string() + ": ", 0), 0u) << read.error_message();
        // The fragment can appear anywhere, so a case only pins the part of the message that names
        // its key and what was expected.
        EXPECT_NE(read.error_message().find(c.fragment), std::string::npos) << read.error_message();
    }
}

// Every key the updater reads is accepted, in either spelling. The plain http endpoint passes here
// because dangerous-insecure-transport-protocol is true; without it the "updater plain http" case
// fails.
TEST_F(GeneratorDocument, UpdaterSectionTakesEveryKeyTheUpdaterReads)
{
    nlohmann::json document = minimal_document();
    document["components"]["updater"] = nlohmann::json::parse(R"({
        "endpoints": ["http://feed.test/latest.json"], "pubkey": ")" + k_pubkey + R"(",
        "windows": {"installMode": "passive", "installerArgs": ["/S"]},
        "dangerous-insecure-transport-protocol": true, "dangerousAcceptInvalidCerts": false,
        "dangerous-accept-invalid-hostnames": false, "requireSignedVersion": true, "allow-downgrades": false})");
    // Other component sections are not checked and pass whatever they hold.
    document["components"]["desktop-web"] = {{"anything", 1}};
    auto read = qm::gen::read_shell_document(write(document.dump()));
    ASSERT_TRUE(read.ok()) << read.error_message();
    // The accepted updater section is kept exactly as written.
    EXPECT_EQ(read->config.components.at("updater"), document["components"]["updater"]);
}

TEST_F(GeneratorDocument, UnreadableRepeatedAndMalformedDocuments)
{
    auto missing = qm::gen::read_shell_document(m_dir / "absent.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error_message().find("absent.json: cannot be read"), std::string::npos);

    std::string text = minimal_document().dump();
    // Inserting after the opening brace makes "identifier" appear twice, and the reader reports
    // that instead of keeping one of the values.
    text.insert(1, "\"identifier\": \"x\", ");
    auto repeated = qm::gen::read_shell_document(write(text));
    ASSERT_FALSE(repeated.ok());
    EXPECT_NE(repeated.error_message().find("duplicate key \"identifier\""), std::string::npos);

    // Even malformed JSON gives a message that names the document.
    auto malformed = qm::gen::read_shell_document(write("{\"productName\": "));
    ASSERT_FALSE(malformed.ok());
    EXPECT_NE(malformed.error_message().find("shell.conf.json: "), std::string::npos);
}

TEST_F(GeneratorDocument, IconMustBeA1024SquarePng)
{
    const fs::path not_png = write("not a png");
    auto decoded = qm::gen::decode_icon_png(not_png);
    EXPECT_FALSE(decoded.ok());

    auto shipped = qm::gen::decode_icon_png(QM_SOURCE_DIR "/icons/qm-direct/icon.png");
    ASSERT_TRUE(shipped.ok()) << shipped.error_message();
    // 1024 × 1024 pixels at four bytes each give 4194304 bytes.
    EXPECT_EQ(shipped->size(), 4194304u);

    auto ico_sized = qm::gen::decode_icon_png(QM_SOURCE_DIR "/tests/context/fixtures/small.png");
    ASSERT_FALSE(ico_sized.ok());
    // A 16 by 16 image is refused with both sizes in the message.
    EXPECT_NE(ico_sized.error_message().find("expected a 1024 by 1024 image, found 16 by 16"), std::string::npos);
}

} // namespace

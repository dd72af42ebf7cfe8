// The build step that resolves config/ into access tables: documents it cannot use
// are build errors that name the document and what was expected.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "capabilities.h"

namespace {

namespace fs = std::filesystem;

// A copy of the shipped configuration documents in a folder of the test's own.
class ConfigCopy : public ::testing::Test {
protected:
    // Each fixture gets a randomly named root under the temp directory, so concurrent tests do not
    // share a folder. The config folder under it starts as a copy of the shipped documents.
    ConfigCopy()
    {
        std::random_device random;
        m_root = fs::temp_directory_path() / ("qm-access-" + std::to_string(random()));
        m_config = m_root / "config";
        reset();
    }
    // Removes the whole root, including anything a test wrote there.
    ~ConfigCopy() override { fs::remove_all(m_root); }

    // Wipes the config folder and copies manifests and capabilities from the source tree again, so
    // one edit never carries over into the next check.
    void reset()
    {
        fs::remove_all(m_config);
        fs::create_directories(m_config);
        fs::copy(fs::path(QM_SOURCE_DIR) / "config" / "manifests", m_config / "manifests");
        fs::copy(fs::path(QM_SOURCE_DIR) / "config" / "capabilities", m_config / "capabilities");
    }

    // Overwrites the file at the given path, or creates it, relative to the config folder. A new
    // name such as "manifests/zz-http.json" adds a document beside the shipped ones.
    void write(const std::string& relative, const std::string& text)
    {
        std::ofstream(m_config / relative, std::ios::binary | std::ios::trunc) << text;
    }
    // Loads the current folder and returns the loader's message, or the "(no error)" text on
    // success, so success can be checked with a plain string comparison.
    std::string error() const
    {
        auto tables = qm::gen::load_capability_tables(m_config);
        return tables.ok() ? std::string("(no error)") : tables.error_message();
    }

    fs::path m_root;
    fs::path m_config;
};

// A capability for window "main". The %s is a placeholder that capability_with replaces by text
// substitution, not a printf format.
const char* const MINIMAL_CAPABILITY = R"({
  "identifier": "main", "windows": ["main"],
  "permissions": [ %s ]
})";

// Fills in the permission entries. If extra is given, it is inserted before the "windows" key with
// a trailing comma. For example, extra "context": "remote" gives {"identifier": "main", "context":
// "remote", "windows": ….
std::string capability_with(const std::string& entries, const std::string& extra = "")
{
    std::string text = MINIMAL_CAPABILITY;
    text.replace(text.find("%s"), 2, entries);
    // Replacing zero characters inserts without removing anything.
    if (!extra.empty())
        text.replace(text.find("\"windows\""), 0, extra + ", ");
    return text;
}

// The shipped documents must load without error, and the generated source must define the table
// constructor in qm::generated.
TEST_F(ConfigCopy, ShippedDocumentsResolve)
{
    EXPECT_EQ(error(), "(no error)");
    auto source = qm::gen::generate_capability_tables_source(m_config);
    ASSERT_TRUE(source.ok());
    EXPECT_NE(source->find("qm::context::CapabilityTables qm::generated::build_capability_tables()"), std::string::npos);
}

TEST_F(ConfigCopy, UnusableDocumentsAreErrorsNamingThem)
{
    struct Row {
        const char* what;
        const char* file;
        std::string text;
        std::vector<std::string> expected; // substrings of the error
    };
    // Each row overwrites or adds one document. The resulting error must contain every expected
    // substring: the document's path under config/ and the reason.
    const Row rows[] = {
        {"manifest that is not JSON", "manifests/http.json", "{ \"component\": ",
         {"config/manifests/http.json: not valid JSON"}},
        {"manifest that is a list", "manifests/http.json", "[]",
         {"config/manifests/http.json: expected a JSON object"}},
        {"manifest field misspelt", "manifests/http.json", R"({"component": "http", "comands": ["fetch"]})",
         {"config/manifests/http.json", "unknown field \"comands\""}},
        {"command name with upper case", "manifests/http.json", R"({"component": "http", "commands": ["Fetch"]})",
         {"config/manifests/http.json", "command \"Fetch\""}},
        {"two manifests for one component", "manifests/zz-http.json", R"({"component": "http", "commands": []})",
         {"config/manifests/zz-http.json", "\"http\" has a manifest already"}},
        {"default set naming nothing", "manifests/updater.json",
         R"({"component": "updater", "commands": ["check"], "defaultSet": {"members": ["allow-chek"]}})",
         {"config/manifests/updater.json", "\"allow-chek\""}},
        {"set that names itself", "manifests/updater.json",
         R"({"component": "updater", "commands": [], "permissionSets": [{"identifier": "loop", "members": ["loop"]}]})",
         {"config/manifests/updater.json", "nest too deep"}},
        {"manifest scope the matcher cannot handle", "manifests/opener.json",
         R"({"component": "opener", "commands": ["open_url"], "permissions": [
              {"identifier": "allow-odd", "scope": {"allow": [{"url": "https://*:8080"}]}}]})",
         {"config/manifests/opener.json", "URL pattern \"https://*:8080\": ports are not supported"}},
        {"capability that is not JSON", "capabilities/main.json", "{ nope }",
         {"config/capabilities/main.json: not valid JSON"}},
        // The plain reader would keep the last of two equal keys without a word.
        {"manifest repeating a key", "manifests/http.json",
         R"({"component": "http", "commands": ["fetch"], "commands": []})",
         {"config/manifests/http.json", "duplicate key \"commands\""}},
        {"capability repeating a nested key", "capabilities/main.json",
         R"({"identifier": "main", "windows": ["main"], "permissions": [)"
         R"({"identifier": "http:allow-fetch", "allow": [{"url": "https://a.example/*", "url": "https://*"}]}]})",
         {"config/capabilities/main.json", "duplicate key \"url\" at permissions[0].allow[0]"}},
        {"unknown permission", "capabilities/main.json", capability_with("\"http:allow-teleport\""),
         {"config/capabilities/main.json", "no permission or set \"allow-teleport\""}},
        {"unknown manifest", "capabilities/main.json", capability_with("\"shell:default\""),
         {"config/capabilities/main.json", "no known manifest \"shell\""}},
        {"reference without a component", "capabilities/main.json", capability_with("\"default\""),
         {"config/capabilities/main.json", "must name its component"}},
        {"URL pattern with a port", "capabilities/main.json",
         capability_with(R"({"identifier": "http:allow-fetch", "allow": [{"url": "https://a.example:8443/*"}]})"),
         {"config/capabilities/main.json", "URL pattern \"https://a.example:8443/*\": ports are not supported"}},
        {"URL pattern with a named group", "capabilities/main.json",
         capability_with(R"({"identifier": "http:allow-fetch", "allow": [{"url": "https://a.example/:id"}]})"),
         {"config/capabilities/main.json", "URL pattern \"https://a.example/:id\""}},
        {"scope set that does not exist", "capabilities/main.json",
         capability_with(R"({"identifier": "http:allow-fetch", "allow": "nowhere"})"),
         {"config/capabilities/main.json", "no scope set \"nowhere\""}},
        {"window pattern that does not compile", "capabilities/main.json",
         R"({"identifier": "main", "windows": ["main["], "permissions": []})",
         {"config/capabilities/main.json", "windows pattern \"main[\": unclosed character class at byte 4"}},
        {"capability field misspelt", "capabilities/main.json",
         R"({"identifier": "main", "windows": ["main"], "permisions": []})",
         {"config/capabilities/main.json", "unknown field \"permisions\""}},
        {"capability for no window", "capabilities/main.json", R"({"identifier": "main", "permissions": []})",
         {"config/capabilities/main.json", "\"windows\" or \"webviews\""}},
        {"remote capability without pages", "capabilities/main.json",
         capability_with("\"core:default\"", R"("context": "remote")"),
         {"config/capabilities/main.json", "\"remoteUrls\""}},
        {"entry of the wrong kind", "capabilities/main.json", capability_with("42"),
         {"config/capabilities/main.json", "a permission entry is a text or an object"}},
    };
    // SCOPED_TRACE labels any failure with the row's description, since one test covers every row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        reset(); // each row starts from the shipped documents
        write(row.file, row.text);
        // Every expected part is checked against the same message. A row passes only if all of
        // them appear, and the full message is printed on a miss.
        const std::string message = error();
        for (const auto& part : row.expected)
            EXPECT_NE(message.find(part), std::string::npos) << message;
    }
}

// The message is compared whole here, not by substring, so its exact wording is part of the
// contract.
TEST_F(ConfigCopy, MissingFolderIsAnError)
{
    fs::remove_all(m_config / "capabilities");
    EXPECT_EQ(error(), "config/capabilities: expected a folder of JSON documents");
}

// Forms the shipped documents do not use: remote pages, web-view patterns, denies
// and a scope without commands, which holds for the whole component.
TEST_F(ConfigCopy, RemoteDenyAndComponentWideScopes)
{
    // One extra document exercises a remote context, a webview-only pattern, a deny permission, a
    // component-wide scope and an inline deny scope together.
    write("capabilities/zz-remote.json", R"({
      "identifier": "remote", "webviews": ["view-*"], "context": "remote",
      "remoteUrls": ["https://app.example/*"],
      "permissions": [
        "core:window:deny-close",
        "opener:allow-default-urls",
        {"identifier": "opener:allow-open-url", "deny": [{"url": "tel:*"}]}
      ]
    })");
    auto loaded = qm::gen::load_capability_tables(m_config);
    ASSERT_TRUE(loaded.ok()) << loaded.error_message();
    const auto& tables = loaded.value();

    // "core:window:deny-close" must produce a deny entry keyed "plugin:window|close". The entry
    // has to carry the remote URL as its context, no window patterns, and the single webview
    // pattern.
    ASSERT_TRUE(tables.denied.contains("plugin:window|close"));
    const auto& deny = tables.denied.at("plugin:window|close").at(0);
    EXPECT_EQ(deny.context.kind(), qm::context::GrantContextKind::Remote);
    EXPECT_EQ(deny.context.url()->text(), "https://app.example/*");
    EXPECT_TRUE(deny.windows.empty());
    ASSERT_EQ(deny.webviews.size(), 1u);
    EXPECT_EQ(deny.webviews[0].text(), "view-*");

    // "opener:allow-default-urls" names no commands, so its scope is stored per component, here
    // with four allow entries, rather than in a per-scope slot.
    ASSERT_TRUE(tables.component_scopes.contains("opener"));
    EXPECT_EQ(tables.component_scopes.at("opener").allow.size(), 4u);
    EXPECT_EQ(tables.scope_states.component_slot().size(), 0u);

    const auto& open_url = tables.allowed.at("plugin:opener|open_url");
    ASSERT_EQ(open_url.size(), 2u); // the local one of main.json, then the remote one
    // The numbers 12 depend on how many scopes the shipped documents and this file define
    // together, so a shipped document that adds or removes a scope changes them.
    EXPECT_EQ(open_url[1].scope_id, 12u);
    EXPECT_EQ(tables.scopes.at(12).deny, (std::vector<nlohmann::json>{{{"url", "tel:*"}}}));
    EXPECT_EQ(tables.scope_states.slot_count(), 12u);

    // Generates source into another namespace, then checks that the constructor name follows it
    // and that the deny and component-scope entries are emitted as code.
    const std::string source = qm::gen::capability_tables_source(tables, "qm::elsewhere");
    EXPECT_NE(source.find("qm::context::CapabilityTables qm::elsewhere::build_capability_tables()"), std::string::npos);
    EXPECT_NE(source.find(R"(grant(tables.denied, "plugin:window|close", remote("https://app.example/*"), label_patterns({}), label_patterns({"view-*"}), std::nullopt);)"),
              std::string::npos);
    EXPECT_NE(source.find(R"(tables.component_scopes.emplace("opener", )"), std::string::npos);
}

} // namespace

// The release script on real builds of the shell: a bundle is published only under the
// version its program was built as. A release named otherwise would look newer than
// the program it installs, and clients would install it again at every quit.

#include "release_world.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

const fs::path k_old_bundle = QM_OLD_BUNDLE;
const fs::path k_new_bundle = QM_NEW_BUNDLE;
const std::string k_old_version = QM_OLD_VERSION;
const std::string k_new_version = QM_NEW_VERSION;

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What the release script writes on standard error for `bundle` and `version`.
std::string release_errors(const fs::path& bundle, const std::string& version, const fs::path& out)
{
    const std::string command = quoted(std::string(QM_SOURCE_DIR) + "/scripts/make-release.sh") + " --bundle "
        + quoted(bundle.string()) + " --version " + quoted(version) + " --secret-key " + quoted(QM_RELEASE_KEY)
        + " --url-base https://releases.test/ --out " + quoted(out.string()) + " 2>&1 >/dev/null";
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    for (size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, n);
    if (pipe)
        pclose(pipe);
    return text;
}

std::string next_patch(const std::string& version)
{
    const size_t dot = version.rfind('.');
    return version.substr(0, dot + 1) + std::to_string(std::stoul(version.substr(dot + 1)) + 1);
}

TEST(ReleaseVersion, IsTheVersionTheBundleWasBuiltAs)
{
    TempDir temp;
    const fs::path out = temp.path() / "release";

    struct Case {
        const char* name;
        fs::path bundle;
        std::string version;
    };
    const Case refused[] = {
        {"the next build under the version after it", k_new_bundle, next_patch(k_new_version)},
        {"the running build published as the next", k_old_bundle, k_new_version},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(make_release(c.bundle, c.version, QM_RELEASE_KEY, "https://releases.test/", out));
        EXPECT_FALSE(fs::exists(out / "latest.json"));
        fs::remove_all(out);
        // One line naming both versions.
        const std::string errors = release_errors(c.bundle, c.version, out);
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_NE(errors.find("--version " + c.version + " is not the version the bundle was built as"),
            std::string::npos)
            << errors;
    }

    auto release = make_release(k_new_bundle, k_new_version, QM_RELEASE_KEY, "https://releases.test/", out);
    ASSERT_TRUE(release);
    EXPECT_EQ(nlohmann::json::parse(release->manifest)["version"], k_new_version);
}

} // namespace
} // namespace qm::test

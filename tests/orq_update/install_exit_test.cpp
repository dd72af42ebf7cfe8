// The exit step: a waiting update, downloaded and verified by a real cycle, replaces
// a bundle on disk; a bad archive is reported and leaves the old bundle; nothing
// waiting says nothing.

#include "update_fixture.h"

#include "../install/archive_maker.h"
#include "platform/updater/working_dirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qm::orq_update {
namespace {

using namespace testing;

const char* const EXECUTABLE = "Contents/MacOS/example";

void write_bundle(const std::filesystem::path& bundle, std::string_view content)
{
    std::filesystem::create_directories((bundle / EXECUTABLE).parent_path());
    std::ofstream(bundle / EXECUTABLE, std::ios::binary) << content;
}

std::string bundle_content(const std::filesystem::path& bundle)
{
    std::ifstream file(bundle / EXECUTABLE, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return file ? content.str() : "<missing>";
}

// The waiting update installs over `bundle` instead of the bundle around the test
// program (which is what the feed check found).
void install_over(const AppHandle& app, const std::filesystem::path& bundle)
{
    auto ready = try_ready_state(app);
    ASSERT_TRUE(ready);
    std::lock_guard guard(ready->lock);
    ASSERT_TRUE(ready->pending);
    ready->pending->offer.bundle_location = bundle;
}

TEST_F(UpdateService, InstallAtExit)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> archive;  // signed, so that the cycle stores it
        std::string output_prefix;
        std::string bundle_after;
    };
    const std::vector<Case> cases = {
        {"bundle archive", test::make_archive(test::bundle_entries("new build", "Quillmoor.app")),
         "orq-update: 1.5.0 installed\n", "new build"},
        {"not a gzip stream", to_bytes("plain bytes, no archive"), "orq-update: install failed: ", "old build"},
        {"damaged tar", test::gzip(to_bytes(std::string(700, 'x'))), "orq-update: install failed: ", "old build"},
    };
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend&) {
        app.manage(std::make_shared<Ready>());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            test::TempDir dir;
            const auto bundle = dir.path() / "Applications" / "Example.app";
            write_bundle(bundle, "old build");

            offer("1.5.0", c.archive);
            (void)captured_stderr([&] { ASSERT_TRUE(check_and_download(app).ok()); });
            install_over(app, bundle);

            std::string output = captured_stderr([&] { install_pending_update(app); });
            EXPECT_TRUE(output.starts_with(c.output_prefix)) << output;
            EXPECT_EQ(output.back(), '\n');
            EXPECT_EQ(bundle_content(bundle), c.bundle_after);
            EXPECT_FALSE(waiting_update(app));

            // Taken out: a second exit step has nothing to install.
            EXPECT_EQ(captured_stderr([&] { install_pending_update(app); }), "");
        }
    });
}

// A backup that an earlier install of the bundle left, while no app that can start stands
// at the bundle location: it may be the only copy of the app, so it stays, and the exit
// step says where, as a line of its own.
TEST_F(UpdateService, AKeptBackupIsSaidAtExit)
{
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend&) {
        app.manage(std::make_shared<Ready>());
        test::TempDir dir;
        const auto bundle = dir.path() / "Applications" / "Example.app";
        std::filesystem::create_directories(bundle / "Contents/MacOS"); // the executable is gone
        const auto backup = bundle.parent_path()
            / (platform::updater::working_dir_prefix(platform::updater::WorkingDir::Backup, bundle) + "AbC123");
        write_bundle(backup / "current_app", "only copy");

        offer("1.5.0", test::make_archive(test::bundle_entries("new build", "Quillmoor.app")));
        (void)captured_stderr([&] { ASSERT_TRUE(check_and_download(app).ok()); });
        install_over(app, bundle);

        EXPECT_EQ(captured_stderr([&] { install_pending_update(app); }),
            "orq-update: the previous app is kept at " + (backup / "current_app").string()
                + ": no app that can start is at " + bundle.string() + "\norq-update: 1.5.0 installed\n");
        EXPECT_EQ(bundle_content(backup / "current_app"), "only copy");
    });
}

TEST_F(UpdateService, NothingWaitingAtExit)
{
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend&) {
        // Before start-up registered Ready, and after, with nothing stored.
        EXPECT_EQ(captured_stderr([&] { install_pending_update(app); }), "");
        app.manage(std::make_shared<Ready>());
        EXPECT_EQ(captured_stderr([&] { install_pending_update(app); }), "");
    });
}

} // namespace
} // namespace qm::orq_update

// Where a window's web view keeps site data: the store the application picks for a
// window (what the backend receives), and the making of a store's folders.

#include "sim_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace qm::platform {

// Stores as test failures name them.
void PrintTo(const WebDataFolders& folders, std::ostream* out)
{
    *out << "on disk in " << folders.data << " and " << folders.cache;
}
void PrintTo(const IncognitoWebData&, std::ostream* out) { *out << "the incognito store"; }
void PrintTo(const AppWebDataInMemory&, std::ostream* out) { *out << "the application's store in memory"; }

namespace {

namespace fs = std::filesystem;
using testing::make_context;
using testing::SimApp;

constexpr const char* IDENTIFIER = "com.example.quillmoor-test";  // make_context's

class WindowWebData : public ::testing::Test {
protected:
    // The store the backend is asked for when the application, named by `identifier`,
    // builds a window from these settings.
    std::optional<WebDataStore> store_for(const context::WindowSettings& settings,
                                          std::string identifier = IDENTIFIER)
    {
        SimApp fixture;
        sim::SimBackend* sim = fixture.sim;
        auto context = make_context();
        context.config.identifier = std::move(identifier);
        auto app = fixture.build(std::move(context));
        EXPECT_TRUE(app.ok());
        auto builder = WindowBuilder::from_settings(app->handle(), settings);
        EXPECT_TRUE(builder.ok());
        EXPECT_TRUE(builder->build().ok());
        sim::SimWindow* window = sim->window(settings.label);
        return window ? std::optional(window->spec.web_data) : std::nullopt;
    }

    testing::PrivateUserFolders folders;
    const test::TempDir& temp = folders.temp;
};

TEST_F(WindowWebData, TheApplicationPicksTheStoreFromTheSettings)
{
    struct Case {
        const char* name;
        bool incognito;
        std::optional<std::string> data_directory;
        std::string identifier;
        WebDataStore expected;
    };
    fs::path own = temp.path() / "own";
    const Case cases[] = {
        { "the application's store, named by the bundle identifier", false, std::nullopt, IDENTIFIER,
          WebDataFolders { temp.path() / "data" / IDENTIFIER / "WebKit", temp.path() / "cache" / IDENTIFIER / "WebKit" } },
        { "incognito keeps it in the incognito store", true, std::nullopt, IDENTIFIER, IncognitoWebData {} },
        { "the window's own folder holds its caches too", false, own.string(), IDENTIFIER,
          WebDataFolders { own, own / "cache" } },
        { "a relative folder counts from the working folder", false, "relative/store", IDENTIFIER,
          WebDataFolders { fs::current_path() / "relative/store", fs::current_path() / "relative/store/cache" } },
        { "incognito wins over a folder", true, own.string(), IDENTIFIER, IncognitoWebData {} },
        // Without folders for it the application's store is in memory, and still not
        // the one the incognito windows share.
        { "the application's store without folders", false, std::nullopt, "", AppWebDataInMemory {} },
        { "incognito without folders", true, std::nullopt, "", IncognitoWebData {} },
    };
    for (auto& each : cases) {
        SCOPED_TRACE(each.name);
        context::WindowSettings settings;
        settings.label = "main";
        settings.incognito = each.incognito;
        settings.data_directory = each.data_directory;
        EXPECT_EQ(store_for(settings, each.identifier), each.expected);
    }
    // Picking a store makes nothing: the backend makes the folders of the stores it opens.
    EXPECT_FALSE(fs::exists(temp.path() / "data"));
    EXPECT_FALSE(fs::exists(own));
}

TEST_F(WindowWebData, FoldersAreMadeForTheUserAlone)
{
    WebDataFolders folders { temp.path() / "a" / "data", temp.path() / "b" / "cache" };
    ASSERT_TRUE(create_web_data_folders(folders).ok());
    for (auto& folder : { folders.data, folders.cache })
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;

    // A folder that exists keeps its mode.
    fs::permissions(folders.data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_TRUE(create_web_data_folders(folders).ok());
    EXPECT_EQ(fs::status(folders.data).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(WindowWebData, AFolderThatCannotBeMadeIsNamed)
{
    fs::path blocked = temp.path() / "blocked";
    std::ofstream(blocked) << "a file, not a folder";
    struct Case {
        const char* name;
        WebDataFolders folders;
        fs::path named;
    };
    const Case cases[] = {
        { "data", { blocked / "data", temp.path() / "cache" }, blocked / "data" },
        { "cache", { temp.path() / "data", blocked / "cache" }, blocked / "cache" },
    };
    for (auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto made = create_web_data_folders(each.folders);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error_message().rfind("web view data: cannot create \"" + each.named.string() + "\": ", 0), 0u)
            << made.error_message();
    }
}

} // namespace
} // namespace qm::platform

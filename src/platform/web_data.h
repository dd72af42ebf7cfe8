#pragma once
// Where a window's web view keeps what sites store on disk: cookies, local storage,
// IndexedDB, service workers and the caches. A window keeps it in the application's
// one store, in folders of its own (`dataDirectory`), or nowhere (`incognito`).

#include "base/result.h"

#include <filesystem>
#include <string_view>
#include <variant>

namespace qm::platform {

struct WebDataFolders {
    std::filesystem::path data;   // cookies, local storage, IndexedDB, service workers
    std::filesystem::path cache;  // the HTTP cache and the pages' cache storage
    bool operator==(const WebDataFolders&) const = default;
};

// The store of the incognito windows: one store in memory that they share, as the
// windows of one private browsing session do, and that no other kind of window
// uses, so that nothing a signed-in window keeps shows in an incognito one.
struct IncognitoWebData {
    bool operator==(const IncognitoWebData&) const = default;
};

// The application's store when the user has no folders to keep it in (no home
// folder, no bundle identifier): in memory, in place of the store on disk.
struct AppWebDataInMemory {
    bool operator==(const AppWebDataInMemory&) const = default;
};

// The store a window's web view is given. Windows given equal stores share one. A
// store on disk whose folders cannot be made is kept in memory in their place, still
// shared by the windows given those folders, and by no other window.
using WebDataStore = std::variant<WebDataFolders, IncognitoWebData, AppWebDataInMemory>;

// The application's store: this subfolder of its data folder and of its caches
// folder, so that the shell's own files there stay apart from the engine's.
inline constexpr std::string_view WEB_DATA_SUBFOLDER = "WebKit";
// A window's own data folder keeps its caches in this subfolder.
inline constexpr std::string_view OWN_CACHE_SUBFOLDER = "cache";

// The application's store under its data and caches folders.
WebDataFolders app_web_data_folders(const std::filesystem::path& app_data, const std::filesystem::path& app_cache);
// A window's own data folder; a relative path counts from the working folder.
WebDataFolders own_web_data_folders(const std::filesystem::path& folder);

// Creates both folders with their missing parents; a folder made here is the
// user's alone. The error names the folder that could not be made.
Result<void> create_web_data_folders(const WebDataFolders& folders);

// Says on standard error why a store could not be had on disk, and that the web
// view keeps site data in memory instead until the shell quits.
void report_web_data_in_memory(const Error& error);

} // namespace qm::platform

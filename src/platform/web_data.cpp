/*
 * Works out where a window's web data lives, creates those folders, and reports on stderr when
 * data must stay in memory instead.
 */
#include "platform/web_data.h"

#include <cstdio>
#include <system_error>

namespace qm::platform {

namespace {

Result<void> create_folder(const std::filesystem::path& folder)
{
    std::error_code error;
    // Permissions are narrowed to the owner only when this call made the folder; a folder that
    // already existed keeps its own.
    bool created = std::filesystem::create_directories(folder, error);
    if (error)
        return Error("web view data: cannot create \"" + folder.string() + "\": " + error.message());
    // Cookies and sign-in state live here: a folder made now is not for other users.
    if (created)
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    return {};
}

} // namespace

WebDataFolders app_web_data_folders(const std::filesystem::path& app_data, const std::filesystem::path& app_cache)
{
    return { app_data / WEB_DATA_SUBFOLDER, app_cache / WEB_DATA_SUBFOLDER };
}

WebDataFolders own_web_data_folders(const std::filesystem::path& folder)
{
    std::error_code error;
    auto absolute = std::filesystem::absolute(folder, error);
    // If the absolute path cannot be formed, the path is kept as given.
    if (error)
        absolute = folder;
    return { absolute, absolute / OWN_CACHE_SUBFOLDER };
}

Result<void> create_web_data_folders(const WebDataFolders& folders)
{
    // The cache folder is attempted only after the data folder succeeds.
    if (auto made = create_folder(folders.data); !made)
        return made;
    return create_folder(folders.cache);
}

void report_web_data_in_memory(const Error& error)
{
    std::fprintf(stderr, "%s; cookies and site data are kept in memory only until the shell quits\n",
                 error.message().c_str());
    std::fflush(stderr);
}

} // namespace qm::platform

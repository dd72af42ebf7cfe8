// The web contexts behind the windows, one per data store. Every web view given the
// same store runs on the same context, so the main window and the windows its pages
// open share cookies, local storage, IndexedDB, service workers and caches. A
// context's store is fixed when it is made: a store on disk (cookies in an SQLite
// file beside the rest, so that they outlive the process), or one in memory that
// writes nothing. Each store kept in memory has a context of its own: the incognito
// windows never see what a store that fell back to memory holds.

#include "platform/gtk/gtk_internal.h"

namespace qm::platform::gtk {

namespace {

constexpr const char* COOKIE_FILE = "cookies.sqlite";

GRef<WebKitWebContext> make_context_on_disk(const WebDataFolders& folders)
{
    auto manager = adopt_ref(webkit_website_data_manager_new("base-data-directory", folders.data.c_str(),
                                                              "base-cache-directory", folders.cache.c_str(), nullptr));
    // Without a file of their own the engine keeps cookies in memory, whatever the
    // rest of the store does; session cookies stay in memory either way.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                 (folders.data / COOKIE_FILE).c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return adopt_ref(webkit_web_context_new_with_website_data_manager(manager.get()));
}

// Every call makes a new store in memory, shared with no other context.
GRef<WebKitWebContext> make_context_in_memory()
{
    return adopt_ref(webkit_web_context_new_ephemeral());
}

GRef<WebKitWebContext> make_context(const WebDataStore& store)
{
    const auto* folders = std::get_if<WebDataFolders>(&store);
    if (!folders)
        return make_context_in_memory();
    if (auto made = create_web_data_folders(*folders); !made) {
        report_web_data_in_memory(made.error());
        return make_context_in_memory();
    }
    return make_context_on_disk(*folders);
}

} // namespace

WebKitWebContext* GtkBackend::web_context_for(const WebDataStore& store)
{
    // Remembered under the store asked for: a store that fell back to memory is said
    // once, and the windows given it go on sharing it.
    for (auto& [known, context] : m_web_contexts)
        if (known == store)
            return context.get();

    auto context = make_context(store);
    register_schemes(context.get());
    notify_web_context_created(context.get());
    m_web_contexts.emplace_back(store, std::move(context));
    return m_web_contexts.back().second.get();
}

} // namespace qm::platform::gtk

/*
 * Gives tests two independently built copies of the shipped access tables and a fixed set of
 * expected command keys to compare them with. One copy comes from running the loader on the source
 * tree's config folder. The other comes from the constructor that the build step generated. Each
 * copy is a function-local static, so it is built on first use, shared by reference, and never
 * rebuilt. The expected keys are assembled again on every call, and nothing in them is read from
 * either table.
 */
#pragma once
// The shipped access tables, for tests: once as the build step resolves them from
// config/, once as the generated constructor rebuilds them at start-up.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capabilities.h"
#include "context/capability_tables.h"

namespace qm::test_generated {
context::CapabilityTables build_capability_tables();
}

namespace qm::test {

// If the source tree's config fails to load, the process prints the loader's message and aborts,
// because no test using these tables could run without them. QM_SOURCE_DIR must expand to a string
// literal for the path to be joined at compile time.
inline const context::CapabilityTables& loaded_tables()
{
    static const context::CapabilityTables tables = [] {
        auto loaded = gen::load_capability_tables(QM_SOURCE_DIR "/config");
        if (!loaded.ok()) {
            std::fprintf(stderr, "%s\n", loaded.error_message().c_str());
            std::abort();
        }
        return std::move(loaded).value();
    }();
    return tables;
}

inline const context::CapabilityTables& generated_tables()
{
    static const context::CapabilityTables tables = test_generated::build_capability_tables();
    return tables;
}

// The 99 commands the shell is meant to grant, as "plugin:<component>|<command>",
// written from the list it is built to rather than read from the tables.
inline std::set<std::string> granted_command_keys()
{
    // Component names are written without any "core:" prefix. For example, {"http", {"fetch"}}
    // yields the key "plugin:http|fetch".
    const std::map<std::string, std::vector<std::string>> granted = {
        {"app", {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
                 "supports_multiple_windows", "version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"}},
        {"opener", {"open_url"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                  "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                  "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                    "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier",
                    "start_dragging", "theme", "title"}},
    };
    // A sorted set is rebuilt on every call, so it compares directly with key sets taken from
    // either copy of the tables.
    std::set<std::string> keys;
    for (const auto& [component, commands] : granted)
        for (const auto& command : commands)
            keys.insert("plugin:" + component + "|" + command);
    return keys;
}

} // namespace qm::test

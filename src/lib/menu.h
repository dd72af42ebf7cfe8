#pragma once
// The application menu: the standard application, Edit and Window menus, and a
// View menu whose Home and Reload items act on the window "main".

#include "lib/hosts.h"
#include "platform/app.h"
#include "platform/menu.h"

#include <string_view>

namespace qm::shell {

inline constexpr std::string_view HOME_ITEM_ID = "home";
inline constexpr std::string_view RELOAD_ITEM_ID = "reload";
inline constexpr std::string_view HOME_ACCELERATOR = "CmdOrCtrl+Shift+H";
inline constexpr std::string_view RELOAD_ACCELERATOR = "CmdOrCtrl+R";
inline constexpr std::string_view RELOAD_SCRIPT = "window.location.reload()";

// The menu for a product name; Home and Reload only with a base URL, since both
// act on the web application's pages.
platform::Menu build_app_menu(std::string_view product_name, const BaseUrl& base);

// Builds the menu and makes it the application's menu; with a base URL, also
// registers on_menu_event.
Result<void> install_app_menu(const platform::AppHandle& app, const BaseUrl& base);

void register_menu_event_hook(const platform::AppHandle& app, base::Url base);

// "home" shows the base URL in "main", "reload" reloads its page; every other id, and
// every id while "main" does not exist, does nothing.
void on_menu_event(const platform::AppHandle& app, const base::Url& base, const platform::MenuEvent& event);

} // namespace qm::shell

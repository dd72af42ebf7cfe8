#pragma once
// The main window's link policy: what it may load, and what becomes of the windows
// its pages open. The application's own pages stay in the main window, sign-in
// providers open in a small popup inside the application, and mail links and
// outside https pages go to the system browser or mail client.

#include "lib/app_ref.h"
#include "lib/hosts.h"
#include "platform/app.h"
#include "platform/window.h"

#include <string_view>

namespace qm::shell {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// Navigation hook of "main". Refused https and mailto URLs go to the system opener;
// a refused URL of any other scheme goes nowhere.
bool on_main_navigation(const platform::AppHandle& app, const BaseUrl& base, const base::Url& url);

// New-window hook of "main", installed only with a base URL. In this order: an exact
// "about:blank" or an https sign-in host becomes a sign-in popup; an in-app https
// page becomes a navigation of "main"; an https or mailto URL goes to the system
// opener; anything else is denied.
platform::NewWindowResponse on_main_new_window(const platform::AppHandle& app, const BaseUrl& base,
                                               const base::Url& url, platform::NewWindowFeatures features);

// The hooks with their captured values, ready for a window builder.
platform::NavigationHook main_navigation_hook(const platform::AppHandle& app, BaseUrl base);
platform::NewWindowHook main_new_window_hook(const platform::AppHandle& app, BaseUrl base);

// Makes USER_AGENT the builder's user agent, replacing any set before.
platform::WindowBuilder& apply_user_agent(platform::WindowBuilder& builder);

// Loads the URL in the window's web view (posted to the main thread). Callers drop
// the error: it means only that the event loop is gone.
Result<void> navigate_webview(const platform::Window& window, const base::Url& url);

// Drops the backend objects of a window request that no window will take.
void release_window_features(platform::NewWindowFeatures& features);

} // namespace qm::shell

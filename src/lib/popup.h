#pragma once
// Sign-in popups: the small windows "signin-{n}" in which an identity provider's
// pages run with the main window as their opener, and the way they hand the signed-in
// application back to the main window.

#include "lib/app_ref.h"
#include "lib/hosts.h"
#include "platform/app.h"
#include "platform/window.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::shell {

inline constexpr std::string_view POPUP_LABEL_PREFIX = "signin-";
inline constexpr std::string_view POPUP_TITLE = "Sign in";
inline constexpr double POPUP_WIDTH = 520;
inline constexpr double POPUP_HEIGHT = 680;
inline constexpr std::string_view BLANK_PAGE = "about:blank";

// Numbers the popups of one run from 0; a label is never used twice, even when a
// build fails after taking its number.
inline std::atomic<uint64_t> POPUP_COUNTER{0};

// Builds a popup for a page's window request: label "signin-{n}", "about:blank",
// "Sign in", 520 by 680 whatever size the page asked (its position stands), the
// opener's web configuration, the close script, the popup hooks, USER_AGENT.
Result<platform::Window> build_signin_popup(const platform::AppHandle& app, const BaseUrl& base,
                                            platform::NewWindowFeatures features);

// The popup's navigation hook. The close host (any scheme) and https pages on the
// base host are never loaded: they post close_popup_and_hand_back, with the page as
// target for the base host. Otherwise only "about:blank", and over https the sign-in
// hosts, backend project hosts and the providers' extra hosts, load.
bool on_popup_navigation(const platform::AppHandle& app, const std::string& label, const BaseUrl& base,
                         const base::Url& url);

// Runs on the main thread: closes the popup when it still exists, then loads the
// target, when there is one, in "main" when that exists.
void close_popup_and_hand_back(const platform::AppHandle& app, const std::string& label,
                               const std::optional<base::Url>& target);

// A popup's page may open no further window and hand nothing to the system.
platform::NewWindowResponse on_popup_new_window(const base::Url& url, platform::NewWindowFeatures features);

// No camera or microphone for any page in a popup.
platform::MediaAnswer on_popup_media_permission(platform::Window& window, platform::MediaKind kind);

platform::NavigationHook popup_navigation_hook(const platform::AppHandle& app, std::string label, BaseUrl base);

} // namespace qm::shell

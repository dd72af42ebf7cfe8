#pragma once
// One window's settings as a window description gives them: the shell's main
// window in the configuration document, or a window a page asks the platform to
// create. Every key left out of a description takes the default written here.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/url.h"

namespace qm::context {

// Title of a window whose description names none.
inline constexpr std::string_view DEFAULT_WINDOW_TITLE = "Application";
// What a window loads when its description names nothing.
inline constexpr std::string_view DEFAULT_ASSET_PATH = "index.html";

struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 255;

    bool operator==(const Color&) const = default;
};

// A path among the embedded assets, as written ("index.html").
struct AssetPath {
    std::string path;

    bool operator==(const AssetPath&) const = default;
};

// Text that parses as an absolute URL is external; any other text is an asset path.
using WindowUrl = std::variant<AssetPath, base::Url>;

struct LogicalPoint {
    double x = 0;
    double y = 0;

    bool operator==(const LogicalPoint&) const = default;
};

struct OverflowMargin {
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const OverflowMargin&) const = default;
};

// Either "keep inside the work area" as a flag, or the margin to keep from its edges.
using PreventOverflow = std::variant<bool, OverflowMargin>;

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class ScrollBarStyle { Default, FluentOverlay };
enum class EffectState { FollowsWindowActiveState, Active, Inactive };

// One value of a choice: its text in a window description and its enumerator's name.
template <typename Enum>
struct Choice {
    std::string_view text;
    Enum value;
    std::string_view name;
};

inline constexpr Choice<Theme> THEME_CHOICES[] = {
    {"light", Theme::Light, "Light"},
    {"dark", Theme::Dark, "Dark"},
};
// Matched without regard to letter case; any other text means Visible.
inline constexpr Choice<TitleBarStyle> TITLE_BAR_STYLE_CHOICES[] = {
    {"visible", TitleBarStyle::Visible, "Visible"},
    {"transparent", TitleBarStyle::Transparent, "Transparent"},
    {"overlay", TitleBarStyle::Overlay, "Overlay"},
};
inline constexpr Choice<BackgroundThrottling> BACKGROUND_THROTTLING_CHOICES[] = {
    {"disabled", BackgroundThrottling::Disabled, "Disabled"},
    {"suspend", BackgroundThrottling::Suspend, "Suspend"},
    {"throttle", BackgroundThrottling::Throttle, "Throttle"},
};
inline constexpr Choice<ScrollBarStyle> SCROLL_BAR_STYLE_CHOICES[] = {
    {"default", ScrollBarStyle::Default, "Default"},
    {"fluentOverlay", ScrollBarStyle::FluentOverlay, "FluentOverlay"},
};
inline constexpr Choice<EffectState> EFFECT_STATE_CHOICES[] = {
    {"followsWindowActiveState", EffectState::FollowsWindowActiveState, "FollowsWindowActiveState"},
    {"active", EffectState::Active, "Active"},
    {"inactive", EffectState::Inactive, "Inactive"},
};

template <typename Enum>
constexpr std::span<const Choice<Enum>> choices_of();
template <>
constexpr std::span<const Choice<Theme>> choices_of<Theme>() { return THEME_CHOICES; }
template <>
constexpr std::span<const Choice<TitleBarStyle>> choices_of<TitleBarStyle>() { return TITLE_BAR_STYLE_CHOICES; }
template <>
constexpr std::span<const Choice<BackgroundThrottling>> choices_of<BackgroundThrottling>()
{
    return BACKGROUND_THROTTLING_CHOICES;
}
template <>
constexpr std::span<const Choice<ScrollBarStyle>> choices_of<ScrollBarStyle>() { return SCROLL_BAR_STYLE_CHOICES; }
template <>
constexpr std::span<const Choice<EffectState>> choices_of<EffectState>() { return EFFECT_STATE_CHOICES; }

struct WindowEffects {
    std::vector<std::string> effects;
    std::optional<EffectState> state;
    std::optional<double> radius;
    std::optional<Color> color;

    bool operator==(const WindowEffects&) const = default;
};

struct WindowSettings {
    std::string label = "main";
    bool create = true;
    WindowUrl url = AssetPath{std::string(DEFAULT_ASSET_PATH)};
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;
    bool center = false;
    std::optional<double> x;
    std::optional<double> y;
    double width = 800.0;
    double height = 600.0;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<PreventOverflow> prevent_overflow;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title = std::string(DEFAULT_WINDOW_TITLE);
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    std::optional<std::string> window_classname;
    bool no_redirection_bitmap = false;
    std::optional<Theme> theme;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    std::optional<LogicalPoint> traffic_light_position;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    bool shadow = true;
    std::optional<WindowEffects> window_effects;
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<base::Url> proxy_url;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    std::optional<Color> background_color;
    std::optional<BackgroundThrottling> background_throttling;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool disable_input_accessory_view = false;
    std::optional<std::string> data_directory;
    std::optional<std::array<uint8_t, 16>> data_store_identifier;
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
    bool limit_navigations_to_app_bound_domains = false;
    std::optional<std::string> activity_name;
    std::optional<std::string> created_by_activity_name;
    std::optional<std::string> requested_by_scene_identifier;
    bool general_autofill_enabled = true;

    bool operator==(const WindowSettings&) const = default;

    // The external URL the window loads, or nullptr for an asset path.
    const base::Url* external_url() const { return std::get_if<base::Url>(&url); }
};

// Every key of a window description, in record order, with the member it fills.
// X(member, "key"). Keys of more than one word are also accepted hyphenated
// ("min-width"), except "windowClassname".
#define QM_WINDOW_SETTINGS_FIELDS(X)                                          \
    X(label, "label")                                                         \
    X(create, "create")                                                       \
    X(url, "url")                                                             \
    X(user_agent, "userAgent")                                                \
    X(drag_drop_enabled, "dragDropEnabled")                                   \
    X(center, "center")                                                       \
    X(x, "x")                                                                 \
    X(y, "y")                                                                 \
    X(width, "width")                                                         \
    X(height, "height")                                                       \
    X(min_width, "minWidth")                                                  \
    X(min_height, "minHeight")                                                \
    X(max_width, "maxWidth")                                                  \
    X(max_height, "maxHeight")                                                \
    X(prevent_overflow, "preventOverflow")                                    \
    X(resizable, "resizable")                                                 \
    X(maximizable, "maximizable")                                             \
    X(minimizable, "minimizable")                                             \
    X(closable, "closable")                                                   \
    X(title, "title")                                                         \
    X(fullscreen, "fullscreen")                                               \
    X(focus, "focus")                                                         \
    X(focusable, "focusable")                                                 \
    X(transparent, "transparent")                                             \
    X(maximized, "maximized")                                                 \
    X(visible, "visible")                                                     \
    X(decorations, "decorations")                                             \
    X(always_on_bottom, "alwaysOnBottom")                                     \
    X(always_on_top, "alwaysOnTop")                                           \
    X(visible_on_all_workspaces, "visibleOnAllWorkspaces")                    \
    X(content_protected, "contentProtected")                                  \
    X(skip_taskbar, "skipTaskbar")                                            \
    X(window_classname, "windowClassname")                                    \
    X(no_redirection_bitmap, "noRedirectionBitmap")                           \
    X(theme, "theme")                                                         \
    X(title_bar_style, "titleBarStyle")                                       \
    X(traffic_light_position, "trafficLightPosition")                         \
    X(hidden_title, "hiddenTitle")                                            \
    X(accept_first_mouse, "acceptFirstMouse")                                 \
    X(tabbing_identifier, "tabbingIdentifier")                                \
    X(additional_browser_args, "additionalBrowserArgs")                       \
    X(shadow, "shadow")                                                       \
    X(window_effects, "windowEffects")                                        \
    X(incognito, "incognito")                                                 \
    X(parent, "parent")                                                       \
    X(proxy_url, "proxyUrl")                                                  \
    X(zoom_hotkeys_enabled, "zoomHotkeysEnabled")                             \
    X(browser_extensions_enabled, "browserExtensionsEnabled")                 \
    X(use_https_scheme, "useHttpsScheme")                                     \
    X(devtools, "devtools")                                                   \
    X(background_color, "backgroundColor")                                    \
    X(background_throttling, "backgroundThrottling")                          \
    X(javascript_disabled, "javascriptDisabled")                              \
    X(allow_link_preview, "allowLinkPreview")                                 \
    X(disable_input_accessory_view, "disableInputAccessoryView")              \
    X(data_directory, "dataDirectory")                                        \
    X(data_store_identifier, "dataStoreIdentifier")                           \
    X(scroll_bar_style, "scrollBarStyle")                                     \
    X(limit_navigations_to_app_bound_domains, "limitNavigationsToAppBoundDomains") \
    X(activity_name, "activityName")                                          \
    X(created_by_activity_name, "createdByActivityName")                      \
    X(requested_by_scene_identifier, "requestedBySceneIdentifier")            \
    X(general_autofill_enabled, "generalAutofillEnabled")

// The keys above, in record order.
const std::vector<std::string_view>& window_settings_keys();

// The hyphenated alias of a key ("dragDropEnabled" -> "drag-drop-enabled"), or
// nothing for a one-word key and for "windowClassname".
std::optional<std::string> hyphenated_alias(std::string_view key);

// Reads one window description. Left-out keys take their defaults, unknown keys
// are ignored, and a key given twice (also once plain and once hyphenated) is an
// error naming it. Errors name the key and what was expected.
Result<WindowSettings> parse_window_settings(const nlohmann::json& description);

// "#rgb", "#rgba", "#rrggbb", "#rrggbbaa", [r, g, b(, a)] or
// {"red", "green", "blue"(, "alpha")}.
Result<Color> parse_color(const nlohmann::json& value);

// Parses JSON text like nlohmann::json::parse, but refuses an object that
// repeats a key (the library would keep the last one silently). The error
// names the key and where it is ("duplicate key \"width\" at app.windows[0]").
Result<nlohmann::json> parse_json_rejecting_duplicates(std::string_view text);

} // namespace qm::context

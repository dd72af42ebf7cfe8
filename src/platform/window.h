#pragma once
// Windows with their web view: the handle the shell keeps, and the builder that makes one.

#include "base/result.h"
#include "base/url.h"
#include "platform/types.h"
#include "platform/web_data.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::context {
struct WindowSettings;
}

namespace qm::platform {

class AppHandle;
class Window;
namespace detail {
struct AppCore;
struct WindowEntry;
}

// A path among the embedded assets (served by the local page scheme), e.g. "index.html".
struct AssetPath {
    std::string path;
    bool operator==(const AssetPath&) const = default;
};
using WindowUrl = std::variant<base::Url, AssetPath>;

// What a new-window hook answers: deny the request, or hand the page a window that
// was built for it (with the request's features).
class NewWindowResponse {
public:
    static NewWindowResponse deny() { return NewWindowResponse{}; }
    static NewWindowResponse create(Window window);

    bool is_create() const { return m_window != nullptr; }
    const std::shared_ptr<Window>& window() const { return m_window; }

private:
    std::shared_ptr<Window> m_window;
};

using NavigationHook = std::function<bool(const base::Url&)>;
using NewWindowHook = std::function<NewWindowResponse(const base::Url&, NewWindowFeatures)>;
using MediaPermissionHook = std::function<MediaAnswer(Window&, MediaKind)>;

enum class WindowTheme { Light, Dark };

// Everything a backend needs to create one window and its web view.
struct WindowSpec {
    std::string label;
    WindowUrl url = AssetPath{"index.html"};
    std::optional<std::string> title;  // nullopt: the platform's placeholder title
    LogicalSize inner_size{800, 600};
    // A side given no bound is 0 in the minimum and the largest double in the maximum.
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalSize> max_inner_size;
    std::optional<LogicalPosition> position;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool focus = true;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool transparent = false;
    bool drag_drop_enabled = true;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    std::optional<bool> devtools;
    std::optional<Color> background_color;
    bool focusable = true;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool shadow = true;
    bool javascript_disabled = false;
    std::optional<WindowTheme> theme;           // nullopt: follow the desktop
    std::optional<std::string> window_classname;
    std::optional<base::Url> proxy_url;
    std::optional<std::string> data_directory;  // the web view's own data folder
    // Where the web view keeps site data: set by the application when it creates the
    // window, from `incognito`, `data_directory` and the application's own store. A
    // window made for a page's request shares its opener's store whatever this says.
    WebDataStore web_data = IncognitoWebData{};
    std::optional<std::string> parent;          // label of the parent window
    std::optional<std::string> user_agent;
    std::vector<std::string> main_frame_scripts;  // run at document start, top frame only
    NewWindowFeatures features;                   // set when built for a page's request
    NavigationHook on_navigation;
    NewWindowHook on_new_window;
    MediaPermissionHook on_media_permission;
};

// A handle to a live (or since closed) window. Copyable; operations on a closed
// window fail with an error. Every operation runs on the main thread, except
// navigate(), which posts to the main thread and may be called from anywhere.
class Window {
public:
    const std::string& label() const;
    AppHandle app() const;

    // Loads the URL in the window's web view; posted to the main thread. An error
    // means only that the event loop is gone.
    Result<void> navigate(const base::Url& url) const;
    // Evaluates a script in the web view's top frame; the script's result is not awaited.
    Result<void> eval(std::string_view script) const;
    // The web view's current top-level URL.
    Result<base::Url> url() const;
    Result<std::string> title() const;
    Result<void> close() const;

    // Geometry and mode, in physical pixels.
    Result<PhysicalSize> inner_size() const;
    Result<PhysicalPosition> outer_position() const;
    Result<double> scale_factor() const;
    Result<bool> is_maximized() const;
    Result<bool> is_minimized() const;
    Result<bool> is_visible() const;
    Result<bool> is_decorated() const;
    Result<bool> is_resizable() const;
    Result<bool> is_fullscreen() const;
    Result<void> set_decorations(bool decorated) const;
    Result<void> set_outer_position(PhysicalPosition position) const;
    Result<void> set_inner_size(PhysicalSize size) const;
    Result<void> maximize() const;
    Result<void> set_fullscreen(bool fullscreen) const;
    Result<void> show() const;
    Result<void> set_focus() const;
    Result<std::vector<Monitor>> available_monitors() const;

    explicit Window(std::shared_ptr<detail::WindowEntry> entry);
    const std::shared_ptr<detail::WindowEntry>& entry() const { return m_entry; }

private:
    std::shared_ptr<detail::WindowEntry> m_entry;
};

// Builds a window and its web view. Each setter replaces what the builder held.
class WindowBuilder {
public:
    WindowBuilder(AppHandle app, std::string label, WindowUrl url);
    // Every field of the window settings mapped onto the window and its web view.
    static Result<WindowBuilder> from_settings(AppHandle app, const context::WindowSettings& settings);

    WindowBuilder& title(std::string title);
    WindowBuilder& inner_size(double width, double height);
    WindowBuilder& min_inner_size(double width, double height);
    WindowBuilder& position(double x, double y);
    WindowBuilder& user_agent(std::string user_agent);
    WindowBuilder& initialization_script_main_frame(std::string script);  // appends
    WindowBuilder& on_navigation(NavigationHook hook);
    WindowBuilder& on_new_window(NewWindowHook hook);
    WindowBuilder& on_media_permission(MediaPermissionHook hook);
    // Takes a page's window request: its position and size when given, and the
    // opener's web configuration for the new web view. The features are consumed.
    WindowBuilder& window_features(NewWindowFeatures features);

    const WindowSpec& spec() const { return m_spec; }
    WindowSpec& spec() { return m_spec; }

    // Creates the window; it exists with its web view loading the URL, or an error.
    Result<Window> build();

private:
    std::shared_ptr<detail::AppCore> m_core;
    WindowSpec m_spec;
};

} // namespace qm::platform

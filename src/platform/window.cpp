/*
 * Window is a handle on a shared window entry, which holds a weak reference to the application
 * core. Most calls go straight to the entry's native window, but navigate is posted to the core
 * and runs later. WindowBuilder collects a WindowSpec from its setters or from window settings,
 * and build hands the spec to the core, which creates the window. NewWindowResponse wraps a window
 * in shared ownership.
 */
#include "platform/window.h"

#include "context/window_settings.h"
#include "platform/app.h"
#include "platform/core.h"

#include <limits>

namespace qm::platform {

NewWindowResponse NewWindowResponse::create(Window window)
{
    NewWindowResponse response;
    response.m_window = std::make_shared<Window>(std::move(window));
    return response;
}

Window::Window(std::shared_ptr<detail::WindowEntry> entry) : m_entry(std::move(entry)) {}

const std::string& Window::label() const
{
    return m_entry->label;
}

AppHandle Window::app() const
{
    // The core is held weakly, so once the application is gone the handle carries an empty core.
    return AppHandle(m_entry->core.lock());
}

Result<void> Window::navigate(const base::Url& url) const
{
    auto core = m_entry->core.lock();
    if (!core)
        return Error("navigate: the application is gone");
    // The task holds its own reference to the entry, so the entry lasts until the task runs. The
    // task checks again that the native window is live and discards the navigation's result, so
    // the returned Result says only whether posting worked.
    return core->post([entry = m_entry, url] {
        if (auto native = detail::live_native(*entry); native.ok())
            (void)(*native)->navigate(url);
    });
}

// Every other operation goes straight to the native window of a live entry.
#define QM_NATIVE(entry) QM_TRY(detail::live_native(*(entry)))

// Each of these fails with live_native's error when the entry has no live native window, and
// otherwise returns the native call's result.
Result<void> Window::eval(std::string_view script) const { return QM_NATIVE(m_entry)->eval(script); }
Result<base::Url> Window::url() const { return QM_NATIVE(m_entry)->url(); }
Result<std::string> Window::title() const { return QM_NATIVE(m_entry)->title(); }
Result<void> Window::close() const { return QM_NATIVE(m_entry)->close(); }
Result<PhysicalSize> Window::inner_size() const { return QM_NATIVE(m_entry)->inner_size(); }
Result<PhysicalPosition> Window::outer_position() const { return QM_NATIVE(m_entry)->outer_position(); }
Result<double> Window::scale_factor() const { return QM_NATIVE(m_entry)->scale_factor(); }
Result<bool> Window::is_maximized() const { return QM_NATIVE(m_entry)->is_maximized(); }
Result<bool> Window::is_minimized() const { return QM_NATIVE(m_entry)->is_minimized(); }
Result<bool> Window::is_visible() const { return QM_NATIVE(m_entry)->is_visible(); }
Result<bool> Window::is_decorated() const { return QM_NATIVE(m_entry)->is_decorated(); }
Result<bool> Window::is_resizable() const { return QM_NATIVE(m_entry)->is_resizable(); }
Result<bool> Window::is_fullscreen() const { return QM_NATIVE(m_entry)->is_fullscreen(); }
Result<void> Window::set_decorations(bool decorated) const { return QM_NATIVE(m_entry)->set_decorations(decorated); }
Result<void> Window::set_outer_position(PhysicalPosition position) const
{
    return QM_NATIVE(m_entry)->set_outer_position(position);
}
Result<void> Window::set_inner_size(PhysicalSize size) const { return QM_NATIVE(m_entry)->set_inner_size(size); }
Result<void> Window::maximize() const { return QM_NATIVE(m_entry)->maximize(); }
Result<void> Window::set_fullscreen(bool fullscreen) const { return QM_NATIVE(m_entry)->set_fullscreen(fullscreen); }
Result<void> Window::show() const { return QM_NATIVE(m_entry)->show(); }
Result<void> Window::set_focus() const { return QM_NATIVE(m_entry)->set_focus(); }

#undef QM_NATIVE

Result<std::vector<Monitor>> Window::available_monitors() const
{
    // A closed window fails with live_native's error before the monitors are asked for, even while
    // the application still runs.
    QM_TRY(detail::live_native(*m_entry));
    auto core = m_entry->core.lock();
    // Monitors come from the backend, so a missing core or backend is reported as a gone
    // application.
    if (!core || !core->backend)
        return Error("available monitors: the application is gone");
    return core->backend->monitors();
}

// The core is taken from the app handle now and may be null, which build reports.
WindowBuilder::WindowBuilder(AppHandle app, std::string label, WindowUrl url) : m_core(app.core())
{
    m_spec.label = std::move(label);
    m_spec.url = std::move(url);
}

static WindowUrl window_url_of(const context::WindowUrl& url)
{
    // An external URL is kept as it is; otherwise the asset path's text is copied into the
    // platform's AssetPath.
    if (auto* external = std::get_if<base::Url>(&url))
        return *external;
    return AssetPath{std::get<context::AssetPath>(url).path};
}

Result<WindowBuilder> WindowBuilder::from_settings(AppHandle app, const context::WindowSettings& settings)
{
    WindowBuilder builder(std::move(app), settings.label, window_url_of(settings.url));
    WindowSpec& spec = builder.m_spec;
    spec.title = settings.title;
    spec.user_agent = settings.user_agent;
    spec.inner_size = LogicalSize{settings.width, settings.height};
    // A bound given for one side only leaves the other side free.
    if (settings.min_width || settings.min_height)
        spec.min_inner_size = LogicalSize{settings.min_width.value_or(0), settings.min_height.value_or(0)};
    // As with the minimum, where min_height 300 alone gives 0 by 300, max_width 800 alone gives
    // 800 by the largest double.
    if (settings.max_width || settings.max_height)
        spec.max_inner_size = LogicalSize{settings.max_width.value_or(std::numeric_limits<double>::max()),
                                          settings.max_height.value_or(std::numeric_limits<double>::max())};
    // A position needs both coordinates; one given alone is dropped.
    if (settings.x && settings.y)
        spec.position = LogicalPosition{*settings.x, *settings.y};
    spec.center = settings.center;
    spec.resizable = settings.resizable;
    spec.maximizable = settings.maximizable;
    spec.minimizable = settings.minimizable;
    spec.closable = settings.closable;
    spec.fullscreen = settings.fullscreen;
    spec.focus = settings.focus;
    spec.maximized = settings.maximized;
    spec.visible = settings.visible;
    spec.decorations = settings.decorations;
    spec.always_on_top = settings.always_on_top;
    spec.always_on_bottom = settings.always_on_bottom;
    spec.skip_taskbar = settings.skip_taskbar;
    spec.transparent = settings.transparent;
    spec.drag_drop_enabled = settings.drag_drop_enabled;
    spec.incognito = settings.incognito;
    spec.zoom_hotkeys_enabled = settings.zoom_hotkeys_enabled;
    spec.devtools = settings.devtools;
    spec.background_color = settings.background_color;
    spec.focusable = settings.focusable;
    spec.visible_on_all_workspaces = settings.visible_on_all_workspaces;
    spec.content_protected = settings.content_protected;
    spec.shadow = settings.shadow;
    spec.javascript_disabled = settings.javascript_disabled;
    spec.window_classname = settings.window_classname;
    spec.proxy_url = settings.proxy_url;
    spec.data_directory = settings.data_directory;
    spec.parent = settings.parent;
    // Any theme other than Dark maps to Light; no theme leaves spec.theme unchanged.
    if (settings.theme)
        spec.theme = *settings.theme == context::Theme::Dark ? WindowTheme::Dark : WindowTheme::Light;
    // The remaining settings belong to other systems' window managers and web views
    // (title-bar styles, traffic lights, tabbing, activities and scenes, app-bound
    // domains, link previews, browser arguments and extensions, redirection bitmaps,
    // effects, throttling, scroll-bar styles, data-store identifiers, autofill,
    // https scheme for assets, overflow prevention, first-mouse clicks): there is
    // nothing here to apply them to.
    return builder;
}

WindowBuilder& WindowBuilder::title(std::string title)
{
    m_spec.title = std::move(title);
    return *this;
}

WindowBuilder& WindowBuilder::inner_size(double width, double height)
{
    m_spec.inner_size = LogicalSize{width, height};
    return *this;
}

WindowBuilder& WindowBuilder::min_inner_size(double width, double height)
{
    m_spec.min_inner_size = LogicalSize{width, height};
    return *this;
}

WindowBuilder& WindowBuilder::position(double x, double y)
{
    m_spec.position = LogicalPosition{x, y};
    return *this;
}

WindowBuilder& WindowBuilder::user_agent(std::string user_agent)
{
    m_spec.user_agent = std::move(user_agent);
    return *this;
}

WindowBuilder& WindowBuilder::initialization_script_main_frame(std::string script)
{
    // Scripts accumulate in call order; each call adds one rather than replacing the others.
    m_spec.main_frame_scripts.push_back(std::move(script));
    return *this;
}

WindowBuilder& WindowBuilder::on_navigation(NavigationHook hook)
{
    m_spec.on_navigation = std::move(hook);
    return *this;
}

WindowBuilder& WindowBuilder::on_new_window(NewWindowHook hook)
{
    m_spec.on_new_window = std::move(hook);
    return *this;
}

WindowBuilder& WindowBuilder::on_media_permission(MediaPermissionHook hook)
{
    m_spec.on_media_permission = std::move(hook);
    return *this;
}

// Size and position from the features overwrite any set earlier, and a later inner_size or
// position call overwrites them in turn, so call order decides.
WindowBuilder& WindowBuilder::window_features(NewWindowFeatures features)
{
    if (features.size)
        m_spec.inner_size = *features.size;
    if (features.position)
        m_spec.position = *features.position;
    m_spec.features = std::move(features);
    return *this;
}

Result<Window> WindowBuilder::build()
{
    if (!m_core)
        return Error("cannot build window \"" + m_spec.label + "\": no application");
    // The spec is moved into the core, so after build the builder's spec is moved-from.
    return m_core->create_window(std::move(m_spec));
}

} // namespace qm::platform

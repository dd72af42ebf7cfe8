// One window: a GtkWindow holding the menu bar and a WebKitWebView. The view's
// signals are connected in one place (connect_view_signals); each callback turns
// its arguments into platform values, asks the core's hook through BackendHost
// and applies the answer. Geometry crosses the API in physical pixels.

#include "platform/gtk/gtk_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace qm::platform::gtk {

namespace {

std::shared_ptr<WindowState> hold(gpointer data)
{
    auto* state = static_cast<WindowState*>(data);
    return state->shared_from_this();
}

int scale_of(const WindowState& state)
{
    return state.window ? gtk_widget_get_scale_factor(GTK_WIDGET(state.window)) : 1;
}

std::string url_text(const WindowUrl& url)
{
    if (auto* external = std::get_if<base::Url>(&url))
        return external->href();
    std::string path = std::get<AssetPath>(url).path;
    while (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    return std::string(LOCAL_PAGE_URL) + path;
}

// A reference on a web view that the core may hold as an opaque object.
std::shared_ptr<void> shared_view_ref(WebKitWebView* view)
{
    g_object_ref(view);
    return std::shared_ptr<void>(view, [](void* object) { g_object_unref(object); });
}

// --- window signals ---------------------------------------------------------

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
{
    // The close button or the window manager: the core hears of it, then the
    // window goes (listeners do not cancel it).
    auto state = hold(data);
    if (state->closing)
        return FALSE;
    state->closing = true;
    state->backend->host().window_event(state->label, WindowEvent { .kind = WindowEvent::Kind::CloseRequested });
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data)
{
    auto state = hold(data);
    if (state->view)
        g_signal_handlers_disconnect_by_data(state->view, data);
    if (state->window)
        g_signal_handlers_disconnect_by_data(state->window, data);
    state->backend->window_destroyed(*state);
}

PhysicalPosition current_outer_position(const WindowState& state)
{
    int x = 0, y = 0;
    gtk_window_get_position(state.window, &x, &y);
    int scale = scale_of(state);
    return { x * scale, y * scale };
}

PhysicalSize current_inner_size(const WindowState& state)
{
    int width = 0, height = 0;
    gtk_window_get_size(state.window, &width, &height);
    height -= menu_bar_height(state);
    int scale = scale_of(state);
    return { static_cast<uint32_t>(std::max(0, width) * scale), static_cast<uint32_t>(std::max(0, height) * scale) };
}

gboolean on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer data)
{
    auto state = hold(data);
    if (!state->window || !gtk_widget_get_mapped(GTK_WIDGET(state->window)))
        return FALSE;
    auto position = current_outer_position(*state);
    auto size = current_inner_size(*state);
    auto& host = state->backend->host();
    if (state->last_position != position) {
        state->last_position = position;
        host.window_event(state->label, WindowEvent { .kind = WindowEvent::Kind::Moved, .position = position });
    }
    if (state->window && state->last_size != size) {
        state->last_size = size;
        host.window_event(state->label, WindowEvent { .kind = WindowEvent::Kind::Resized, .size = size });
    }
    return FALSE;
}

gboolean on_window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data)
{
    auto state = hold(data);
    state->gdk_state = event->new_window_state;
    return FALSE;
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data)
{
    auto state = hold(data);
    state->backend->host().window_event(state->label,
                                        WindowEvent { .kind = WindowEvent::Kind::Focused, .focused = event->in != 0 });
    return FALSE;
}

// --- web view signals --------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data)
{
    // Navigation actions of every frame, redirects included, go to the window's
    // navigation hook; the engine decides responses itself. A request for a new
    // window (a link or a form with a target) is the new-window hook's alone: used
    // here, it reaches on_create, which asks that hook.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto state = hold(data);
    auto keep_decision = take_ref(decision);
    WebKitNavigationAction* action
        = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto url = base::Url::parse(uri ? uri : "");
    bool allowed = url.ok() && state->backend->host().navigation_requested(state->label, *url);
    if (allowed)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data)
{
    // window.open and links with a target: the new-window hook decides. Its window
    // (if any) was made with this view as its related view; the engine loads the
    // requested URL into it and the window appears at ready-to-show.
    auto state = hold(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string text = uri && *uri ? uri : "about:blank";
    auto url = base::Url::parse(text);
    if (!url.ok())
        return nullptr;

    NewWindowFeatures features;
    features.opener_web_view = shared_view_ref(view);
    features.web_configuration = shared_view_ref(view);
    auto answer = state->backend->host().new_window_requested(state->label, *url, std::move(features));
    if (!answer.is_create())
        return nullptr;
    auto created = state->backend->find(answer.window()->label());
    if (!created || !created->view || !created->awaiting_ready_to_show)
        return nullptr;
    return GTK_WIDGET(created->view);
}

void on_ready_to_show(WebKitWebView* view, gpointer data)
{
    auto state = hold(data);
    if (!state->window || !state->awaiting_ready_to_show)
        return;
    state->awaiting_ready_to_show = false;
    if (!state->position_requested) {
        // The page's requested position, when the window's builder chose none. The
        // engine reports (0, 0) both when the page asked for none and when it asked
        // for (0, 0), and gives no other sign of which: (0, 0) is taken as none, so
        // that a page that names only a size gets the window manager's placement.
        GdkRectangle geometry {};
        webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
        if (geometry.x != 0 || geometry.y != 0)
            gtk_window_move(state->window, geometry.x, geometry.y);
    }
    if (state->visible_requested) {
        gtk_widget_show_all(GTK_WIDGET(state->window));
        if (state->focus_requested)
            gtk_window_present(state->window);
    }
}

void on_close(WebKitWebView*, gpointer data)
{
    // The page called window.close(). Closing from inside the view's own signal
    // would destroy the view under the engine's feet, so it happens next turn.
    auto state = hold(data);
    auto* weak = new std::weak_ptr<WindowState>(state);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
            if (auto state = static_cast<std::weak_ptr<WindowState>*>(data)->lock())
                state->backend->close_window(*state);
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<WindowState>*>(data); });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    // A page committed in the top frame, a new one or one restored from the
    // back/forward cache: what the page before it registered is void.
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    auto state = hold(data);
    state->backend->forget_bridge_calls(state->label);
    state->backend->host().page_changed(state->label);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer)
{
    // No engine error page: the window keeps what it showed, as the other platform's
    // web view does.
    return TRUE;
}

void connect_view_signals(WindowState& state)
{
    gpointer data = &state;
    g_signal_connect(state.view, "decide-policy", G_CALLBACK(on_decide_policy), data);
    g_signal_connect(state.view, "create", G_CALLBACK(on_create), data);
    g_signal_connect(state.view, "ready-to-show", G_CALLBACK(on_ready_to_show), data);
    g_signal_connect(state.view, "close", G_CALLBACK(on_close), data);
    g_signal_connect(state.view, "permission-request", G_CALLBACK(on_permission_request), data);
    g_signal_connect(state.view, "load-changed", G_CALLBACK(on_load_changed), data);
    g_signal_connect(state.view, "load-failed", G_CALLBACK(on_load_failed), data);
}

void connect_window_signals(WindowState& state)
{
    gpointer data = &state;
    g_signal_connect(state.window, "delete-event", G_CALLBACK(on_delete_event), data);
    g_signal_connect(state.window, "destroy", G_CALLBACK(on_destroy), data);
    g_signal_connect(state.window, "configure-event", G_CALLBACK(on_configure_event), data);
    g_signal_connect(state.window, "window-state-event", G_CALLBACK(on_window_state_event), data);
    g_signal_connect(state.window, "focus-in-event", G_CALLBACK(on_focus_change), data);
    g_signal_connect(state.window, "focus-out-event", G_CALLBACK(on_focus_change), data);
}

// --- construction --------------------------------------------------------------

WebKitSettings* make_settings(const WindowSpec& spec)
{
    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings,
                 // Quirks change the user agent for some sites (Google's sign-in among
                 // them); every site must see exactly the window's user agent.
                 "enable-site-specific-quirks", FALSE,
                 "enable-media-stream", TRUE,
                 // Pages may open windows from script, as on the other platform; the
                 // new-window hook decides what becomes of them.
                 "javascript-can-open-windows-automatically", TRUE,
                 "enable-developer-extras", spec.devtools.value_or(false) ? TRUE : FALSE,
                 nullptr);
    if (spec.user_agent)
        webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
    return settings;
}

// Adds a top-frame, document-start script to a content manager once: the manager
// of a page's opener collects the scripts of every window the page opens.
void add_script_once(WebKitUserContentManager* manager, const std::string& source)
{
    constexpr const char* ADDED = "qm-added-scripts";
    auto* added = static_cast<std::set<std::string>*>(g_object_get_data(G_OBJECT(manager), ADDED));
    if (!added) {
        added = new std::set<std::string>;
        g_object_set_data_full(G_OBJECT(manager), ADDED, added,
                               [](gpointer data) { delete static_cast<std::set<std::string>*>(data); });
    }
    if (!added->insert(source).second)
        return;
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// The content manager of a window's web view, with a new reference. A window made
// for a page's request runs on its opener's: the engine gives the new page the
// opener's scripts and message handlers whatever manager the view is made with, so
// that window's own scripts join the opener's (and reach the opener's later pages
// too, as they would on the other platform, where the two share one configuration).
WebKitUserContentManager* make_content_manager(GtkBackend& backend, const WindowSpec& spec, WebKitWebView* related)
{
    WebKitUserContentManager* manager = nullptr;
    if (related) {
        manager = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(related)));
    } else {
        manager = webkit_user_content_manager_new();
        install_bridge_handler(manager);
        for (auto& script : backend.host().page_scripts())
            add_script_once(manager, script);
    }
    for (auto& script : spec.main_frame_scripts)
        add_script_once(manager, script);
    return manager;
}

void apply_background(WindowState& state, const Color& color)
{
    GdkRGBA rgba { color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0 };
    webkit_web_view_set_background_color(state.view, &rgba);
    char css[128];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", color.r, color.g,
                  color.b, color.a / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(state.window)),
                                   GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// Largest side GDK gives a window (X11 keeps sides in 16 bits): what a maximum
// that is not set becomes.
constexpr int UNBOUNDED_PIXELS = G_MAXSHORT;

// A maximum in pixels. A side the settings leave free comes as the largest double;
// it stays as large as a window can be, where lround would make it 0.
int max_pixels(double logical)
{
    if (!(logical < UNBOUNDED_PIXELS))
        return UNBOUNDED_PIXELS;
    return static_cast<int>(std::lround(std::max(logical, 0.0)));
}

void apply_geometry(WindowState& state, const WindowSpec& spec)
{
    int bar = menu_bar_height(state);
    gtk_window_set_default_size(state.window, static_cast<int>(std::lround(spec.inner_size.width)),
                                static_cast<int>(std::lround(spec.inner_size.height)) + bar);
    if (spec.min_inner_size) {
        // The web view's own request keeps the window from getting smaller; the menu
        // bar adds to it by itself.
        gtk_widget_set_size_request(GTK_WIDGET(state.view), static_cast<int>(std::lround(spec.min_inner_size->width)),
                                    static_cast<int>(std::lround(spec.min_inner_size->height)));
    }
    if (spec.max_inner_size) {
        GdkGeometry hints {};
        hints.max_width = max_pixels(spec.max_inner_size->width);
        const int max_height = max_pixels(spec.max_inner_size->height);
        hints.max_height = max_height == UNBOUNDED_PIXELS ? max_height : max_height + bar;
        gtk_window_set_geometry_hints(state.window, nullptr, &hints, GDK_HINT_MAX_SIZE);
    }
    if (spec.position) {
        gtk_window_move(state.window, static_cast<int>(std::lround(spec.position->x)),
                        static_cast<int>(std::lround(spec.position->y)));
    } else if (spec.center) {
        gtk_window_set_position(state.window, GTK_WIN_POS_CENTER);
    }
}

// --- the handle the core keeps ---------------------------------------------------

class GtkNativeWindow final : public NativeWindow {
public:
    explicit GtkNativeWindow(std::shared_ptr<WindowState> state) : m_state(std::move(state)) {}

    ~GtkNativeWindow() override
    {
        // The core lets go of a window it no longer knows: the window goes too.
        if (m_state->window && !m_state->closing) {
            m_state->closing = true;
            m_state->silent = true;
            gtk_widget_destroy(GTK_WIDGET(m_state->window));
        }
    }

    Result<void> navigate(const base::Url& url) override
    {
        QM_TRY_VOID(live());
        webkit_web_view_load_uri(m_state->view, url.href().c_str());
        return success();
    }

    Result<void> eval(std::string_view script) override
    {
        QM_TRY_VOID(live());
        webkit_web_view_evaluate_javascript(m_state->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        return success();
    }

    Result<base::Url> url() override
    {
        QM_TRY_VOID(live());
        const char* uri = webkit_web_view_get_uri(m_state->view);
        if (!uri)
            return Error("the web view has no page");
        return base::Url::parse(uri);
    }

    Result<std::string> title() override
    {
        QM_TRY_VOID(live());
        const char* title = gtk_window_get_title(m_state->window);
        return std::string(title ? title : "");
    }

    Result<void> close() override
    {
        QM_TRY_VOID(live());
        m_state->backend->close_window(*m_state);
        return success();
    }

    Result<PhysicalSize> inner_size() override
    {
        QM_TRY_VOID(live());
        return current_inner_size(*m_state);
    }

    Result<PhysicalPosition> outer_position() override
    {
        QM_TRY_VOID(live());
        return current_outer_position(*m_state);
    }

    Result<double> scale_factor() override
    {
        QM_TRY_VOID(live());
        return static_cast<double>(scale_of(*m_state));
    }

    Result<bool> is_maximized() override
    {
        QM_TRY_VOID(live());
        return static_cast<bool>(gtk_window_is_maximized(m_state->window));
    }

    Result<bool> is_minimized() override
    {
        QM_TRY_VOID(live());
        return (m_state->gdk_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }

    Result<bool> is_visible() override
    {
        QM_TRY_VOID(live());
        if (m_state->awaiting_ready_to_show)
            return false;
        return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(m_state->window)));
    }

    Result<bool> is_decorated() override
    {
        QM_TRY_VOID(live());
        return static_cast<bool>(gtk_window_get_decorated(m_state->window));
    }

    Result<bool> is_resizable() override
    {
        QM_TRY_VOID(live());
        return static_cast<bool>(gtk_window_get_resizable(m_state->window));
    }

    Result<bool> is_fullscreen() override
    {
        QM_TRY_VOID(live());
        return (m_state->gdk_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }

    Result<void> set_decorations(bool decorated) override
    {
        QM_TRY_VOID(live());
        gtk_window_set_decorated(m_state->window, decorated);
        return success();
    }

    Result<void> set_outer_position(PhysicalPosition position) override
    {
        QM_TRY_VOID(live());
        int scale = scale_of(*m_state);
        m_state->position_requested = true;
        gtk_window_move(m_state->window, position.x / scale, position.y / scale);
        return success();
    }

    Result<void> set_inner_size(PhysicalSize size) override
    {
        QM_TRY_VOID(live());
        int scale = scale_of(*m_state);
        gtk_window_resize(m_state->window, std::max(1, static_cast<int>(size.width) / scale),
                          std::max(1, static_cast<int>(size.height) / scale + menu_bar_height(*m_state)));
        return success();
    }

    Result<void> maximize() override
    {
        QM_TRY_VOID(live());
        gtk_window_maximize(m_state->window);
        return success();
    }

    Result<void> set_fullscreen(bool fullscreen) override
    {
        QM_TRY_VOID(live());
        if (fullscreen)
            gtk_window_fullscreen(m_state->window);
        else
            gtk_window_unfullscreen(m_state->window);
        return success();
    }

    Result<void> show() override
    {
        QM_TRY_VOID(live());
        m_state->visible_requested = true;
        // A page's new window appears when its page is ready to be shown.
        if (!m_state->awaiting_ready_to_show)
            gtk_widget_show_all(GTK_WIDGET(m_state->window));
        return success();
    }

    Result<void> set_focus() override
    {
        QM_TRY_VOID(live());
        m_state->focus_requested = true;
        if (!m_state->awaiting_ready_to_show)
            gtk_window_present(m_state->window);
        return success();
    }

    Result<void> bring_to_front(const Activation& activation) override
    {
        QM_TRY_VOID(live());
        m_state->visible_requested = true;
        m_state->focus_requested = true;
        // A page's window that has not appeared yet appears focused when it does.
        if (!m_state->awaiting_ready_to_show)
            present_for_activation(m_state->window, activation);
        return success();
    }

private:
    Result<void> live() const
    {
        if (!m_state->window || !m_state->view)
            return Error("window \"" + m_state->label + "\" is closed");
        return success();
    }

    std::shared_ptr<WindowState> m_state;
};

} // namespace

Result<std::unique_ptr<NativeWindow>> make_native_window(GtkBackend& backend, const WindowSpec& spec,
                                                         std::shared_ptr<WindowState>& state_out)
{
    auto state = std::make_shared<WindowState>();
    state->backend = &backend;
    state->label = spec.label;

    // A window made for a page's request shares the opener's web process (so the
    // page keeps window.opener), its data store and its scripts, but keeps its own
    // settings.
    auto* related = static_cast<WebKitWebView*>(spec.features.web_configuration.get());
    if (related && !WEBKIT_IS_WEB_VIEW(related))
        return Error("gtk: the window request's web configuration is not a web view");

    WebKitSettings* settings = make_settings(spec);
    WebKitUserContentManager* content = make_content_manager(backend, spec, related);
    GtkWidget* view_widget = nullptr;
    if (related) {
        view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                              "user-content-manager", content, nullptr));
    } else {
        WebKitWebContext* context = backend.web_context_for(spec.web_data);
        view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                              "user-content-manager", content, nullptr));
    }
    g_object_unref(settings);
    g_object_unref(content);
    state->view = WEBKIT_WEB_VIEW(view_widget);
    state->awaiting_ready_to_show = related != nullptr;
    state->visible_requested = spec.visible;
    state->focus_requested = spec.focus;
    state->position_requested = spec.position.has_value();

    state->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(state->window, spec.title ? spec.title->c_str() : "");
    backend.give_window_icon(state->window);
    state->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(state->window), state->box);
    gtk_box_pack_end(GTK_BOX(state->box), view_widget, TRUE, TRUE, 0);
    install_menu_bar(*state, backend.menu(), MenuBarFit::LeaveWindowSize);

    apply_geometry(*state, spec);
    gtk_window_set_resizable(state->window, spec.resizable);
    gtk_window_set_decorated(state->window, spec.decorations);
    gtk_window_set_deletable(state->window, spec.closable);
    gtk_window_set_keep_above(state->window, spec.always_on_top);
    gtk_window_set_keep_below(state->window, spec.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(state->window, spec.skip_taskbar);
    gtk_window_set_focus_on_map(state->window, spec.focus);
    if (spec.background_color)
        apply_background(*state, *spec.background_color);
    if (spec.maximized)
        gtk_window_maximize(state->window);
    if (spec.fullscreen)
        gtk_window_fullscreen(state->window);

    connect_window_signals(*state);
    connect_view_signals(*state);
    notify_web_view_created(state->view, state->label);

    gtk_widget_show_all(state->box);
    gtk_widget_grab_focus(view_widget);
    if (!state->awaiting_ready_to_show) {
        // A page's new window gets its URL from the engine; every other window loads
        // its own.
        webkit_web_view_load_uri(state->view, url_text(spec.url).c_str());
        if (spec.visible) {
            gtk_widget_show(GTK_WIDGET(state->window));
            if (spec.focus)
                gtk_window_present(state->window);
        }
    }

    state_out = state;
    return std::unique_ptr<NativeWindow>(std::make_unique<GtkNativeWindow>(state));
}

} // namespace qm::platform::gtk

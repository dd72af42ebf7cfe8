// The GTK backend: one GLib main loop on the main thread, a GtkWindow with a
// WebKitWebView per window, the two custom schemes (embedded assets and the
// command bridge), monitors and the system opener. Window construction and the
// web view's hooks live in gtk_window.cpp, the menu bar in gtk_menu.cpp.

#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_internal.h"

#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <csignal>
#include <cstring>

namespace qm::platform::gtk {

namespace {

// The backend whose windows the process shows. The schemes' requests find their
// window through the web view, and the test helpers find the windows through this.
GtkBackend* g_attached = nullptr;

gboolean drain_tasks(gpointer data)
{
    auto& queue = *static_cast<std::shared_ptr<TaskQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue->mutex);
        batch.swap(queue->tasks);
        queue->scheduled = false;
    }
    for (auto& task : batch) {
        {
            std::lock_guard lock(queue->mutex);
            if (queue->closed)
                return G_SOURCE_REMOVE;
        }
        task();
    }
    return G_SOURCE_REMOVE;
}

void asset_scheme_callback(WebKitURISchemeRequest* request, gpointer)
{
    if (g_attached) {
        g_attached->handle_asset_request(request);
        return;
    }
    finish_unreachable(request);
}

void ipc_scheme_callback(WebKitURISchemeRequest* request, gpointer)
{
    if (g_attached) {
        g_attached->handle_ipc_request(request);
        return;
    }
    finish_unreachable(request);
}

std::string_view mime_type_for(std::string_view path)
{
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        { ".html", "text/html" },        { ".htm", "text/html" },
        { ".js", "text/javascript" },    { ".mjs", "text/javascript" },
        { ".css", "text/css" },          { ".json", "application/json" },
        { ".svg", "image/svg+xml" },     { ".png", "image/png" },
        { ".jpg", "image/jpeg" },        { ".jpeg", "image/jpeg" },
        { ".gif", "image/gif" },         { ".ico", "image/x-icon" },
        { ".webp", "image/webp" },       { ".wasm", "application/wasm" },
        { ".woff2", "font/woff2" },      { ".txt", "text/plain" },
    };
    for (auto [suffix, type] : TYPES)
        if (path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix)
            return type;
    return "application/octet-stream";
}

// What the session and the terminal send to end a program: the shell quits on them
// as it does from its menu.
constexpr int QUIT_SIGNALS[] = { SIGINT, SIGTERM };

gboolean on_unix_signal(gpointer data)
{
    auto* backend = static_cast<GtkBackend*>(data);
    backend->host().quit_requested(0);
    return G_SOURCE_CONTINUE;
}

// The child of a launch starts as a fresh program would: nothing blocked and every
// signal at its default action. The launch may run on a thread that blocks signals
// (GLib's own threads block them all), and the libraries ignore SIGPIPE for the
// whole process; a browser started with either would ignore the SIGTERM of a
// log-out or Ctrl+C in its terminal. Runs between fork and exec: async-signal-safe
// calls only.
void start_with_default_signals(gpointer)
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        sigaction(signal, &default_action, nullptr);  // KILL and STOP refuse, and need nothing
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace

bool push_task(const std::shared_ptr<TaskQueue>& queue, std::function<void()> task)
{
    std::lock_guard lock(queue->mutex);
    if (queue->closed)
        return false;
    queue->tasks.push_back(std::move(task));
    if (!queue->scheduled) {
        queue->scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_tasks, new std::shared_ptr<TaskQueue>(queue),
                        [](gpointer data) { delete static_cast<std::shared_ptr<TaskQueue>*>(data); });
    }
    return true;
}

void finish_response(WebKitURISchemeRequest* request, guint status, std::string_view content_type,
                     const std::string& origin, std::string_view body)
{
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    if (!content_type.empty())
        webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!origin.empty()) {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
        soup_message_headers_append(headers, "Vary", "Origin");
    }
    if (!content_type.empty())
        soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);

    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void finish_unreachable(WebKitURISchemeRequest* request)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

std::string percent_decoded(std::string_view text)
{
    char* decoded = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
    if (!decoded)
        return {};
    std::string result = decoded;
    g_free(decoded);
    return result;
}

GtkBackend* attached_backend() { return g_attached; }

GtkBackend::GtkBackend() : m_tasks(std::make_shared<TaskQueue>()) {}

GtkBackend::~GtkBackend()
{
    unregister_application();
    // The last source of a signal gone, GLib gives the signal its default action back.
    for (guint source : m_signal_sources)
        g_source_remove(source);
    close_task_queue();
    if (m_icon_worker.joinable())
        m_icon_worker.join();
    destroy_remaining_windows();
    m_parked.clear();
    if (g_attached == this)
        g_attached = nullptr;
    if (m_loop)
        g_main_loop_unref(m_loop);
}

Result<void> GtkBackend::attach(BackendHost& host)
{
    if (!open_display())
        return Error("gtk: cannot open the display");
    m_host = &host;
    g_attached = this;
    prepare_window_icon();
    return success();
}

void GtkBackend::register_schemes(WebKitWebContext* context)
{
    webkit_web_context_register_uri_scheme(context, std::string(LOCAL_PAGE_SCHEME).c_str(), asset_scheme_callback,
                                           nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, std::string(IPC_SCHEME).c_str(), ipc_scheme_callback, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure: the local page is a secure context and https pages may call the
    // bridge without mixed-content blocking. CORS: pages of other origins reach the
    // bridge by fetch; the engine then sets their Origin header itself.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(LOCAL_PAGE_SCHEME).c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(IPC_SCHEME).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(IPC_SCHEME).c_str());
}

Result<std::unique_ptr<NativeWindow>> GtkBackend::create_window(const WindowSpec& spec)
{
    if (!m_host)
        return Error("gtk: the backend is not attached");
    if (auto existing = find(spec.label))
        return Error("a window with the label \"" + spec.label + "\" already exists");
    std::shared_ptr<WindowState> state;
    auto window = make_native_window(*this, spec, state);
    if (!window.ok())
        return window.error();
    m_windows[spec.label] = state;
    return std::move(window).value();
}

Result<void> GtkBackend::set_menu(const Menu& menu)
{
    m_menu = menu;
    for (auto& state : live_windows())
        install_menu_bar(*state, m_menu);
    return success();
}

Result<void> GtkBackend::post(std::function<void()> task)
{
    if (!push_task(m_tasks, std::move(task)))
        return Error("the event loop is gone");
    return success();
}

int GtkBackend::run()
{
    if (!m_host)
        return 1;
    m_loop = g_main_loop_new(nullptr, FALSE);
    // Caught, not blocked: a handler is reset at exec, so what the shell starts from
    // here on gets the default action back. A quit signal that comes before the
    // first turn of the loop quits before the window is made.
    for (int signal : QUIT_SIGNALS)
        m_signal_sources.push_back(g_unix_signal_add(signal, on_unix_signal, this));

    // Ready is reported from inside the running loop, so that everything the core
    // does then (windows, the setup hook) already has a loop to post to.
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) {
            static_cast<GtkBackend*>(data)->host().loop_ready();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);

    if (!m_quit_pending)
        g_main_loop_run(m_loop);

    // The handler stays as long as the backend does: a second quit signal during the
    // rest of the exit changes nothing (the quit runs once), where the default action
    // would end the process by the signal.
    close_task_queue();
    destroy_remaining_windows();
    return m_exit_code;
}

void GtkBackend::close_task_queue()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_tasks->mutex);
        m_tasks->closed = true;
        dropped.swap(m_tasks->tasks);
    }
}

void GtkBackend::quit(int exit_code)
{
    m_exit_code = exit_code;
    if (m_loop && g_main_loop_is_running(m_loop))
        g_main_loop_quit(m_loop);
    else
        m_quit_pending = true;
}

std::vector<Monitor> GtkBackend::monitors()
{
    std::vector<Monitor> result;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return result;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle geometry;
        gdk_monitor_get_geometry(monitor, &geometry);
        int scale = gdk_monitor_get_scale_factor(monitor);
        Monitor entry;
        const char* model = gdk_monitor_get_model(monitor);
        entry.name = model ? model : "";
        entry.position = { geometry.x * scale, geometry.y * scale };
        entry.size = { static_cast<uint32_t>(geometry.width * scale), static_cast<uint32_t>(geometry.height * scale) };
        entry.scale_factor = scale;
        result.push_back(std::move(entry));
    }
    return result;
}

Result<void> GtkBackend::open_with_system(const std::string& url)
{
    // The default application for the URL's scheme (x-scheme-handler/https, …/mailto
    // in the user's mimeapps.list), started by hand rather than by
    // g_app_info_launch_default_for_uri, which gives no say over the child.
    char* parsed = g_uri_parse_scheme(url.c_str());
    if (!parsed)
        return Error("opener: not a URL: " + url);
    const std::string scheme = parsed;
    g_free(parsed);
    GRef<GAppInfo> handler = adopt_ref(g_app_info_get_default_for_uri_scheme(scheme.c_str()));
    if (!handler)
        return Error("opener: no application is set to open " + scheme + " links");
    if (!G_IS_DESKTOP_APP_INFO(handler.get()))
        return Error("opener: the application for " + scheme + " links has no desktop entry");

    // A handler that is D-Bus activatable is asked over the session bus instead, and
    // the set-up is not used.
    GList uris {};
    uris.data = const_cast<char*>(url.c_str());
    GError* error = nullptr;
    if (!g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler.get()), &uris, nullptr,
                                                   G_SPAWN_SEARCH_PATH, start_with_default_signals, nullptr,
                                                   nullptr, nullptr, &error)) {
        std::string message = error ? error->message : "the application could not be started";
        if (error)
            g_error_free(error);
        return Error("opener: " + message);
    }
    return success();
}

std::shared_ptr<WindowState> GtkBackend::find(std::string_view label) const
{
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

std::shared_ptr<WindowState> GtkBackend::find(WebKitWebView* view) const
{
    for (auto& [label, state] : m_windows)
        if (state->view == view)
            return state;
    return nullptr;
}

std::vector<std::shared_ptr<WindowState>> GtkBackend::live_windows() const
{
    std::vector<std::shared_ptr<WindowState>> result;
    for (auto& [label, state] : m_windows)
        result.push_back(state);
    return result;
}

void GtkBackend::close_window(WindowState& state)
{
    if (!state.window || state.closing)
        return;
    state.closing = true;
    auto keep = state.shared_from_this();
    m_host->window_event(state.label, WindowEvent { .kind = WindowEvent::Kind::CloseRequested });
    if (state.window)
        gtk_widget_destroy(GTK_WIDGET(state.window));
}

void GtkBackend::window_destroyed(WindowState& state)
{
    auto keep = state.shared_from_this();
    std::string label = state.label;
    if (state.accel_group) {
        g_object_unref(state.accel_group);
        state.accel_group = nullptr;
    }
    state.window = nullptr;
    state.view = nullptr;
    state.menu_bar = nullptr;
    state.box = nullptr;
    forget_bridge_calls(label);
    auto it = m_windows.find(label);
    if (it != m_windows.end() && it->second.get() == &state)
        m_windows.erase(it);
    if (m_shutting_down || state.silent)
        return;
    // The core ends the application when its last window is gone.
    m_host->window_event(label, WindowEvent { .kind = WindowEvent::Kind::Destroyed });
}

void GtkBackend::destroy_remaining_windows()
{
    m_shutting_down = true;
    for (auto& state : live_windows())
        if (state->window)
            gtk_widget_destroy(GTK_WIDGET(state->window));
    m_windows.clear();
    m_shutting_down = false;
}

void GtkBackend::handle_asset_request(WebKitURISchemeRequest* request)
{
    std::string path = percent_decoded(webkit_uri_scheme_request_get_path(request));
    if (path.empty() || path == "/")
        path = "/index.html";
    auto content = m_host->asset(path);
    if (!content) {
        finish_response(request, 404, "text/plain", {}, "not found");
        return;
    }
    std::string_view bytes(reinterpret_cast<const char*>(content->data()), content->size());
    finish_response(request, 200, mime_type_for(path), {}, bytes);
}

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

} // namespace qm::platform::gtk

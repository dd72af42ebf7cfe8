/*
 * Sets up one test bench per test program, under a folder named for the process id: an X server, a
 * window manager, private XDG folders, a session bus of its own, a URL opener that records what it
 * is given, and GTK; teardown ends them in reverse. The helpers turn the default GLib main context
 * by hand (wait_until), so asynchronous WebKit calls such as run_js finish on the test's own
 * thread. Pointer and key input is made as synthetic GDK events, and pixels are read back from the
 * X window. Sites gives each host name an HTTPS server behind one proxy and keeps every attached
 * web context trusting every server's certificate, whichever of the two comes first.
 */
#include "engine/engine_support.h"

#include "support/processes.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm::test::engine {

namespace {

// Filled in by EngineEnvironment::SetUp and read by tests through bench() and by the helpers
// below.
Bench g_bench;

// Creates the parent folders and truncates any earlier content, so each call leaves exactly `text`
// in the file.
void write_file(const std::filesystem::path& file, const std::string& text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Registered as a gtest global environment, so SetUp runs once before the first test and TearDown
// once after the last.
class EngineEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The root carries the pid so runs side by side do not share files; artifacts sit outside
        // it and are kept after the run, while the root is wiped first and again at teardown.
        auto base = std::filesystem::path(QM_BINARY_DIR) / "tests" / "engine";
        g_bench.root = base / ("run-" + std::to_string(getpid()));
        g_bench.artifacts = base / "artifacts";
        std::filesystem::remove_all(g_bench.root);
        std::filesystem::create_directories(g_bench.root);
        std::filesystem::create_directories(g_bench.artifacts);

        // The order matters: the window manager needs the display, and GTK is initialised last,
        // once DISPLAY, GDK_BACKEND and the session bus address are all set.
        start_x_server();
        start_window_manager();
        prepare_environment();
        start_session_bus();
        install_recording_opener();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open " << g_bench.display;
    }

    void TearDown() override
    {
        // The test's own bus ends first; it was started after XDG_RUNTIME_DIR was set, so left
        // running it could match the stray search below.
        m_session_bus.reset();
        end_stray_buses();
        m_window_manager.reset();
        m_x_server.reset();
        // The error code keeps a failed removal from throwing during teardown.
        std::error_code ignored;
        std::filesystem::remove_all(g_bench.root, ignored);
    }

private:
    void start_x_server()
    {
        m_x_server = std::make_unique<XServer>();
        ASSERT_FALSE(m_x_server->display().empty()) << "Xvfb did not start";
        g_bench.display = m_x_server->display();
        // Exported so GTK in this process and every child it starts use the test's X server.
        setenv("DISPLAY", g_bench.display.c_str(), 1);
    }

    void start_window_manager()
    {
        m_window_manager = std::make_unique<WindowManager>(g_bench.display, g_bench.root);
        ASSERT_TRUE(m_window_manager->running()) << "openbox did not start";
    }

    void prepare_environment()
    {
        // Each folder is made before it is exported, so programs that expect it to exist find it.
        auto set = [](const char* name, const std::filesystem::path& value) {
            std::filesystem::create_directories(value);
            setenv(name, value.c_str(), 1);
        };
        set("HOME", g_bench.root / "home");
        set("XDG_DATA_HOME", g_bench.root / "data");
        set("XDG_CONFIG_HOME", g_bench.root / "config");
        set("XDG_CACHE_HOME", g_bench.root / "cache");
        set("XDG_RUNTIME_DIR", g_bench.root / "runtime");
        // The XDG base directory rules expect the runtime folder to be private to its user (mode
        // 0700).
        chmod((g_bench.root / "runtime").c_str(), 0700);
        // X11 is forced since the helpers below use Xlib on GDK windows; the accessibility bridge
        // is off, GSettings lives in memory so nothing is kept between runs, and GL is rendered in
        // software.
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GTK_A11Y", "none", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    }

    // A session bus of the test's own, ended with it. Without one, the first use of
    // the bus with a display set (the shell's single-instance claim) would start one
    // through dbus-launch, which lives on until the display ends.
    void start_session_bus()
    {
        m_session_bus = std::make_unique<SessionBus>(g_bench.root);
        ASSERT_FALSE(m_session_bus->address().empty()) << "dbus-daemon did not start";
        setenv("DBUS_SESSION_BUS_ADDRESS", m_session_bus->address().c_str(), 1);
    }

    // A bus daemon that something of this run started on its own outlives the test
    // program: a failure, and it is ended here all the same.
    static void end_stray_buses()
    {
        // A process whose environment holds this exact entry was started under this run's runtime
        // folder.
        const std::string marker = "XDG_RUNTIME_DIR=" + (g_bench.root / "runtime").string();
        for (pid_t pid : processes_with_environment(marker)) {
            const std::string name = process_name(pid);
            if (name != "dbus-daemon" && name != "dbus-launch")
                continue;
            // ADD_FAILURE marks the run as failed but goes on, so every stray daemon is reported
            // and killed.
            ADD_FAILURE() << name << " (pid " << pid << ") was started by the run and left running";
            kill(pid, SIGKILL);
        }
    }

    // GIO's default handler for https, http and mailto becomes a script that writes
    // each URL it is given to a file, and the URL with its own /proc status to a file
    // of its own in a folder (read by shell builtins: a forked command could read the
    // mask the shell holds around a fork).
    void install_recording_opener()
    {
        // The script appends one URL per line here; opened_urls reads it back.
        g_bench.opened_file = g_bench.root / "opened.txt";
        g_bench.opener_status_folder = g_bench.root / "opener-status";
        std::filesystem::create_directories(g_bench.opener_status_folder);
        auto script = g_bench.root / "record-open.sh";
        // $$ is the shell's pid, so each launch writes its own status file; writing to ".part" and
        // then renaming means a reader never sees half a file.
        write_file(script, "#!/bin/sh\nout='" + g_bench.opener_status_folder.string() + "/'$$\n"
                           "{ printf '%s\\n' \"$1\"; while IFS= read -r line; do printf '%s\\n' \"$line\"; done"
                           " < /proc/$$/status; } > \"$out.part\"\nmv \"$out.part\" \"$out\"\n"
                           "printf '%s\\n' \"$1\" >> '" + g_bench.opened_file.string() + "'\n");
        chmod(script.c_str(), 0755);
        // Placed under XDG_DATA_HOME/applications so GIO finds it; %u hands over one URL as $1.
        write_file(g_bench.root / "data" / "applications" / "qm-test-opener.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test Opener\nExec=" + script.string()
                       + " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n"
                         "NoDisplay=true\n");
        // mimeapps.list in XDG_CONFIG_HOME makes this entry the default for all three schemes.
        write_file(g_bench.root / "config" / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/https=qm-test-opener.desktop\n"
                   "x-scheme-handler/http=qm-test-opener.desktop\n"
                   "x-scheme-handler/mailto=qm-test-opener.desktop\n");
    }

    std::unique_ptr<XServer> m_x_server;
    std::unique_ptr<WindowManager> m_window_manager;
    std::unique_ptr<SessionBus> m_session_bus;
};

// Runs during static initialisation, so the environment is registered before gtest starts the
// tests; gtest takes ownership of the object.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Shared between run_js and the callback; held by shared_ptr so a callback that arrives after
// run_js timed out still writes into a live object.
struct JsWait {
    bool done = false;
    std::optional<std::string> result;
};

void on_js_finished(GObject* source, GAsyncResult* result, gpointer data)
{
    // Takes ownership of the heap shared_ptr that run_js allocated, freeing it (and its reference)
    // when the callback returns.
    auto wait = std::unique_ptr<std::shared_ptr<JsWait>>(static_cast<std::shared_ptr<JsWait>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) {
        // Both undefined and null become the text "null"; any other value becomes JSON, and on an
        // error `result` stays empty while `done` is still set.
        if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
            (*wait)->result = "null";
        } else {
            char* json = jsc_value_to_json(value, 0);
            if (json) {
                (*wait)->result = json;
                g_free(json);
            }
        }
        g_object_unref(value);
    } else if (error) {
        g_error_free(error);
    }
    (*wait)->done = true;
}

} // namespace

const Bench& bench() { return g_bench; }

// One URL per line of the opener's file; a missing file gives an empty list and blank lines are
// skipped.
std::vector<std::string> opened_urls()
{
    std::vector<std::string> urls;
    std::ifstream in(g_bench.opened_file);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            urls.push_back(line);
    return urls;
}

std::optional<std::string> opener_status_of(const std::string& url)
{
    for (const auto& entry : std::filesystem::directory_iterator(g_bench.opener_status_folder)) {
        if (entry.path().extension() == ".part")
            continue;
        std::ifstream in(entry.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.starts_with(url + "\n"))
            return text.substr(url.size() + 1);
    }
    return std::nullopt;
}

// Checks the condition before the deadline, so a condition already true succeeds even with a zero
// limit; each round dispatches at most one pending source and sleeps 5 ms only when there was
// none, avoiding a busy spin.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(5ms);
    }
    return true;
}

void settle(std::chrono::milliseconds duration)
{
    // The condition is never true, so this just runs the main loop for `duration`.
    wait_until([] { return false; }, duration);
}

// `body` is the body of an async JavaScript function, so it may await and must `return` its
// answer; nothing comes back for a null view, a timeout or a script error.
std::optional<std::string> run_js(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit)
{
    if (!view)
        return std::nullopt;
    auto wait = std::make_shared<JsWait>();
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_js_finished, new std::shared_ptr<JsWait>(wait));
    // On a timeout the callback may still come later; the shared JsWait keeps it from touching
    // freed memory.
    if (!wait_until([&] { return wait->done; }, limit))
        return std::nullopt;
    return wait->result;
}

// Unquotes a JSON string answer, keeping the character after each backslash: the JSON "a\"b"
// becomes a"b. Answers that are not strings (null, numbers, arrays) come back unchanged.
std::optional<std::string> run_js_string(WebKitWebView* view, const std::string& body)
{
    auto json = run_js(view, body);
    if (!json || json->size() < 2 || json->front() != '"')
        return json;
    std::string text;
    for (size_t i = 1; i + 1 < json->size(); ++i) {
        if ((*json)[i] == '\\' && i + 2 < json->size())
            ++i;
        text += (*json)[i];
    }
    return text;
}

nlohmann::json json_of(const std::optional<std::string>& text)
{
    // Parses without exceptions, so bad text gives nlohmann's discarded value; a missing answer
    // parses as the string "no result".
    return nlohmann::json::parse(text.value_or("\"no result\""), nullptr, false);
}

bool wait_for_page(WebKitWebView* view, const std::string& prefix, std::chrono::milliseconds limit)
{
    // True once the view's URI starts with `prefix` and the load has finished, so a page still
    // loading under the right URI is not counted yet.
    return wait_until(
        [&] {
            const char* uri = webkit_web_view_get_uri(view);
            return uri && std::string(uri).starts_with(prefix) && !webkit_web_view_is_loading(view);
        },
        limit);
}

namespace {

// Builds a synthetic pointer event at (x, y) in the widget's window, with root coordinates taken
// from the window's origin on screen. The window is referenced because freeing the event releases
// it.
GdkEvent* pointer_event(GdkEventType type, GtkWidget* widget, double x, double y, unsigned modifiers, unsigned button)
{
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    GdkEvent* event = gdk_event_new(type);
    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(window, &origin_x, &origin_y);
    guint state = 0;
    if (modifiers & unsigned(Modifier::Control))
        state |= GDK_CONTROL_MASK;
    if (modifiers & unsigned(Modifier::Shift))
        state |= GDK_SHIFT_MASK;
    if (modifiers & unsigned(Modifier::Alt))
        state |= GDK_MOD1_MASK;
    if (type == GDK_MOTION_NOTIFY) {
        event->motion.window = GDK_WINDOW(g_object_ref(window));
        event->motion.send_event = TRUE;
        event->motion.time = GDK_CURRENT_TIME;
        event->motion.x = x;
        event->motion.y = y;
        event->motion.x_root = origin_x + x;
        event->motion.y_root = origin_y + y;
        event->motion.state = state;
    } else {
        event->button.window = GDK_WINDOW(g_object_ref(window));
        event->button.send_event = TRUE;
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        event->button.x_root = origin_x + x;
        event->button.y_root = origin_y + y;
        event->button.button = button;
        // On a release, GDK's state holds the buttons down before the event, so the button's own
        // mask is added: button 1 gives GDK_BUTTON1_MASK and button 3 gives GDK_BUTTON3_MASK.
        event->button.state = type == GDK_BUTTON_RELEASE ? state | (GDK_BUTTON1_MASK << (button - 1)) : state;
    }
    // Tied to the default seat's pointer so GTK handles the event as coming from that device.
    gdk_event_set_device(event, pointer);
    return event;
}

} // namespace

bool click_element(WebKitWebView* view, const std::string& selector, unsigned modifiers, unsigned button)
{
    // Scrolls the element to the middle of the view and answers the centre of its bounding box in
    // viewport CSS pixels, which are then used as widget coordinates; a missing element answers
    // null.
    auto where = run_js(view, "const e = document.querySelector(" + std::string("\"") + selector + "\");"
                              "if (!e) return null; e.scrollIntoView({block: 'center'});"
                              "const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
    if (!where || *where == "null")
        return false;
    double x = 0, y = 0;
    // The answer is a JSON array such as "[120,45.5]"; anything else counts as a failed click.
    if (std::sscanf(where->c_str(), "[%lf,%lf]", &x, &y) != 2)
        return false;
    GtkWidget* widget = GTK_WIDGET(view);
    // Moves the pointer, then presses and releases, with a 30 ms settle after each so the engine
    // handles one event before the next arrives.
    for (GdkEventType type : { GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE }) {
        GdkEvent* event = pointer_event(type, widget, x, y, modifiers, button);
        gtk_main_do_event(event);
        gdk_event_free(event);
        settle(30ms);
    }
    return true;
}

void press_key(GtkWindow* window, guint keyval, GdkModifierType modifiers)
{
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // Uses the first keycode the current keymap gives for the keyval, and 0 when it has none, so
    // the event looks like it came from a real key.
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
    guint16 keycode = count > 0 ? guint16(keys[0].keycode) : 0;
    guint8 group = count > 0 ? guint8(keys[0].group) : 0;
    g_free(keys);
    for (GdkEventType type : { GDK_KEY_PRESS, GDK_KEY_RELEASE }) {
        GdkEvent* event = gdk_event_new(type);
        // Referenced because gdk_event_free releases the event's window.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = modifiers;
        event->key.keyval = keyval;
        event->key.hardware_keycode = keycode;
        event->key.group = group;
        gdk_event_set_device(event, keyboard);
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

// Sends the EWMH _NET_CLOSE_WINDOW request to the root window, so the window manager closes the
// window as it would for a user; a window with no GdkWindow yet is left alone.
void close_through_window_manager(GtkWindow* window)
{
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk_window)
        return;
    Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(gdk_window);
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // the request comes from the user's side (a pager, a close button)
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

bool on_screen(GtkWidget* widget)
{
    // Asks the X server itself whether the toplevel is viewable, meaning it and every ancestor are
    // mapped.
    GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
    if (!top)
        return false;
    XWindowAttributes attributes;
    return XGetWindowAttributes(GDK_WINDOW_XDISPLAY(top), GDK_WINDOW_XID(top), &attributes)
        && attributes.map_state == IsViewable;
}

std::optional<int> colour_at(GtkWidget* widget, int x, int y)
{
    if (!on_screen(widget))
        return std::nullopt;
    // A widget without its own GdkWindow draws into its parent's, so its allocation offset moves
    // (x, y) into that window's coordinates.
    if (!gtk_widget_get_has_window(widget)) {
        GtkAllocation allocation;
        gtk_widget_get_allocation(widget, &allocation);
        x += allocation.x;
        y += allocation.y;
    }
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(widget), x, y, 1, 1);
    if (!shot)
        return std::nullopt;
    const guchar* pixel = gdk_pixbuf_get_pixels(shot);
    // Packs the pixel as 0xRRGGBB: red 255, green 128, blue 0 gives 0xFF8000.
    int colour = (int(pixel[0]) << 16) | (int(pixel[1]) << 8) | pixel[2];
    g_object_unref(shot);
    return colour;
}

std::string describe_colour(std::optional<int> colour)
{
    if (!colour)
        return "not on the screen";
    // Eight bytes hold '#', six hex digits and the terminator, as in "#ff8000"; the mask keeps the
    // value to 24 bits.
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", unsigned(*colour) & 0xFFFFFFu);
    return text;
}

std::string describe_colour_after_redraw(GtkWidget* widget, int x, int y)
{
    bool drawn = false;
    // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK.
    auto on_draw = +[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return FALSE;
    };
    // Connected after the widget's own handlers, so the flag is set once its drawing is done; it
    // is disconnected before returning because the flag lives on this stack.
    gulong handler = g_signal_connect_after(widget, "draw", G_CALLBACK(on_draw), &drawn);
    gtk_widget_queue_draw(widget);
    bool redrawn = wait_until([&] { return drawn; });
    g_signal_handler_disconnect(widget, handler);
    if (!redrawn)
        return "GTK did not draw the widget again";
    return describe_colour(colour_at(widget, x, y)) + " once GTK drew the widget again";
}

bool save_screenshot(GtkWindow* window, const std::filesystem::path& file)
{
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk_window)
        return false;
    // Captures the whole window from its top-left corner at its current size.
    int width = gdk_window_get_width(gdk_window), height = gdk_window_get_height(gdk_window);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_window, 0, 0, width, height);
    if (!pixbuf)
        return false;
    std::filesystem::create_directories(file.parent_path());
    bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
}

Sites::Sites() = default;

// Puts each attached context back to no proxy before dropping the reference, so a context that
// outlives this object stops routing through its proxy.
Sites::~Sites()
{
    for (WebKitWebContext* context : m_contexts) {
        WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        g_object_unref(context);
    }
}

namespace {

void trust_certificate(WebKitWebContext* context, const std::string& host, const HttpsServer& server)
{
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(server.certificate_pem().c_str(), -1, nullptr);
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
    g_object_unref(certificate);
}

} // namespace

// Makes a host's server on first use, maps the host to its port in the proxy and trusts its
// certificate in every context already attached; attach_engine covers contexts added later, and
// later calls return the same server.
HttpsServer& Sites::server(const std::string& host)
{
    auto& slot = m_servers[host];
    if (!slot) {
        slot = std::make_unique<HttpsServer>();
        m_proxy.map_host(host, slot->port());
        for (WebKitWebContext* context : m_contexts)
            trust_certificate(context, host, *slot);
    }
    return *slot;
}

void Sites::page(const std::string& host, const std::string& path, std::string html, Caching caching)
{
    HeaderList headers = { { "Content-Type", "text/html; charset=utf-8" } };
    // no-store makes the engine fetch the page again rather than reuse a cached copy.
    if (caching == Caching::NoStore)
        headers.emplace_back("Cache-Control", "no-store");
    server(host).route(path, CannedResponse { .status = 200, .headers = std::move(headers), .body = std::move(html) });
}

std::string Sites::url(const std::string& host, const std::string& path_and_query) const
{
    return "https://" + host + path_and_query;
}

void Sites::attach_engine(WebKitWebContext* context)
{
    // Keeps a reference until the destructor and sends all of the context's traffic through the
    // proxy, then trusts each server that exists already.
    m_contexts.push_back(WEBKIT_WEB_CONTEXT(g_object_ref(context)));
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(m_proxy.url().c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    for (auto& [host, server] : m_servers)
        trust_certificate(context, host, *server);
}

std::vector<RecordedRequest> Sites::requests(const std::string& host, const std::string& path) const
{
    std::vector<RecordedRequest> result;
    auto it = m_servers.find(host);
    if (it == m_servers.end())
        return result;
    for (auto& request : it->second->requests()) {
        // Compares only the path before any query, so a request for "/p?x=1" matches "/p"; an
        // unknown host yields an empty list.
        std::string target_path = request.target.substr(0, request.target.find('?'));
        if (target_path == path)
            result.push_back(request);
    }
    return result;
}

} // namespace qm::test::engine

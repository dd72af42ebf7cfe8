#pragma once
// Inside the GTK backend: the backend object, the state of one window and the
// helpers the backend's files share. Nothing outside src/platform/gtk/ sees this.

#include "platform/backend.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::platform::gtk {

class GtkBackend;

// A reference on a GObject that lets go when it goes.
struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

template <typename T>
GRef<T> adopt_ref(T* object) { return GRef<T>(object); }
template <typename T>
GRef<T> take_ref(T* object) { return GRef<T>(static_cast<T*>(g_object_ref(object))); }

struct ScriptMessageReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const
    {
        if (reply)
            webkit_script_message_reply_unref(reply);
    }
};
// A script message's reply. Let go unanswered, it answers the page with undefined,
// which the bridge's page object takes for no answer: the page hears nothing.
using ReplyRef = std::unique_ptr<WebKitScriptMessageReply, ScriptMessageReplyUnref>;

// One live window and its web view. The NativeWindow handle that the core keeps
// and the signal handlers share it; the GTK objects go first (window == nullptr
// once the window is destroyed), the state object stays as long as a handle does.
struct WindowState : std::enable_shared_from_this<WindowState> {
    GtkBackend* backend = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menu_bar = nullptr;
    GtkAccelGroup* accel_group = nullptr;

    // Made for a page's window.open: the window appears at the view's ready-to-show.
    bool awaiting_ready_to_show = false;
    bool visible_requested = true;
    bool focus_requested = true;
    bool position_requested = false;  // the builder chose a position itself

    GdkWindowState gdk_state = GdkWindowState(0);
    std::optional<PhysicalPosition> last_position;
    std::optional<PhysicalSize> last_size;
    bool closing = false;
    bool silent = false;  // the core let go of the window: no more events for it
};

// The application's icon in the sizes window managers pick from, largest first.
using IconList = std::vector<GRef<GdkPixbuf>>;

// Posted work: a queue drained by one idle source at a time, so tasks run in the
// order they were posted; tasks left over when the loop ends are dropped.
struct TaskQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;
    bool closed = false;
};
// Queues a task for the main thread; false once the loop is gone. Any thread.
bool push_task(const std::shared_ptr<TaskQueue>& queue, std::function<void()> task);

// The process's shared connection to the session bus, made on a thread of its own so
// that it can overlap the rest of the start, and waited for with a time limit. The
// connection's set-up takes a cancellable for its socket and its authentication but
// not for the bus's first call (Hello), which GDBus bounds by 25 s of its own: a bus
// given up on has the connection's socket shut as well, which ends every step at once.
class BusConnector {
public:
    BusConnector() = default;
    ~BusConnector();
    BusConnector(const BusConnector&) = delete;
    BusConnector& operator=(const BusConnector&) = delete;

    // Begins connecting, unless it has begun already.
    void start();
    // Waits for the connection until `give_up_at`. Answers the connection, or null with
    // `error` set; G_IO_ERROR_TIMED_OUT: the bus did not answer in time, and nothing in
    // the process uses it again.
    GRef<GDBusConnection> wait(std::chrono::steady_clock::time_point give_up_at, GError** error);

private:
    // Told of every socket a GSocketClient opens; keeps those of the connecting thread.
    static gboolean on_socket_client_event(GSignalInvocationHint* hint, guint count, const GValue* values,
                                           gpointer data);
    void connect();
    void socket_opened(GSocket* socket);
    // Ends the attempt at once, unless it has ended, and waits for its thread; true
    // when it had not ended.
    bool give_up();

    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    bool m_given_up = false;
    std::vector<GRef<GSocket>> m_sockets;  // the connection's, once it has one
    GRef<GCancellable> m_cancellable;
    std::thread m_thread;
    GDBusConnection* m_connection = nullptr;
    GError* m_error = nullptr;
};

class GtkBackend final : public Backend {
public:
    GtkBackend();
    ~GtkBackend() override;

    void start_bus_connection() override;
    BusName register_application(const std::string& bus_name, Clock::time_point give_up_at) override;
    void unregister_application() override;
    void hold_name_until_exit(const std::string& name) override;
    bool bus_name_owned(const std::string& name, Clock::time_point give_up_at) override;
    Result<void> attach(BackendHost& host) override;
    Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec) override;
    Result<void> set_menu(const Menu& menu) override;
    Result<void> post(std::function<void()> task) override;
    int run() override;
    void quit(int exit_code) override;
    std::vector<Monitor> monitors() override;
    Result<void> open_with_system(const std::string& url) override;

    BackendHost& host() { return *m_host; }
    const Menu& menu() const { return m_menu; }

    std::shared_ptr<WindowState> find(std::string_view label) const;
    std::shared_ptr<WindowState> find(WebKitWebView* view) const;
    std::vector<std::shared_ptr<WindowState>> live_windows() const;

    // The web context of a data store, made on first use (gtk_web_data.cpp): one per
    // store asked for. Folders that cannot be made give a context in memory of their
    // own, said once on standard error.
    WebKitWebContext* web_context_for(const WebDataStore& store);

    // Closes a window as its close button does: CloseRequested, then destroy.
    void close_window(WindowState& state);
    // The window is gone: forget it, report Destroyed, quit after the last one.
    void window_destroyed(WindowState& state);

    // The bridge's calls, by scheme request or by script message in a session:
    // parked until the core answers, answered on the main thread (gtk_bridge.cpp).
    void handle_ipc_request(WebKitURISchemeRequest* request);
    void handle_bridge_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void handle_asset_request(WebKitURISchemeRequest* request);
    // The documents of a window are gone (a page committed in its top frame, a
    // restored one too, or the window itself): their sessions and their calls still
    // waiting go with them.
    void forget_bridge_calls(const std::string& label);

    // What the bridge holds now (for tests): calls waiting for the core, sessions.
    size_t parked_call_count() const { return m_parked.size(); }
    size_t session_count() const { return m_sessions.size(); }

    // Gives a new window the application's icon, if it is scaled already; a window
    // made before that gets it when it is.
    void give_window_icon(GtkWindow* window) const;

    // The registered application's side of a later start's activation
    // (gtk_instance.cpp): the launch tokens come first, then the activation itself.
    // gtk_init_check, with what a session bus that does not answer needs (gtk_instance.cpp).
    bool open_display();
    void take_activation_tokens(GVariant* platform_data);
    void application_activated();

private:
    // A call waiting for the core's answer: a scheme request (answered with an HTTP
    // response for `origin`) or a script message's reply.
    struct ParkedRequest {
        GRef<WebKitURISchemeRequest> request;
        ReplyRef reply;
        GRef<JSCContext> script_context;  // where the reply's value is made
        std::string label;
        std::string origin;
    };

    // A bridge session: the window and the origin of the document that opened it.
    struct BridgeSession {
        std::string label;
        std::string origin;
    };

    // The local page and bridge schemes on a new web context.
    void register_schemes(WebKitWebContext* context);
    // The session bus did not answer in time: nothing uses it again, and the display
    // opens without what would wait on it (gtk_instance.cpp).
    void bus_went_silent();
    // The name of the window's session for an origin, made on first use.
    std::string session_for(const std::string& label, const std::string& origin);
    void submit_call(IpcRequest call, ParkedRequest parked);
    void answer_ipc(uint64_t id, const IpcResponse& response);
    void destroy_remaining_windows();
    void close_task_queue();
    // Has the host's icon scaled on a thread of its own (once per process), then
    // hands it to every window.
    void prepare_window_icon();
    void window_icon_ready(std::shared_ptr<const IconList> icons);

    BackendHost* m_host = nullptr;
    Menu m_menu;
    std::map<std::string, std::shared_ptr<WindowState>, std::less<>> m_windows;
    std::map<uint64_t, ParkedRequest> m_parked;
    std::map<std::string, BridgeSession, std::less<>> m_sessions;  // by session name

    GMainLoop* m_loop = nullptr;
    int m_exit_code = 0;
    bool m_quit_pending = false;
    bool m_shutting_down = false;
    std::shared_ptr<TaskQueue> m_tasks;
    std::vector<guint> m_signal_sources;
    std::shared_ptr<const IconList> m_icons;  // null until scaled
    std::thread m_icon_worker;
    std::vector<std::pair<WebDataStore, GRef<WebKitWebContext>>> m_web_contexts;
    BusConnector m_bus_connector;
    // The session bus, once connected; holds the names this process keeps to its end.
    GRef<GDBusConnection> m_bus;
    bool m_bus_silent = false;  // the bus stopped answering: it is not used again
    // Holds the application's name on the session bus while registered.
    GApplication* m_application = nullptr;
    Activation m_activation;  // the tokens of the activation being delivered
};

// The backend attached to this process's display, or null.
GtkBackend* attached_backend();

// Window construction and the NativeWindow handle (gtk_window.cpp).
Result<std::unique_ptr<NativeWindow>> make_native_window(GtkBackend& backend, const WindowSpec& spec,
                                                         std::shared_ptr<WindowState>& state_out);

// The menu bar of one window, from the backend's menu (gtk_menu.cpp). Replaces any
// bar the window had; an empty menu leaves the window without one. A window that
// exists already keeps its web view's size: the window grows or shrinks by the bar.
enum class MenuBarFit { KeepWebViewSize, LeaveWindowSize };
void install_menu_bar(WindowState& state, const Menu& menu, MenuBarFit fit = MenuBarFit::KeepWebViewSize);
// Height the menu bar adds above the web view, in logical pixels.
int menu_bar_height(const WindowState& state);

// The bridge's message handler on a content manager (gtk_bridge.cpp).
void install_bridge_handler(WebKitUserContentManager* manager);

// A finished scheme response with a status, a type, CORS headers for `origin`
// (none when empty) and the bytes as its body.
void finish_response(WebKitURISchemeRequest* request, guint status, std::string_view content_type,
                     const std::string& origin, std::string_view body);
// Ends a request as a network error: the page learns nothing but that it failed.
void finish_unreachable(WebKitURISchemeRequest* request);
std::string percent_decoded(std::string_view text);

// Shows, raises and focuses a window for a later start (gtk_instance.cpp), at the
// time of that start's launch when its launcher told it, else at the X server's now.
void present_for_activation(GtkWindow* window, const Activation& activation);

// Media requests (gtk_media.cpp): asks the core per kind, combines, prompts.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data);

// Test-only observers (testing.cpp): told of every web view the backend makes.
void notify_web_view_created(WebKitWebView* view, const std::string& label);
void notify_web_context_created(WebKitWebContext* context);

} // namespace qm::platform::gtk

// One running copy per user and data folder, on the session bus. The running copy
// registers a GApplication under its bus name: GLib takes the name and exports the
// application's interfaces. A later start finds the name taken and asks its holder,
// through the org.freedesktop.Application interface that GApplication exports, to
// activate, then waits for the answer: GApplication's own remote activation is sent
// without waiting, and a copy that quits would take it and never show a window.

#include "platform/gtk/gtk_internal.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace qm::platform::gtk {

namespace {

using Clock = Backend::Clock;

// A question asked once the start's wait is over still gets this long: a bus that
// answered a moment ago answers it at once.
constexpr std::chrono::milliseconds LAST_QUESTION_WAIT{250};

// The time a bus call may take, in GDBus's milliseconds.
int milliseconds_until(Clock::time_point give_up_at)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at - Clock::now());
    return int(std::clamp<std::chrono::milliseconds::rep>(std::max(left, LAST_QUESTION_WAIT).count(), 1, INT_MAX));
}

// Cancels a cancellable at a moment, from a thread of its own: GApplication's
// registration is synchronous and takes a cancellable, but no time limit (GDBus's own
// is 25 s a call).
class CancelledAt {
public:
    CancelledAt(GCancellable* cancellable, Clock::time_point at)
    {
        m_timer = std::thread([this, cancellable, at] {
            std::unique_lock lock(m_mutex);
            if (!m_finished.wait_until(lock, at, [this] { return m_done; }))
                g_cancellable_cancel(cancellable);
        });
    }
    ~CancelledAt()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_finished.notify_one();
        m_timer.join();
    }
    CancelledAt(const CancelledAt&) = delete;
    CancelledAt& operator=(const CancelledAt&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    std::thread m_timer;
};

bool no_answer(const GError* error)
{
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

// Whether GLib's question to the holder of the name failed because the holder went
// away: it ended before it answered (killed, crashed, a start that gave up), or had
// taken its application off the bus as it quit, or the name had no holder left when
// the question reached the bus; or the start gave up on a holder that then went.
bool holder_went_away(const GError* error)
{
    constexpr GDBusError GONE[] = {G_DBUS_ERROR_NO_REPLY,       G_DBUS_ERROR_SERVICE_UNKNOWN,
                                   G_DBUS_ERROR_NAME_HAS_NO_OWNER, G_DBUS_ERROR_UNKNOWN_METHOD,
                                   G_DBUS_ERROR_UNKNOWN_OBJECT,  G_DBUS_ERROR_UNKNOWN_INTERFACE};
    return no_answer(error) ||
           std::any_of(std::begin(GONE), std::end(GONE), [&](GDBusError code) {
               return g_error_matches(error, G_DBUS_ERROR, code);
           });
}

// A shared connection whose set-up failed answers every later asker with that failure
// at once, for as long as it is alive; this keeps one alive to the end of the process:
// set up with a cancelled cancellable, its result is left undelivered in a main
// context of its own that nothing ever runs.
void keep_session_bus_failed()
{
    static GMainContext* never_run = nullptr;
    if (never_run)
        return;
    never_run = g_main_context_new();
    auto cancelled = adopt_ref(g_cancellable_new());
    g_cancellable_cancel(cancelled.get());
    g_main_context_push_thread_default(never_run);
    g_bus_get(G_BUS_TYPE_SESSION, cancelled.get(), [](GObject*, GAsyncResult*, gpointer) {}, nullptr);
    g_main_context_pop_thread_default(never_run);
    // The failure comes from a worker thread at once (nothing is read): it is in
    // place once its delivery waits in the context.
    auto give_up_at = Clock::now() + std::chrono::seconds(1);
    while (!g_main_context_pending(never_run) && Clock::now() < give_up_at)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Ends every read and write on the stream's socket at once; the descriptor stays
// GLib's to close.
void shut(GIOStream* stream)
{
    if (G_IS_SOCKET_CONNECTION(stream))
        g_socket_shutdown(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)), TRUE, TRUE, nullptr);
}

// The connection a thread of BusConnector is making, for the hook that keeps its socket.
thread_local BusConnector* t_connecting = nullptr;

// GTK (its portals), dconf and WebKit (which asks the session bus for the
// accessibility bus as it starts its web process) take the process's shared
// connection, and each would wait on a bus that does not answer: 25 s a call, or
// without end while the connection is set up. Given up on, a shared connection that
// was made is closed, its socket shut first so that nothing waits on a write either,
// and kept to the end of the process: every asker gets it closed, and every call on
// it fails at once. The shared connection raises SIGTERM when its peer goes unless
// told otherwise, and a shut socket looks like a peer that went.
void give_up_on_session_bus(GRef<GDBusConnection> connection)
{
    if (!connection) {
        keep_session_bus_failed();
        return;
    }
    static GDBusConnection* closed = nullptr;
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    shut(g_dbus_connection_get_stream(connection.get()));
    g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
    if (!closed)
        closed = connection.release();
}

// The registered copy's GApplication. GLib hands an activation's platform data
// (the launch tokens) to the class's before_emit only, hence a class of its own.
struct QmApplication {
    GApplication parent_instance;
    GtkBackend* backend;
};
struct QmApplicationClass {
    GApplicationClass parent_class;
};

GType qm_application_get_type();
G_DEFINE_TYPE(QmApplication, qm_application, G_TYPE_APPLICATION)

GtkBackend* backend_of(GApplication* application)
{
    return reinterpret_cast<QmApplication*>(application)->backend;
}

void qm_application_before_emit(GApplication* application, GVariant* platform_data)
{
    G_APPLICATION_CLASS(qm_application_parent_class)->before_emit(application, platform_data);
    if (GtkBackend* backend = backend_of(application))
        backend->take_activation_tokens(platform_data);
}

void qm_application_activate(GApplication* application)
{
    if (GtkBackend* backend = backend_of(application))
        backend->application_activated();
}

void qm_application_class_init(QmApplicationClass* application_class)
{
    G_APPLICATION_CLASS(application_class)->before_emit = qm_application_before_emit;
    G_APPLICATION_CLASS(application_class)->activate = qm_application_activate;
}

void qm_application_init(QmApplication* application)
{
    application->backend = nullptr;
}

// Where GApplication exports an application: its identifier as a path.
std::string object_path_for(const std::string& application_id)
{
    std::string path = "/" + application_id;
    for (char& c : path) {
        if (c == '.')
            c = '/';
        else if (c == '-')
            c = '_';
    }
    return path;
}

// This start's launch tokens, as its launcher handed them over, in the platform
// data that GApplication's own starts send.
GVariant* launch_platform_data()
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    auto add = [&](const char* key, const char* variable) {
        const char* value = g_getenv(variable);
        if (value && *value && g_utf8_validate(value, -1, nullptr))
            g_variant_builder_add(&builder, "{sv}", key, g_variant_new_string(value));
    };
    add("desktop-startup-id", "DESKTOP_STARTUP_ID");
    add("activation-token", "XDG_ACTIVATION_TOKEN");
    return g_variant_builder_end(&builder);
}

// Asks the holder of the name to activate; true once it has.
bool activate_running_copy(GDBusConnection* bus, const std::string& bus_name, Clock::time_point give_up_at)
{
    GVariant* reply = g_dbus_connection_call_sync(
        bus, bus_name.c_str(), object_path_for(bus_name).c_str(), "org.freedesktop.Application", "Activate",
        g_variant_new("(@a{sv})", launch_platform_data()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        milliseconds_until(give_up_at), nullptr, nullptr);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

enum class Owner { Held, Free, Silent };

Owner name_owner(GDBusConnection* bus, const std::string& name, Clock::time_point give_up_at)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, milliseconds_until(give_up_at), nullptr,
                                                  &error);
    if (!reply) {
        Owner owner = no_answer(error) ? Owner::Silent : Owner::Free;
        g_error_free(error);
        return owner;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned ? Owner::Held : Owner::Free;
}

// Where a start stands after GLib failed to register it: GLib asks the bus for the
// name and, when another process holds it, asks that process what it offers.
BusName failed_registration(GDBusConnection* bus, const std::string& bus_name, const GError* error,
                            Clock::time_point give_up_at)
{
    switch (name_owner(bus, bus_name, give_up_at)) {
    case Owner::Held:
        // A copy that did not answer: it quits, is stuck, or still waits for its data
        // folder.
        return BusName::NotAnswered;
    case Owner::Silent:
        return BusName::BusSilent;
    case Owner::Free:
        break;
    }
    if (g_dbus_connection_is_closed(bus))
        return BusName::NoBus;
    return holder_went_away(error) ? BusName::HolderGone : BusName::NotTaken;
}

// The X server time a startup notification id carries: "..._TIME<time>".
std::optional<guint32> launch_time(const std::string& startup_id)
{
    auto at = startup_id.rfind("_TIME");
    if (at == std::string::npos)
        return std::nullopt;
    const char* digits = startup_id.c_str() + at + 5;
    char* end = nullptr;
    errno = 0;
    unsigned long long time = std::strtoull(digits, &end, 10);
    if (end == digits || errno != 0 || time > UINT32_MAX)
        return std::nullopt;
    return static_cast<guint32>(time);
}

} // namespace

BusConnector::~BusConnector()
{
    if (m_thread.joinable() && give_up() && m_connection)
        give_up_on_session_bus(GRef<GDBusConnection>(std::exchange(m_connection, nullptr)));
    if (m_connection)
        g_object_unref(m_connection);
    if (m_error)
        g_error_free(m_error);
}

gboolean BusConnector::on_socket_client_event(GSignalInvocationHint*, guint count, const GValue* values, gpointer)
{
    if (!t_connecting || count < 4 || g_value_get_enum(&values[1]) != G_SOCKET_CLIENT_CONNECTED)
        return TRUE;
    auto* connection = g_value_get_object(&values[3]);
    if (connection && G_IS_SOCKET_CONNECTION(connection))
        t_connecting->socket_opened(g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection)));
    return TRUE;
}

void BusConnector::socket_opened(GSocket* socket)
{
    std::lock_guard lock(m_mutex);
    if (m_given_up)
        g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    m_sockets.push_back(take_ref(socket));
}

void BusConnector::start()
{
    if (m_cancellable)
        return;
    m_cancellable = adopt_ref(g_cancellable_new());
    // GDBus connects through a GSocketClient, which shows each socket it opens in
    // its "event" signal, on the connecting thread.
    static const bool hooked = [] {
        g_type_class_ref(G_TYPE_SOCKET_CLIENT);
        g_signal_add_emission_hook(g_signal_lookup("event", G_TYPE_SOCKET_CLIENT), 0, on_socket_client_event,
                                   nullptr, nullptr);
        return true;
    }();
    (void)hooked;
    m_thread = std::thread([this] { connect(); });
}

void BusConnector::connect()
{
    t_connecting = this;
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, m_cancellable.get(), &error);
    t_connecting = nullptr;
    std::lock_guard lock(m_mutex);
    m_connection = connection;
    m_error = error;
    m_done = true;
    m_finished.notify_all();
}

bool BusConnector::give_up()
{
    {
        std::lock_guard lock(m_mutex);
        m_given_up = !m_done;
        if (m_given_up)
            for (auto& socket : m_sockets)
                g_socket_shutdown(socket.get(), TRUE, TRUE, nullptr);
    }
    if (m_given_up)
        g_cancellable_cancel(m_cancellable.get());
    m_thread.join();
    m_sockets.clear();
    return m_given_up;
}

GRef<GDBusConnection> BusConnector::wait(Clock::time_point give_up_at, GError** error)
{
    start();
    if (m_thread.joinable()) {
        bool answered = false;
        {
            std::unique_lock lock(m_mutex);
            answered = m_finished.wait_until(lock, give_up_at, [this] { return m_done; });
        }
        if (answered) {
            m_thread.join();
            m_sockets.clear();
        } else if (give_up()) {
            // Made at the last moment all the same, it is closed with the rest.
            give_up_on_session_bus(GRef<GDBusConnection>(std::exchange(m_connection, nullptr)));
            g_clear_error(&m_error);
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the session bus did not answer in time");
            return nullptr;
        }
    }
    if (!m_connection && m_error)
        g_propagate_error(error, std::exchange(m_error, nullptr));
    return GRef<GDBusConnection>(std::exchange(m_connection, nullptr));
}

void GtkBackend::start_bus_connection()
{
    m_bus_connector.start();
}

BusName GtkBackend::register_application(const std::string& bus_name, Clock::time_point give_up_at)
{
    unregister_application();
    if (!g_application_id_is_valid(bus_name.c_str()))
        return BusName::NoBus;
    if (!m_bus) {
        if (m_bus_silent)
            return BusName::BusSilent;
        // The process's one connection, which GApplication then uses too. A bus that
        // takes the connection but never answers (a frozen daemon) is given up on.
        GError* error = nullptr;
        m_bus = m_bus_connector.wait(give_up_at, &error);
        if (!m_bus) {
            m_bus_silent = error && no_answer(error);
            g_clear_error(&error);
            return m_bus_silent ? BusName::BusSilent : BusName::NoBus;
        }
    }

    auto* made = static_cast<QmApplication*>(g_object_new(qm_application_get_type(), "application-id",
                                                          bus_name.c_str(), "flags", G_APPLICATION_DEFAULT_FLAGS,
                                                          nullptr));
    auto application = adopt_ref(G_APPLICATION(made));
    auto cancellable = adopt_ref(g_cancellable_new());
    GError* error = nullptr;
    bool registered = false;
    {
        CancelledAt cancelled(cancellable.get(), give_up_at);
        registered = g_application_register(application.get(), cancellable.get(), &error);
    }
    if (!registered) {
        BusName answer = failed_registration(m_bus.get(), bus_name, error, give_up_at);
        g_error_free(error);
        if (answer == BusName::BusSilent)
            bus_went_silent();
        return answer;
    }
    if (g_application_get_is_remote(application.get()))
        return activate_running_copy(m_bus.get(), bus_name, give_up_at) ? BusName::HandedOver : BusName::NotAnswered;
    made->backend = this;
    m_application = application.release();
    return BusName::Owned;
}

void GtkBackend::unregister_application()
{
    if (!m_application)
        return;
    reinterpret_cast<QmApplication*>(m_application)->backend = nullptr;
    // Gone, it is no longer exported and its name is given back.
    g_object_unref(std::exchange(m_application, nullptr));
}

void GtkBackend::hold_name_until_exit(const std::string& name)
{
    if (!m_bus)
        return;
    // Sent without waiting for the answer: the bus takes one connection's messages
    // in order, so it holds this name before it lets go of any name given back after
    // it, and before an answer this process sends later reaches its caller. The
    // connection, and the name with it, goes when the process ends.
    constexpr guint32 DO_NOT_QUEUE = 4;
    g_dbus_connection_call(m_bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", g_variant_new("(su)", name.c_str(), DO_NOT_QUEUE), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

bool GtkBackend::bus_name_owned(const std::string& name, Clock::time_point give_up_at)
{
    if (!m_bus)
        return false;
    Owner owner = name_owner(m_bus.get(), name, give_up_at);
    if (owner == Owner::Silent)
        bus_went_silent();
    return owner == Owner::Held;
}

void GtkBackend::bus_went_silent()
{
    m_bus_silent = true;
    give_up_on_session_bus(std::move(m_bus));
}

bool GtkBackend::open_display()
{
    if (!m_bus_silent)
        return gtk_init_check(nullptr, nullptr);
    // GTK's accessibility bridge finds its bus through the session bus, on a
    // connection of its own that waits for an answer without end; with a session bus
    // that does not answer, accessibility cannot work in this run anyway. Kept out for
    // the display's opening only, so that nothing the process starts later inherits
    // the setting.
    const char* before = g_getenv("NO_AT_BRIDGE");
    std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    bool opened = gtk_init_check(nullptr, nullptr);
    if (kept)
        g_setenv("NO_AT_BRIDGE", kept->c_str(), TRUE);
    else
        g_unsetenv("NO_AT_BRIDGE");
    return opened;
}

void GtkBackend::take_activation_tokens(GVariant* platform_data)
{
    m_activation = {};
    if (!platform_data || !g_variant_is_of_type(platform_data, G_VARIANT_TYPE_VARDICT))
        return;
    const char* text = nullptr;
    if (g_variant_lookup(platform_data, "desktop-startup-id", "&s", &text))
        m_activation.startup_id = text;
    if (g_variant_lookup(platform_data, "activation-token", "&s", &text))
        m_activation.activation_token = text;
}

void GtkBackend::application_activated()
{
    Activation activation = std::exchange(m_activation, {});
    if (m_host)
        m_host->activated(activation);
}

void present_for_activation(GtkWindow* window, const Activation& activation)
{
    GtkWidget* widget = GTK_WIDGET(window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
        // The launch's own time lets the window manager weigh the request against
        // what the user did since; a start without one (from a terminal) asked now.
        GdkWindow* native = gtk_widget_get_window(widget);
        if (auto launched = launch_time(activation.startup_id))
            time = *launched;
        else if (native)
            time = gdk_x11_get_server_time(native);
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display) && !activation.activation_token.empty())
        gdk_wayland_display_set_startup_notification_id(display, activation.activation_token.c_str());
#endif
    gtk_window_present_with_time(window, time);
    // The launcher shows the start as under way until someone says it is done.
    if (!activation.startup_id.empty())
        gdk_display_notify_startup_complete(display, activation.startup_id.c_str());
}

} // namespace qm::platform::gtk

// One running copy per user, on the session bus. The running copy registers a
// GApplication under the bundle identifier: GLib takes the name and exports the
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

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace qm::platform::gtk {

namespace {

// How long a later start waits for the running copy's answer. A copy whose loop
// runs answers at once, one still starting as soon as its loop runs.
constexpr int ACTIVATE_TIMEOUT_MS = 5000;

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
bool activate_running_copy(GDBusConnection* bus, const std::string& application_id)
{
    GVariant* reply = g_dbus_connection_call_sync(
        bus, application_id.c_str(), object_path_for(application_id).c_str(), "org.freedesktop.Application",
        "Activate", g_variant_new("(@a{sv})", launch_platform_data()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        ACTIVATE_TIMEOUT_MS, nullptr, nullptr);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

bool name_has_owner(GDBusConnection* bus, const std::string& name)
{
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, ACTIVATE_TIMEOUT_MS, nullptr, nullptr);
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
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

BusName GtkBackend::register_application(const std::string& application_id)
{
    unregister_application();
    if (!g_application_id_is_valid(application_id.c_str()))
        return BusName::NoBus;
    // The process's one connection, which GApplication then uses too.
    auto bus = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus)
        return BusName::NoBus;

    auto* made = static_cast<QmApplication*>(g_object_new(qm_application_get_type(), "application-id",
                                                          application_id.c_str(), "flags",
                                                          G_APPLICATION_DEFAULT_FLAGS, nullptr));
    auto application = adopt_ref(G_APPLICATION(made));
    if (!g_application_register(application.get(), nullptr, nullptr)) {
        // Taken by a copy that did not answer GLib's first question (it quits, or is
        // stuck), or refused by the bus: then the name tells nothing.
        return name_has_owner(bus.get(), application_id) ? BusName::NotAnswered : BusName::NoBus;
    }
    if (g_application_get_is_remote(application.get()))
        return activate_running_copy(bus.get(), application_id) ? BusName::HandedOver : BusName::NotAnswered;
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

/*
 * Connects to a D-Bus message bus at a given address in two ways. BusProbe lists the names that
 * start with a prefix and asks the bus daemon for the process of each. BusCallWatch makes its
 * connection a monitor for method calls of one member. Its filter runs on GDBus's worker thread
 * and appends each call to a shared Seen record under its mutex, then wakes wait_for, which sleeps
 * on the same condition variable. Seen outlives the watch through a shared_ptr copy held as the
 * filter's user data.
 */
#include "bus_probe.h"

#include <gio/gio.h>

#include <algorithm>

namespace qm::test {

namespace {

constexpr const char* BUS = "org.freedesktop.DBus";
constexpr const char* BUS_PATH = "/org/freedesktop/DBus";

// Authenticates as a client and registers with the bus. Returns null on any failure, which the
// classes keep as a null m_bus and report through connected() and watching().
GDBusConnection* connect(const std::string& address)
{
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// A call to the bus itself; its reply, or null.
GVariant* ask_bus(GDBusConnection* bus, const char* interface, const char* method, GVariant* parameters,
                  const char* reply_type)
{
    // Waits at most 10 s. GDBus checks the reply against reply_type, so a mismatched reply or an
    // error both come back as null.
    return g_dbus_connection_call_sync(bus, BUS, BUS_PATH, interface, method, parameters,
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
}

// The call a monitor sees, as the test looks at it.
BusCall call_of(GDBusMessage* message)
{
    BusCall call;
    if (const char* member = g_dbus_message_get_member(message))
        call.member = member;
    if (const char* destination = g_dbus_message_get_destination(message))
        call.destination = destination;
    GVariant* body = g_dbus_message_get_body(message);
    // A call with no arguments may have no body. A first argument that is not a string leaves
    // first_argument empty.
    if (body && g_variant_n_children(body) > 0) {
        GVariant* first = g_variant_get_child_value(body, 0);
        if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING))
            call.first_argument = g_variant_get_string(first, nullptr);
        g_variant_unref(first);
    }
    return call;
}

GDBusMessage* seen_by_watch(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data)
{
    // Replies to the watch's own calls go on to it.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    // data is the heap-allocated shared_ptr that the constructor registered with the filter.
    auto& seen = **static_cast<std::shared_ptr<BusCallWatch::Seen>*>(data);
    {
        // The lock is released before notify_all, so a woken waiter can take it at once.
        std::lock_guard lock(seen.mutex);
        seen.calls.push_back(call_of(message));
    }
    seen.changed.notify_all();
    // A call is another's, seen by the monitor: it is not answered.
    g_object_unref(message);
    return nullptr;
}

} // namespace

BusProbe::BusProbe(const std::string& address) : m_bus(connect(address)) {}

BusProbe::~BusProbe()
{
    if (m_bus)
        g_object_unref(m_bus);
}

std::map<std::string, pid_t> BusProbe::names(const std::string& prefix)
{
    std::map<std::string, pid_t> found;
    if (!m_bus)
        return found;
    GVariant* listed = ask_bus(m_bus, BUS, "ListNames", nullptr, "(as)");
    if (!listed)
        return found;
    GVariantIter* names = nullptr;
    const char* name = nullptr;
    g_variant_get(listed, "(as)", &names);
    // "&s" borrows each string from the iterator, and g_variant_iter_loop frees each item as the
    // loop moves on.
    while (g_variant_iter_loop(names, "&s", &name)) {
        // substr clamps to the name's length, so a name shorter than the prefix never matches. An
        // empty prefix matches every name, unique names like ":1.4" included.
        if (std::string_view(name).substr(0, prefix.size()) != prefix)
            continue;
        GVariant* process = ask_bus(m_bus, BUS, "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
        guint32 pid = 0;
        if (process) {
            g_variant_get(process, "(u)", &pid);
            g_variant_unref(process);
        }
        // pid is 0 when the bus gave no answer, for example when the name went away after
        // ListNames.
        found[name] = pid_t(pid);
    }
    g_variant_iter_free(names);
    g_variant_unref(listed);
    return found;
}

BusCallWatch::BusCallWatch(const std::string& address, const std::string& member) : m_bus(connect(address))
{
    if (!m_bus)
        return;
    // The filter runs on the connection's own thread, which may outlast this object:
    // it holds the calls seen by a reference of its own.
    g_dbus_connection_add_filter(m_bus, seen_by_watch, new std::shared_ptr<Seen>(m_seen),
                                 [](gpointer data) { delete static_cast<std::shared_ptr<Seen>*>(data); });
    // The rule matches only method calls of `member`, sent by any connection.
    const std::string rule = "type='method_call',member='" + member + "'";
    // The null terminator ends the string array that "^as" reads.
    const char* rules[] = {rule.c_str(), nullptr};
    // The filter is already in place before this call, so no call seen after the connection
    // becomes a monitor is missed. On failure the connection is dropped, and watching() reports
    // false.
    GVariant* reply = ask_bus(m_bus, "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                              g_variant_new("(^asu)", rules, 0u), "()");
    if (reply) {
        g_variant_unref(reply);
    } else {
        g_object_unref(m_bus);
        m_bus = nullptr;
    }
}

BusCallWatch::~BusCallWatch()
{
    if (!m_bus)
        return;
    // Closing ends the monitor on the bus side. If a call is still in flight on the worker thread,
    // the filter's own reference keeps Seen alive.
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
}

bool BusCallWatch::wait_for(size_t count, const std::function<bool(const BusCall&)>& which,
                            std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_seen->mutex);
    // Every wake recounts all the calls seen since the watch was made, not just new ones. Two
    // waits for count 1 are both met by the same call, and a count of 0 returns true at once.
    return m_seen->changed.wait_for(lock, limit, [&] {
        return size_t(std::count_if(m_seen->calls.begin(), m_seen->calls.end(), which)) >= count;
    });
}

} // namespace qm::test

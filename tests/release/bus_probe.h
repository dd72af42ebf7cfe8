#pragma once
// The test's own look at a session bus, from outside the program: which process holds
// which name, and the questions that starts ask on it as they ask them.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

struct _GDBusConnection;

namespace qm::test {

// A connection of the test's own to the bus at `address`.
class BusProbe {
public:
    explicit BusProbe(const std::string& address);
    ~BusProbe();
    BusProbe(const BusProbe&) = delete;
    BusProbe& operator=(const BusProbe&) = delete;

    bool connected() const { return m_bus != nullptr; }

    // The names on the bus that start with `prefix` (ListNames), each with the
    // process of the connection that holds it.
    std::map<std::string, pid_t> names(const std::string& prefix);

private:
    _GDBusConnection* m_bus = nullptr;
};

// A method call seen on the bus: its member and destination, and its first argument
// when that is a string.
struct BusCall {
    std::string member;
    std::string destination;
    std::string first_argument;
};

// Sees the method calls named `member` that anyone sends on the bus at `address`,
// from the moment it is made (a monitor connection: it sends nothing once watching).
class BusCallWatch {
public:
    BusCallWatch(const std::string& address, const std::string& member);
    ~BusCallWatch();
    BusCallWatch(const BusCallWatch&) = delete;
    BusCallWatch& operator=(const BusCallWatch&) = delete;

    bool watching() const { return m_bus != nullptr; }

    // Waits until `count` of the calls seen are `which`; false after `limit`.
    bool wait_for(size_t count, const std::function<bool(const BusCall&)>& which, std::chrono::milliseconds limit);

    // What the watch's connection hands over, from its own thread.
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<BusCall> calls;
    };

private:
    _GDBusConnection* m_bus = nullptr;
    std::shared_ptr<Seen> m_seen = std::make_shared<Seen>();
};

} // namespace qm::test

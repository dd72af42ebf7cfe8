#pragma once
// A session bus that stops answering at a chosen step and keeps every connection
// open, as a daemon that hangs part way: it listens on a unix socket, speaks the
// D-Bus authentication (SASL EXTERNAL) and messages up to that step, and from there
// on answers nothing. It records who connected and every call each connection made,
// so a test can tell whether a program went on using a bus that stopped answering.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace qm::test {

class StandInBus {
public:
    // The first step the bus leaves unanswered; every step before it is answered as
    // a bus daemon answers it.
    enum class SilentAt {
        Accept,          // the connection waits in the socket's queue, never taken
        Authentication,  // taken, but the client's AUTH gets no answer
        Hello,           // authenticated; the bus's first call (Hello) gets no answer
        RequestName,     // Hello answered; no call after it is
        HolderQuestion,  // a name asked for is held by another client ("exists"); the
                         // question to its holder and every later call get no answer
    };
    static std::string_view name(SilentAt step);

    struct Connection {
        std::chrono::steady_clock::time_point at;  // when it reached the bus
        pid_t peer = 0;                            // the process that connected
        std::string program;                       // its name, as it connected
        std::vector<std::string> calls;            // the members it called, in order
    };

    // Listens on a socket in `folder`.
    StandInBus(const std::filesystem::path& folder, SilentAt silent_at);
    ~StandInBus();
    StandInBus(const StandInBus&) = delete;
    StandInBus& operator=(const StandInBus&) = delete;

    // The value for DBUS_SESSION_BUS_ADDRESS, or empty when the bus could not listen.
    const std::string& address() const { return m_address; }

    // Every connection made so far, also those still waiting to be taken.
    std::vector<Connection> connections();

    // Ends every connection, as a bus that goes away does.
    void hang_up();

private:
    struct Client;
    void serve();
    void take_waiting_connections();
    void read_from(Client& client);
    void answer_authentication(Client& client);
    void answer_messages(Client& client);

    const SilentAt m_silent_at;
    std::string m_address;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::mutex m_mutex;
    std::vector<Client> m_clients;
    bool m_hang_up = false;
    bool m_stop = false;
    std::thread m_server;
};

} // namespace qm::test

#pragma once
// A private desktop for programs that open windows: an X server (Xvfb on the first
// free display, without TCP), a window manager (openbox; maximize, full screen and
// size hints need one) and a session bus. Each is stopped when its object goes.

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace qm::test {

class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // ":N", or empty when the server did not start.
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

class WindowManager {
public:
    // Starts openbox on `display` with a configuration written into `folder`, and
    // waits until it has taken the screen.
    WindowManager(const std::string& display, const std::filesystem::path& folder);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool running() const { return m_running; }

private:
    pid_t m_pid = -1;
    bool m_running = false;
};

// A session bus of its own (dbus-daemon), where programs given its address meet as
// on a desktop. It starts no services on demand: what the programs ask of a desktop
// beyond the bus (accessibility, portals) is not there, and nothing outlives it.
class SessionBus {
public:
    // Its configuration is written into `folder`.
    explicit SessionBus(const std::filesystem::path& folder);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The value for DBUS_SESSION_BUS_ADDRESS, or empty when the bus did not start.
    const std::string& address() const { return m_address; }
    // The daemon's process, for tests that stop it (SIGSTOP) to see what waits on it.
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    std::string m_address;
};

} // namespace qm::test

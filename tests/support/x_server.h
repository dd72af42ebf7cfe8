#pragma once
// A private desktop for programs that open windows: an X server (Xvfb on the first
// free display, without TCP) and a window manager (openbox; maximize, full screen
// and size hints need one). Each is stopped when its object goes.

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

} // namespace qm::test

#pragma once
// A private X server for tests that open windows: Xvfb on the first free display,
// without TCP, stopped when the object goes.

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

} // namespace qm::test

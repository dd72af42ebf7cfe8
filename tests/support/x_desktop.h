#pragma once
// A program's windows on the X display as a user meets them, from outside the
// program: found by the program's process, minimized from the title bar, closed by
// the window manager's close button, Ctrl+Q typed on the keyboard (XTest), and what
// the window manager says of them (their state, the active window).

#include <chrono>
#include <string>
#include <sys/types.h>

struct _XDisplay; // Xlib's Display

namespace qm::test {

using XWindowId = unsigned long;

class XDesktop {
public:
    explicit XDesktop(const std::string& display);
    ~XDesktop();
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    bool connected() const { return m_display != nullptr; }

    // The first top-level window of process `pid` shown on the screen (mapped, at any
    // depth below a window manager's frame); 0 when none is shown within `limit`.
    XWindowId wait_for_window(pid_t pid, std::chrono::milliseconds limit);

    // Asks the window manager to minimize the window, as its title bar's button does.
    void minimize(XWindowId window);

    // Asks the window to close, as a window manager does for its close button
    // (WM_DELETE_WINDOW).
    bool close(XWindowId window);

    // Gives the window the keyboard focus and types Ctrl+Q on the keyboard.
    bool press_ctrl_q(XWindowId window);

    // The window's WM_STATE as its window manager set it (NormalState, IconicState),
    // or -1 when it has none.
    long state(XWindowId window);

    // The window the window manager holds active (_NET_ACTIVE_WINDOW), or 0.
    XWindowId active_window();

private:
    XWindowId shown_window(XWindowId parent, pid_t pid);

    _XDisplay* m_display = nullptr;
};

} // namespace qm::test

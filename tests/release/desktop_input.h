#pragma once
// What a user does to a program's window on the X display, from outside the program:
// the window manager's close request, and keys typed on the keyboard (XTest).

#include <chrono>
#include <string>
#include <sys/types.h>

struct _XDisplay; // Xlib's Display

namespace qm::test {

using XWindowId = unsigned long;

class DesktopInput {
public:
    explicit DesktopInput(const std::string& display);
    ~DesktopInput();
    DesktopInput(const DesktopInput&) = delete;
    DesktopInput& operator=(const DesktopInput&) = delete;

    bool connected() const { return m_display != nullptr; }

    // The first top-level window of process `pid` to be shown on the screen; 0 when
    // none is shown within `limit`.
    XWindowId wait_for_window(pid_t pid, std::chrono::milliseconds limit);

    // Asks the window to close, as a window manager does for its close button
    // (WM_DELETE_WINDOW).
    bool close(XWindowId window);

    // Gives the window the keyboard focus and types Ctrl+Q on the keyboard.
    bool press_ctrl_q(XWindowId window);

private:
    XWindowId shown_window(pid_t pid);

    _XDisplay* m_display = nullptr;
};

} // namespace qm::test

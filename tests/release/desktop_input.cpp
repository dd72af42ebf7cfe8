/*
 * Acts on an X display from outside the program through one Display connection, opened in the
 * constructor and used by every method. wait_for_window polls the root window's children every 5
 * ms for a viewable, non-override-redirect window whose _NET_WM_PID is the given process. close
 * sends that window the window manager's WM_DELETE_WINDOW message, and press_ctrl_q focuses it and
 * fakes the key chord through XTest. The error handler installed by the constructor is
 * process-wide.
 */
#include "desktop_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <thread>

namespace qm::test {

namespace {

using namespace std::chrono_literals;

// The _NET_WM_PID that the toolkit sets on its top-level windows; 0 if none.
pid_t window_pid(Display* display, Window window)
{
    Atom property = XInternAtom(display, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    // Xlib returns format-32 items as longs, hence the unsigned long read. A property of another
    // type comes back with a count of 0, which leaves pid at 0.
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success
        && data && count == 1 && format == 32)
        pid = pid_t(*reinterpret_cast<unsigned long*>(data));
    if (data)
        XFree(data);
    return pid;
}

bool shown_top_level(Display* display, Window window)
{
    XWindowAttributes attributes;
    // IsViewable requires the window and all its ancestors to be mapped. Override-redirect windows
    // such as menus and tooltips are excluded. A window that has gone makes the attributes call
    // return 0.
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable
        && !attributes.override_redirect;
}

// A window may go between two requests about it; Xlib's default handler would end
// the test program for that.
int ignore_error(Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

DesktopInput::DesktopInput(const std::string& display) : m_display(XOpenDisplay(display.c_str()))
{
    // Installed even when XOpenDisplay failed. It replaces the handler for every display in the
    // process.
    XSetErrorHandler(ignore_error);
}

DesktopInput::~DesktopInput()
{
    if (m_display)
        XCloseDisplay(m_display);
}

XWindowId DesktopInput::shown_window(pid_t pid)
{
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    XWindowId found = 0;
    if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count))
        return 0;
    // Only direct children of the root are examined, in XQueryTree's bottom-to-top stacking order,
    // so the lowest matching window wins.
    for (unsigned int i = 0; i < count && !found; ++i)
        if (window_pid(m_display, children[i]) == pid && shown_top_level(m_display, children[i]))
            found = children[i];
    if (children)
        XFree(children);
    return found;
}

XWindowId DesktopInput::wait_for_window(pid_t pid, std::chrono::milliseconds limit)
{
    if (!m_display)
        return 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    XWindowId window = 0;
    // With a limit of 0 ms, shown_window runs exactly once: if it finds nothing, now < deadline is
    // already false, and 0 is returned.
    while (!(window = shown_window(pid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return window;
}

bool DesktopInput::close(XWindowId window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With no event mask, the event goes to the client that created the window. The result is
    // XSendEvent's status.
    bool sent = XSendEvent(m_display, window, False, NoEventMask, &event) != 0;
    // Waits until the server has handled the send, so any timing taken after the return starts
    // from delivery.
    XSync(m_display, False);
    return sent;
}

bool DesktopInput::press_ctrl_q(XWindowId window)
{
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(m_display, &event_base, &error_base, &major, &minor))
        return false;
    XSetInputFocus(m_display, window, RevertToParent, CurrentTime);
    KeyCode control = XKeysymToKeycode(m_display, XK_Control_L);
    KeyCode q = XKeysymToKeycode(m_display, XK_q);
    // Press Control, press q, release q, release Control: this order makes the Ctrl+Q chord.
    XTestFakeKeyEvent(m_display, control, True, CurrentTime);
    XTestFakeKeyEvent(m_display, q, True, CurrentTime);
    XTestFakeKeyEvent(m_display, q, False, CurrentTime);
    XTestFakeKeyEvent(m_display, control, False, CurrentTime);
    XSync(m_display, False);
    return true;
}

} // namespace qm::test

/*
 * Holds one Xlib connection for tests that act on another program's windows from outside it. A
 * window is found by walking the window tree from the root for a viewable, non-override-redirect
 * window whose _NET_WM_PID equals the process id, repeating the walk until a deadline. The other
 * calls send requests about a window found that way, or read properties the window manager keeps
 * up to date. A process-wide error handler, set at construction, stops a window that vanishes
 * between requests from ending the test program.
 */
#include "support/x_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <optional>
#include <thread>

namespace qm::test {

namespace {

using namespace std::chrono_literals;

// A 32-bit property of one item (a CARDINAL, a WINDOW, WM_STATE's first field).
std::optional<long> property_of(Display* display, Window window, const char* property, Atom type)
{
    Atom actual_type;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> value;
    // Asks for one item of the wanted type. A missing property, a property of another type or one
    // not in 32-bit format yields no value. Xlib returns 32-bit items as longs, which is why the
    // data is read as a long.
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 1, False, type, &actual_type,
                           &format, &count, &after, &data)
            == Success
        && data && count == 1 && format == 32)
        value = *reinterpret_cast<long*>(data);
    if (data)
        XFree(data);
    return value;
}

bool shown_top_level(Display* display, Window window)
{
    XWindowAttributes attributes;
    // Only a viewable window that the window manager may manage counts; windows that set
    // override-redirect are skipped.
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

XDesktop::XDesktop(const std::string& display) : m_display(XOpenDisplay(display.c_str()))
{
    // This runs even when XOpenDisplay failed. The handler is process-wide, so it covers every
    // connection in the test program.
    XSetErrorHandler(ignore_error);
}

XDesktop::~XDesktop()
{
    if (m_display)
        XCloseDisplay(m_display);
}

// The toolkit sets _NET_WM_PID on its top-level windows; a window manager puts them
// into frames of its own, so they are looked for at every depth.
XWindowId XDesktop::shown_window(XWindowId parent, pid_t pid)
{
    // The window itself is tried first, then its children depth-first, so the first match in
    // XQueryTree's order wins.
    if (property_of(m_display, parent, "_NET_WM_PID", XA_CARDINAL) == pid && shown_top_level(m_display, parent))
        return parent;
    Window root, parent_return;
    Window* children = nullptr;
    unsigned int count = 0;
    // If a window goes away during the walk, XQueryTree fails and that branch answers 0.
    if (!XQueryTree(m_display, parent, &root, &parent_return, &children, &count))
        return 0;
    XWindowId found = 0;
    for (unsigned int i = 0; i < count && !found; ++i)
        found = shown_window(children[i], pid);
    if (children)
        XFree(children);
    return found;
}

XWindowId XDesktop::wait_for_window(pid_t pid, std::chrono::milliseconds limit)
{
    if (!m_display)
        return 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    XWindowId window = 0;
    // Polls every 5 ms. The tree is walked at least once even with a zero limit, and the last
    // walk's result is returned.
    while (!(window = shown_window(DefaultRootWindow(m_display), pid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return window;
}

void XDesktop::minimize(XWindowId window)
{
    XIconifyWindow(m_display, window, DefaultScreen(m_display));
    XFlush(m_display);
}

bool XDesktop::close(XWindowId window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // Sent directly to the window with an empty event mask. The result only says whether Xlib
    // could send the event, not whether the window closed. XSync delivers any error from a
    // vanished window to the ignoring handler before returning.
    bool sent = XSendEvent(m_display, window, False, NoEventMask, &event) != 0;
    XSync(m_display, False);
    return sent;
}

bool XDesktop::press_ctrl_q(XWindowId window)
{
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(m_display, &event_base, &error_base, &major, &minor))
        return false;
    XSetInputFocus(m_display, window, RevertToParent, CurrentTime);
    KeyCode control = XKeysymToKeycode(m_display, XK_Control_L);
    KeyCode q = XKeysymToKeycode(m_display, XK_q);
    // Control goes down before q and comes up after it, so the q arrives while Control is held.
    XTestFakeKeyEvent(m_display, control, True, CurrentTime);
    XTestFakeKeyEvent(m_display, q, True, CurrentTime);
    XTestFakeKeyEvent(m_display, q, False, CurrentTime);
    XTestFakeKeyEvent(m_display, control, False, CurrentTime);
    XSync(m_display, False);
    return true;
}

long XDesktop::state(XWindowId window)
{
    Atom wm_state = XInternAtom(m_display, "WM_STATE", False);
    // WM_STATE is stored with a property type that is the atom of the same name. A window the
    // manager has not managed yet has no such property, which gives -1.
    return property_of(m_display, window, "WM_STATE", wm_state).value_or(-1);
}

XWindowId XDesktop::active_window()
{
    return property_of(m_display, DefaultRootWindow(m_display), "_NET_ACTIVE_WINDOW", XA_WINDOW).value_or(0);
}

} // namespace qm::test

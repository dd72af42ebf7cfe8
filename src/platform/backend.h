#pragma once
// What a backend (gtk/ for real windows, sim/ for tests) implements, and what it may
// ask of the platform core. The core owns windows, hooks, components, the bridge and
// the run events; a backend only makes native windows and reports what happens.

#include "base/result.h"
#include "base/url.h"
#include "platform/events.h"
#include "platform/local_page.h"
#include "platform/menu.h"
#include "platform/types.h"
#include "platform/window.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::context {
struct WindowIcon;
}

namespace qm::platform {

// One native window with its web view. Called on the main thread only.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    virtual Result<void> navigate(const base::Url& url) = 0;
    virtual Result<void> eval(std::string_view script) = 0;
    virtual Result<base::Url> url() = 0;
    virtual Result<std::string> title() = 0;
    virtual Result<void> close() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_decorated() = 0;
    virtual Result<bool> is_resizable() = 0;
    virtual Result<bool> is_fullscreen() = 0;
    virtual Result<void> set_decorations(bool decorated) = 0;
    virtual Result<void> set_outer_position(PhysicalPosition position) = 0;
    virtual Result<void> set_inner_size(PhysicalSize size) = 0;
    virtual Result<void> maximize() = 0;
    virtual Result<void> set_fullscreen(bool fullscreen) = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> set_focus() = 0;
    // Shows the window and gives it the focus for a later start of the application,
    // with that start's launch tokens: un-minimized, raised, focused as of its launch.
    virtual Result<void> bring_to_front(const Activation& activation) = 0;
};

// A call arriving over the bridge, before the access check.
struct IpcRequest {
    std::string window_label;
    std::string webview_label;
    std::string command;
    // As the engine reported it (the Origin header of the scheme request that made
    // the call or opened its session), never the page's claim.
    std::string origin;
    std::string invoke_key;   // as the page sent it
    std::string body;         // JSON arguments text (may be empty)
};

// Answer to an IPC request. `answered` false: dropped, the page gets no answer
// and the backend lets go of everything it holds for the call.
struct IpcResponse {
    bool answered = false;
    bool ok = false;
    std::string body;  // JSON text when ok, error text otherwise
};

// The platform core as a backend sees it. Every call on the main thread, except
// ipc_request(), whose reply may come from any thread (the backend marshals it).
class BackendHost {
public:
    virtual ~BackendHost() = default;

    // The loop runs: the core builds start windows, sets up assets, runs the setup
    // hook, then reports Ready.
    virtual void loop_ready() = 0;

    // Hooks of the window with this label. A backend calls them for every frame's
    // navigation action and redirect (navigation), for page-opened windows
    // (new_window) and for capture requests (media; a combined audio+video request
    // is asked as Microphone then Camera, and the backend combines the answers).
    virtual bool navigation_requested(const std::string& label, const base::Url& url) = 0;
    virtual NewWindowResponse new_window_requested(const std::string& label, const base::Url& url,
                                                   NewWindowFeatures features) = 0;
    virtual MediaAnswer media_requested(const std::string& label, MediaKind kind) = 0;

    // The top frame of the window's web view committed a page (navigation, reload, or
    // a page restored from the back/forward cache): what the page before it
    // registered with the core (event listeners) is forgotten. A restored page's
    // bridge object registers its listeners again.
    virtual void page_changed(const std::string& /*label*/) {}

    virtual void window_event(const std::string& label, const WindowEvent& event) = 0;
    virtual void menu_item_activated(const std::string& id) = 0;

    // The user or the system asks to quit (Quit item, last window closed, signal).
    virtual void quit_requested(int exit_code) = 0;

    // A dropped call (wrong key, nothing built) is replied to before this returns,
    // with `answered` false; an admitted or refused one is answered once, later or
    // at once, from any thread.
    virtual void ipc_request(IpcRequest request, std::function<void(IpcResponse)> reply) = 0;

    // Content of an embedded asset for the local page scheme ("/index.html").
    virtual std::optional<std::vector<uint8_t>> asset(std::string_view path) = 0;

    // Scripts every web view gets at document start, top frame: the bridge's own
    // script (with the run's invoke key) and the components' page scripts.
    virtual std::vector<std::string> page_scripts() = 0;

    // The application's icon (RGBA, 4 bytes a pixel) for every window it opens, or
    // null for none. Any thread; the pixels stay put as long as the host lives.
    virtual const context::WindowIcon* window_icon() { return nullptr; }

    // A later start of the application handed over to this one (which holds the
    // application's name on the session bus): its main window comes to the front.
    // May come before loop_ready() has run.
    virtual void activated(const Activation& /*activation*/) {}
};

// Where a start stands under the application's name on the session bus.
enum class BusName {
    Owned,        // this process answers for the application from now on
    NoBus,        // no session bus to be had: the name tells nothing
    BusSilent,    // the session bus did not answer in time: the name tells nothing
    NotTaken,     // the session bus answers, but would not give this start the name
    HandedOver,   // a running copy holds it and answered the activation
    NotAnswered,  // a running copy holds it but did not answer (it is quitting, or stuck)
    HolderGone,   // the copy that held it went away before it answered: the name is free
};

class Backend {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Backend() = default;

    // Begins connecting to the session bus in the background, so that the connection
    // is made while the rest of the start runs (register_application() waits for it,
    // as long as it would wait itself). Optional: without it, register_application()
    // connects.
    virtual void start_bus_connection() {}
    // One running copy per user and data folder (AppBuilder::single_instance). Called
    // at build before attach() and before anything else, again after NotAnswered
    // and HolderGone.
    // Takes the name `bus_name` on the session bus; when a running copy holds it, asks
    // that copy to bring its window forward instead, passing on this start's
    // Activation. A bus or a copy that has not answered by `give_up_at` is given up
    // on (BusSilent, NotAnswered). Once Owned, later starts reach the host's
    // activated() while the loop runs.
    virtual BusName register_application(const std::string& bus_name, Clock::time_point give_up_at) = 0;
    // Lets go of the name: later starts no longer reach this process. Safe when it
    // holds none.
    virtual void unregister_application() = 0;
    // Takes `name` on the bus this process registered on (nothing without one) and
    // holds it until the process ends. Ordered before anything this process sends
    // the bus afterwards.
    virtual void hold_name_until_exit(const std::string& name) = 0;
    // Whether some process holds `name` on this start's session bus; false without
    // a bus, or one that has not answered by `give_up_at`.
    virtual bool bus_name_owned(const std::string& name, Clock::time_point give_up_at) = 0;

    // Called once by the core at build, before any other call but the two above.
    virtual Result<void> attach(BackendHost& host) = 0;

    virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec) = 0;
    virtual Result<void> set_menu(const Menu& menu) = 0;

    // Posts a task to the main thread's loop; safe from any thread.
    virtual Result<void> post(std::function<void()> task) = 0;

    // Runs the loop on the calling thread: reports loop_ready() once it runs, returns
    // the exit status after quit().
    virtual int run() = 0;
    virtual void quit(int exit_code) = 0;

    virtual std::vector<Monitor> monitors() = 0;
    virtual Result<void> open_with_system(const std::string& url) = 0;
};

// The bridge's object in the top frame of every page (window.__QM_BRIDGE__):
// invoke(cmd, args) gives a promise of the answer; listen(event, handler) gives a
// promise of an unlisten function. A call still waiting for its answer when the page
// was left fails with an "AbortError" DOMException if the page comes back from the
// back/forward cache.
inline constexpr std::string_view BRIDGE_PAGE_OBJECT = "__QM_BRIDGE__";

// The bridge's request scheme (not a page scheme). A call made by fetch, from any
// frame: POST qmipc://localhost/<percent-encoded command> with the JSON arguments as
// body and the invoke key in the "Qm-Invoke-Key" header. A dropped call fails as a
// request to an unreachable address would: a network error, no status, no text.
// Such a call needs no session, so a page restored from the back/forward cache
// makes it as before.
inline constexpr std::string_view IPC_SCHEME = "qmipc";
inline constexpr std::string_view INVOKE_KEY_HEADER = "Qm-Invoke-Key";

// The faster way, which the page object takes: a script message with a reply to
// the handler "qmBridge", within a session. A document opens one with a POST to
// qmipc://localhost/ carrying the "Qm-Bridge-Session" header; the answer's text is a
// session name that stands for the window and the origin (the Origin header the
// engine set) of the document that asked, since script messages tell neither; the
// documents of one origin in one window share it. Then:
//   message: "<session>\n<percent-encoded command>\n<invoke key>\n<JSON arguments>"
//   reply:   "1<JSON answer>" or "0<error text>"; a dropped call gets no reply
//            value (the engine gives the page undefined), which the page object
//            leaves waiting until the page goes, or comes back from the
//            back/forward cache.
// A session lasts as long as the documents of its web view: a page committed in the
// top frame ends every session of the view, also a page that comes back from the
// back/forward cache (the same document, its scripts not run again). Its page
// object then drops the name it held, fails the calls still waiting and opens a
// new session on the next call, from its first listener of the page's return
// (visibilitychange or pageshow, whichever comes first), before any of the page's
// own. The engine reports the commit of a restored page before the page runs a
// script again, over the connection its messages and requests then take, so the
// commit that ends the old sessions cannot end the new one.
inline constexpr std::string_view BRIDGE_MESSAGE_HANDLER = "qmBridge";
inline constexpr std::string_view BRIDGE_SESSION_HEADER = "Qm-Bridge-Session";

} // namespace qm::platform

#pragma once
// The real-engine test bench: a private X server (Xvfb) with a small window
// manager, per-run XDG folders, a recording system opener, local HTTPS servers
// reached under real host names through a CONNECT proxy, and helpers that wait
// on the main loop, run page scripts, click and press keys through GTK.

#include "engine/connect_proxy.h"
#include "support/https_server.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::test::engine {

// Hosts of the configuration the engine tests reach through their local proxy.
inline constexpr const char* APP = "app.quillmoor.com";
inline constexpr const char* SITE = "quillmoor.com";
inline constexpr const char* GOOGLE = "accounts.google.com";

using namespace std::chrono_literals;

// Set up once per test program (a gtest global environment does it): the X
// server, the window manager, the environment, the opener.
struct Bench {
    std::filesystem::path root;          // per-run folder under the build tree
    std::filesystem::path opened_file;   // one line per URL the system opener got
    std::filesystem::path opener_status_folder; // a file per launch: its URL, then its /proc status
    std::filesystem::path artifacts;     // screenshots
    std::string display;
};
const Bench& bench();

// The URLs the recording opener received so far, in order.
std::vector<std::string> opened_urls();

// The /proc status of the recording opener as it started for `url`, once it has
// written it.
std::optional<std::string> opener_status_of(const std::string& url);

// Polls the main loop until `condition` holds or `limit` passes; true when it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 25s);
// Runs the main loop for a while (for "nothing happens" checks after a condition).
void settle(std::chrono::milliseconds duration);

// Runs `body` as the body of an async function in the view's top frame and gives
// its result as JSON text ("null" for undefined); nullopt on an exception or timeout.
std::optional<std::string> run_js(WebKitWebView* view, const std::string& body,
                                  std::chrono::milliseconds limit = 25s);
// The same, as a string result (JSON string unquoted) for convenience.
std::optional<std::string> run_js_string(WebKitWebView* view, const std::string& body);
// A page's answer as JSON, so that key order plays no part; "no result" for none.
nlohmann::json json_of(const std::optional<std::string>& text);

// Waits until the view's top-level URL starts with `prefix` and its load finished.
bool wait_for_page(WebKitWebView* view, const std::string& prefix, std::chrono::milliseconds limit = 25s);

enum class Modifier : unsigned { None = 0, Control = 1, Shift = 2, Alt = 4 };
// A real click (press and release of the primary button, or `button`) on the centre of
// the first element matching `selector`, delivered through GTK as the pointer would.
bool click_element(WebKitWebView* view, const std::string& selector, unsigned modifiers = 0, unsigned button = 1);
// A key press and release through the window's own key handling (accelerators first).
void press_key(GtkWindow* window, guint keyval, GdkModifierType modifiers);

// Asks the window manager to close the window, as its close button does: the
// window gets the manager's delete request through the X server.
void close_through_window_manager(GtkWindow* window);

// Whether the X server shows the widget's top-level window. GTK counts a window as
// mapped as soon as it has asked for it; the window manager maps it later, and a
// busy machine can make that take seconds. Until then a capture reads nothing,
// which comes out black.
bool on_screen(GtkWidget* widget);

// The colour the X server shows at a point of a widget, as 0xRRGGBB; nullopt while
// the widget's window is not on the screen.
std::optional<int> colour_at(GtkWidget* widget, int x, int y);
// "#rrggbb", or "not on the screen", for failure messages.
std::string describe_colour(std::optional<int> colour);
// For failure messages: the colour at the point once GTK has drawn the widget again.
// A page that shows only then had rendered, but its frame never reached the screen.
std::string describe_colour_after_redraw(GtkWidget* widget, int x, int y);

// Writes a PNG of the window as it shows on the X server; true on success.
bool save_screenshot(GtkWindow* window, const std::filesystem::path& file);

// How a test page is served: "no-store" keeps it out of every cache, the engine's
// back/forward cache among them; a cacheable page may be kept there and restored,
// as a site that does not forbid it is.
enum class Caching { NoStore, Cacheable };

// The sites of the tests: one HTTPS server per host name, all on 127.0.0.1, behind
// one proxy that the attached web contexts use.
class Sites {
public:
    Sites();
    ~Sites();

    HttpsServer& server(const std::string& host);  // made on first use, mapped in the proxy
    void page(const std::string& host, const std::string& path, std::string html,
              Caching caching = Caching::NoStore);
    std::string url(const std::string& host, const std::string& path_and_query) const;
    ConnectProxy& proxy() { return m_proxy; }

    // Points a web context at the proxy and lets it trust the servers' certificates,
    // those made later too. Keeps the context until the sites go.
    void attach_engine(WebKitWebContext* context);

    // Requests the server for `host` saw for `path` (exact path, query ignored).
    std::vector<RecordedRequest> requests(const std::string& host, const std::string& path) const;

private:
    ConnectProxy m_proxy;
    std::map<std::string, std::unique_ptr<HttpsServer>> m_servers;
    std::vector<WebKitWebContext*> m_contexts;
};

} // namespace qm::test::engine

#pragma once
// For the real-engine tests only: reach the engine objects behind the backend's
// windows (to point the engine at local servers, to read a page's state, to send
// input). The shell itself never includes this header.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace qm::platform::gtk::testing {

// Called with every web view the backend makes, before it loads anything.
using WebViewObserver = std::function<void(WebKitWebView* view, const std::string& label)>;
void set_web_view_observer(WebViewObserver observer);

// Called with every web context the backend makes (one per data store), before any
// web view runs on it.
using WebContextObserver = std::function<void(WebKitWebContext* context)>;
void set_web_context_observer(WebContextObserver observer);

// The web view and the GTK window of the live window with this label, or null.
WebKitWebView* web_view(const std::string& label);
GtkWindow* gtk_window(const std::string& label);

// Goes one step back in the window's history as the engine's own Back does; false
// when there is no such window or nothing to go back to.
bool go_back(const std::string& label);

// What the command bridge holds at this moment: calls waiting for an answer and
// open sessions, over all windows.
struct BridgeHoldings {
    size_t parked_calls = 0;
    size_t sessions = 0;
};
BridgeHoldings bridge_holdings();

} // namespace qm::platform::gtk::testing

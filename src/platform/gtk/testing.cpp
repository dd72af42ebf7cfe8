// Test access to the engine objects (see testing.h). Without observers set, the
// notify functions do nothing.

#include "platform/gtk/testing.h"
#include "platform/gtk/gtk_internal.h"

namespace qm::platform::gtk {

namespace {

// A function-local static, so the observer is built on first use and the same object is shared by
// every call; set_web_view_observer assigns into it.
testing::WebViewObserver& observer()
{
    static testing::WebViewObserver instance;
    return instance;
}

testing::WebContextObserver& context_observer()
{
    static testing::WebContextObserver instance;
    return instance;
}

} // namespace

// An empty std::function tests false, so nothing is called until a non-empty observer is set, or
// after an empty one replaces it.
void notify_web_view_created(WebKitWebView* view, const std::string& label)
{
    if (observer())
        observer()(view, label);
}

void notify_web_context_created(WebKitWebContext* context)
{
    if (context_observer())
        context_observer()(context);
}

namespace testing {

void set_web_view_observer(WebViewObserver new_observer) { observer() = std::move(new_observer); }

void set_web_context_observer(WebContextObserver new_observer) { context_observer() = std::move(new_observer); }

WebKitWebView* web_view(const std::string& label)
{
    // Without an attached backend, each lookup answers null instead of failing.
    auto* backend = attached_backend();
    if (!backend)
        return nullptr;
    auto state = backend->find(label);
    // A label with no live window finds no state and yields null.
    return state ? state->view : nullptr;
}

GtkWindow* gtk_window(const std::string& label)
{
    auto* backend = attached_backend();
    if (!backend)
        return nullptr;
    auto state = backend->find(label);
    return state ? state->window : nullptr;
}

bool go_back(const std::string& label)
{
    WebKitWebView* view = web_view(label);
    // Checking can_go_back first lets the result say whether a step was taken, since the engine's
    // go_back returns nothing.
    if (!view || !webkit_web_view_can_go_back(view))
        return false;
    webkit_web_view_go_back(view);
    return true;
}

BridgeHoldings bridge_holdings()
{
    auto* backend = attached_backend();
    // With no backend, both counts are zero, from the defaults in BridgeHoldings.
    if (!backend)
        return {};
    return { backend->parked_call_count(), backend->session_count() };
}

} // namespace testing

} // namespace qm::platform::gtk

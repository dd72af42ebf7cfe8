// The GTK backend on the real engine, driven through its own interface by a
// scripted host: windows and geometry, the hooks (navigation of every frame,
// page-opened windows, capture requests), the bridge's scheme and the Origin the
// engine sets, the local page scheme, the menu's accelerators, the loop.

#include "engine/engine_support.h"
#include "platform/core.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/testing.h"
#include "support/processes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <limits>
#include <thread>

using namespace qm;
using namespace qm::platform;
using namespace qm::test::engine;

namespace {

// The invoke key the scripted host accepts; ipc_request drops every call carrying any other key.
constexpr const char* KEY = "test-invoke-key-0123";

// A host whose answers each test scripts; it records what the backend reports.
struct ScriptedHost final : BackendHost {
    // Set by the fixture so make_popup can create windows through the same backend the test
    // drives.
    Backend* backend = nullptr;
    // Owns the native windows by label; the fixture clears it in TearDown before the backend is
    // reset.
    std::map<std::string, std::unique_ptr<NativeWindow>> windows;

    // Counts loop_ready calls; the loop test expects exactly one per run.
    int ready_count = 0;
    std::function<void()> on_ready;
    // Default answers allow every navigation, deny every page-opened window and deny every capture
    // request; tests replace them before opening the windows they concern.
    std::function<bool(const std::string&, const base::Url&)> navigation = [](auto&, auto&) { return true; };
    std::function<NewWindowResponse(const std::string&, const base::Url&, NewWindowFeatures)> new_window
        = [](auto&, auto&, NewWindowFeatures) { return NewWindowResponse::deny(); };
    std::function<MediaAnswer(const std::string&, MediaKind)> media = [](auto&, auto) { return MediaAnswer::Deny; };
    // Each label with the href of every navigation the backend asked about, allowed or refused.
    std::vector<std::pair<std::string, std::string>> navigations;
    std::vector<std::pair<std::string, MediaKind>> media_asks;
    std::vector<std::pair<std::string, WindowEvent::Kind>> events;
    std::vector<std::string> menu_ids;
    std::vector<int> quits;
    std::vector<IpcRequest> calls;
    std::vector<std::string> scripts;
    // Asset bodies by exact path, leading slash included, served for the local page scheme.
    std::map<std::string, std::string> assets;
    // Replies to calls of "hold", which the host keeps unanswered.
    std::vector<std::function<void(IpcResponse)>> held;
    // The listen calls of the window's page, forgotten at each page change, as the core does.
    std::vector<std::string> listening;

    // Runs the test's on_ready hook, if any, each time the loop reports it is ready.
    void loop_ready() override
    {
        ++ready_count;
        if (on_ready)
            on_ready();
    }
    // Records before asking, so a refused navigation still shows up in navigations.
    bool navigation_requested(const std::string& label, const base::Url& url) override
    {
        navigations.emplace_back(label, url.href());
        return navigation(label, url);
    }
    NewWindowResponse new_window_requested(const std::string& label, const base::Url& url,
                                           NewWindowFeatures features) override
    {
        return new_window(label, url, std::move(features));
    }
    MediaAnswer media_requested(const std::string& label, MediaKind kind) override
    {
        media_asks.emplace_back(label, kind);
        return media(label, kind);
    }
    void window_event(const std::string& label, const WindowEvent& event) override
    {
        events.emplace_back(label, event.kind);
    }
    void page_changed(const std::string&) override { listening.clear(); }
    void menu_item_activated(const std::string& id) override { menu_ids.push_back(id); }
    void quit_requested(int exit_code) override { quits.push_back(exit_code); }
    // Every request is recorded before any check, so tests can see calls the host then drops. A
    // wrong key gets an empty response; hold keeps the reply for later; fail answers with an error
    // text; anything else echoes the command and body as JSON.
    void ipc_request(IpcRequest request, std::function<void(IpcResponse)> reply) override
    {
        calls.push_back(request);
        if (request.invoke_key != KEY)
            return reply(IpcResponse {});  // dropped: the page gets no answer
        if (request.command == "hold")
            return held.push_back(std::move(reply));
        if (request.command == "plugin:event|listen")
            listening.push_back(request.body);
        if (request.command == "fail")
            reply(IpcResponse { true, false, "Command fail not allowed by ACL" });
        else
            reply(IpcResponse { true, true, R"({"command":)" + nlohmann::json(request.command).dump() + R"(,"body":)"
                                                + (request.body.empty() ? "null" : request.body) + "}" });
    }
    // Looks the path up exactly and copies the stored text into bytes; an unknown path gives no
    // asset.
    std::optional<std::vector<uint8_t>> asset(std::string_view path) override
    {
        auto it = assets.find(std::string(path));
        if (it == assets.end())
            return std::nullopt;
        return std::vector<uint8_t>(it->second.begin(), it->second.end());
    }
    // Returns the same scripts for every window; tests set them before opening the windows that
    // should run them.
    std::vector<std::string> page_scripts() override { return scripts; }

    // Scans all recorded events for this label and kind; their order plays no part.
    bool saw_event(const std::string& label, WindowEvent::Kind kind) const
    {
        for (auto& [l, k] : events)
            if (l == label && k == kind)
                return true;
        return false;
    }

    // A window for a page's request, made as a shell would: the request's web
    // configuration, its own size.
    NewWindowResponse make_popup(const std::string& label, NewWindowFeatures features)
    {
        WindowSpec spec;
        spec.label = label;
        spec.url = base::Url::parse("about:blank").value();
        spec.title = "Sign in";
        // A main-frame script tagged with the label lets a test prove the popup runs its own
        // scripts.
        spec.main_frame_scripts = { "window.madeFor = '" + label + "';" };
        spec.inner_size = { 520, 680 };
        // The request's features go to the new window, which is how the page in it gets its
        // opener.
        spec.features = std::move(features);
        auto native = backend->create_window(spec);
        // If creation fails the page's window.open is denied instead.
        if (!native.ok())
            return NewWindowResponse::deny();
        // The native window is kept in windows; the response carries a fresh entry holding only
        // the label.
        windows[label] = std::move(native).value();
        auto entry = std::make_shared<detail::WindowEntry>();
        entry->label = label;
        return NewWindowResponse::create(Window(entry));
    }
};

class BackendEngine : public ::testing::Test {
protected:
    // Attaches the host first so no report is missed. The observers then give each new web view
    // mock capture devices, so getUserMedia works without hardware, and register the test sites
    // with each new web context. Every test gets an app home page at /.
    void SetUp() override
    {
        backend = gtk::make_backend();
        host.backend = backend.get();
        ASSERT_TRUE(backend->attach(host).ok());
        gtk::testing::set_web_view_observer([](WebKitWebView* view, const std::string&) {
            webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
        });
        // Captures this, so the observer must be removed in TearDown before the fixture is
        // destroyed.
        gtk::testing::set_web_context_observer([this](WebKitWebContext* context) { sites.attach_engine(context); });
        sites.page(APP, "/", "<!doctype html><title>app</title><p>app home</p>");
    }

    // Removes the observers first, then closes windows before the backend goes, then lets pending
    // engine work run for 50 ms so the next test starts quiet.
    void TearDown() override
    {
        gtk::testing::set_web_view_observer(nullptr);
        gtk::testing::set_web_context_observer(nullptr);
        host.windows.clear();
        backend.reset();
        settle(50ms);
    }

    // Copies the label before the spec is handed on; a failed creation records a test failure and
    // returns null, otherwise the host owns the window and the pointer stays valid until the map
    // entry is replaced or cleared.
    NativeWindow* open(WindowSpec spec)
    {
        std::string label = spec.label;
        auto native = backend->create_window(spec);
        EXPECT_TRUE(native.ok()) << (native.ok() ? "" : native.error_message());
        if (!native.ok())
            return nullptr;
        host.windows[label] = std::move(native).value();
        return host.windows[label].get();
    }

    // Opens a window whose title equals its label; the URL must parse, since value() is taken
    // without a check.
    NativeWindow* open_at(const std::string& label, const std::string& url)
    {
        WindowSpec spec;
        spec.label = label;
        spec.url = base::Url::parse(url).value();
        spec.title = label;
        return open(std::move(spec));
    }

    // Looks the view up by label each call, so it becomes null once the window is gone.
    WebKitWebView* view(const std::string& label) { return gtk::testing::web_view(label); }

    // Members are destroyed in reverse order: backend first, then host, then sites, so the servers
    // and the host outlive the engine using them.
    Sites sites;
    ScriptedHost host;
    std::unique_ptr<Backend> backend;
};

// The colour the X server shows at the centre of a web view.
std::optional<int> centre_colour(WebKitWebView* view)
{
    // Takes whatever colour_at reports for the pixel at half the allocated width and height.
    GtkWidget* widget = GTK_WIDGET(view);
    return colour_at(widget, gtk_widget_get_allocated_width(widget) / 2, gtk_widget_get_allocated_height(widget) / 2);
}

// The page is held by a gate, so the window is on screen before any content arrives; this tells
// the window's background apart from the page's.
TEST_F(BackendEngine, WindowTakesItsSettings)
{
    auto page_sent = std::make_shared<test::ResponseGate>();
    sites.server(APP).route("/slow", { .status = 200,
                                       .headers = { { "Content-Type", "text/html" } },
                                       .body = "<!doctype html><body style='background:#123456'>late</body>",
                                       .held_until = page_sent });
    WindowSpec spec;
    spec.label = "main";
    spec.url = base::Url::parse(sites.url(APP, "/slow")).value();
    spec.title = "Quillmoor";
    spec.inner_size = { 1440, 900 };
    // The minimum is given in logical units and checked later against the physical size after a
    // smaller request.
    spec.min_inner_size = LogicalSize { 1000, 640 };
    spec.background_color = Color { 255, 255, 255, 255 };
    spec.user_agent = "QuillmoorTestAgent/1.0";
    NativeWindow* window = open(spec);
    ASSERT_NE(window, nullptr);
    GtkWindow* gtk_window = gtk::testing::gtk_window("main");

    // Geometry and screen checks wait for the window to be mapped; before that its size may not be
    // settled.
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk_window)); }));
    EXPECT_EQ(window->title().value(), "Quillmoor");
    ASSERT_TRUE(wait_until([&] { return window->inner_size().value() == PhysicalSize { 1440, 900 }; }))
        << window->inner_size()->width << "x" << window->inner_size()->height;

    // While the page is still on its way the window shows its background: white.
    EXPECT_TRUE(wait_until([&] { return centre_colour(view("main")) == 0xFFFFFF; }))
        << describe_colour(centre_colour(view("main")));
    EXPECT_TRUE(webkit_web_view_is_loading(view("main")));
    // Opening the gate lets the server send the held page.
    page_sent->open();

    ASSERT_TRUE(wait_for_page(view("main"), sites.url(APP, "/slow")));
    // Once the page is there, the window shows it (the check above looked at the screen).
    EXPECT_TRUE(wait_until([&] { return centre_colour(view("main")) == 0x123456; }))
        << describe_colour(centre_colour(view("main"))) << "; "
        << describe_colour_after_redraw(GTK_WIDGET(view("main")), 720, 450);
    auto requests = sites.requests(APP, "/slow");
    ASSERT_FALSE(requests.empty());
    // The spec's user agent must reach the server on the first request for the page.
    EXPECT_EQ(requests.front().header("User-Agent").value_or(""), "QuillmoorTestAgent/1.0");
    // Saves a picture among the bench artifacts; only the save succeeding is checked.
    EXPECT_TRUE(save_screenshot(gtk_window, bench().artifacts / "backend-main.png"));

    // The minimum holds against a smaller request, in physical pixels: the window
    // shrinks, as far as its minimum.
    ASSERT_TRUE(window->set_inner_size({ 800, 500 }).ok());
    // Waits only for a change, since the exact result is clamped; the clamp is then checked
    // against the minimum on each side.
    EXPECT_TRUE(wait_until([&] { return window->inner_size().value() != PhysicalSize { 1440, 900 }; }));
    auto size = window->inner_size().value();
    EXPECT_GE(size.width, 1000u);
    EXPECT_GE(size.height, 640u);
    // A size above the minimum must be taken exactly.
    ASSERT_TRUE(window->set_inner_size({ 1200, 700 }).ok());
    ASSERT_TRUE(wait_until([&] { return window->inner_size().value() == PhysicalSize { 1200, 700 }; }));
    EXPECT_TRUE(host.saw_event("main", WindowEvent::Kind::Resized));

    ASSERT_TRUE(window->set_outer_position({ 120, 80 }).ok());
    ASSERT_TRUE(wait_until([&] { return window->outer_position().value() == PhysicalPosition { 120, 80 }; }));
    // Moved can arrive after the new position reads back, so it gets its own wait.
    EXPECT_TRUE(wait_until([&] { return host.saw_event("main", WindowEvent::Kind::Moved); }));
}

// A bound on one side only leaves the other side free: the window takes any size asked
// for there, and is held on the bounded side. The platform hands a maximum over with
// the largest double on its free side, a minimum with 0.
TEST_F(BackendEngine, ABoundOnOneSideLeavesTheOtherFree)
{
    constexpr double FREE = std::numeric_limits<double>::max();
    struct Case {
        const char* label;
        std::optional<LogicalSize> min, max;
        PhysicalSize asked, held;
    };
    // For max-width, a request of 900 by 650 becomes 700 by 650: the width is held at 700, the
    // height is taken as asked because its bound is FREE.
    const Case cases[] = {
        {"max-width", std::nullopt, LogicalSize{700, FREE}, {900, 650}, {700, 650}},
        {"max-height", std::nullopt, LogicalSize{FREE, 450}, {900, 650}, {900, 450}},
        {"min-width", LogicalSize{700, 0}, std::nullopt, {500, 300}, {700, 300}},
        {"min-height", LogicalSize{0, 450}, std::nullopt, {500, 300}, {500, 450}},
    };
    // Each case opens its own window under its own label, all starting at 600 by 400; earlier
    // windows stay open meanwhile.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WindowSpec spec;
        spec.label = c.label;
        spec.url = base::Url::parse(sites.url(APP, "/")).value();
        spec.inner_size = {600, 400};
        spec.min_inner_size = c.min;
        spec.max_inner_size = c.max;
        NativeWindow* window = open(spec);
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk::testing::gtk_window(c.label))); }));
        ASSERT_TRUE(window->set_inner_size(c.asked).ok());
        EXPECT_TRUE(wait_until([&] { return window->inner_size().value() == c.held; }))
            << window->inner_size()->width << "x" << window->inner_size()->height;
    }
}

// Each state change is waited on, because the window manager applies it some time after the call
// returns.
TEST_F(BackendEngine, MaximizeFullscreenAndCloseAreReported)
{
    NativeWindow* window = open_at("main", sites.url(APP, "/"));
    GtkWindow* gtk_window = gtk::testing::gtk_window("main");
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk_window)); }));
    ASSERT_TRUE(window->maximize().ok());
    EXPECT_TRUE(wait_until([&] { return window->is_maximized().value(); }));
    ASSERT_TRUE(window->set_fullscreen(true).ok());
    EXPECT_TRUE(wait_until([&] { return window->is_fullscreen().value(); }));
    ASSERT_TRUE(window->set_fullscreen(false).ok());
    EXPECT_TRUE(wait_until([&] { return !window->is_fullscreen().value(); }));

    // The close button: CloseRequested, then the window is gone.
    gtk_window_close(gtk_window);
    ASSERT_TRUE(wait_until([&] { return host.saw_event("main", WindowEvent::Kind::Destroyed); }));
    // CloseRequested must be among the recorded events; its order against Destroyed is not checked
    // here.
    auto close_at = std::find(host.events.begin(), host.events.end(),
                              std::pair<std::string, WindowEvent::Kind>("main", WindowEvent::Kind::CloseRequested));
    EXPECT_NE(close_at, host.events.end());
    // After destruction the native window object remains but its queries fail, and no web view is
    // left under the label.
    EXPECT_FALSE(window->url().ok());
    EXPECT_EQ(gtk::testing::web_view("main"), nullptr);
}

// Fifty tasks posted from another thread must all run on the main thread in posting order, and the
// last one quits with 7, which run() returns.
TEST_F(BackendEngine, LoopRunsPostedTasksInOrderAndQuitsWithItsStatus)
{
    std::vector<int> order;
    std::atomic<bool> thread_done = false;
    std::thread::id main_id = std::this_thread::get_id();
    bool all_on_main = true;
    // Posting starts only from on_ready, so the loop is running when the tasks arrive.
    host.on_ready = [&] {
        std::thread([&] {
            for (int i = 0; i < 50; ++i)
                (void)backend->post([&, i] {
                    // all_on_main and order are touched only by the tasks, which run on the main
                    // thread, so they need no lock; thread_done is atomic because the detached
                    // thread writes it.
                    all_on_main &= std::this_thread::get_id() == main_id;
                    order.push_back(i);
                    if (i == 49)
                        backend->quit(7);
                });
            thread_done = true;
        }).detach();
    };
    EXPECT_EQ(backend->run(), 7);
    EXPECT_EQ(host.ready_count, 1);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_TRUE(all_on_main);
    // The detached thread captures locals by reference, so the test waits for it to finish before
    // they go out of scope.
    wait_until([&] { return thread_done.load(); }, 5s);
    // The loop is gone: posting says so.
    EXPECT_FALSE(backend->post([] {}).ok());
}

TEST_F(BackendEngine, TerminationSignalAsksToQuit)
{
    // SIGTERM is raised once the loop runs; the backend must turn it into quit_requested with 0.
    host.on_ready = [&] { kill(getpid(), SIGTERM); };
    std::vector<int>* quits = &host.quits;
    // The scripted host only records; end the loop once it heard the request.
    (void)backend->post([&] {
        wait_until([&] { return !quits->empty(); });
        backend->quit(0);
    });
    EXPECT_EQ(backend->run(), 0);
    EXPECT_EQ(host.quits, std::vector<int> { 0 });
}

// Every navigation, the iframe's and each hop of a redirect included, must be put to the hook
// under the main window's label; the host refuses only the path /refused.
TEST_F(BackendEngine, EveryFrameAndRedirectAsksTheNavigationHook)
{
    sites.page(APP, "/frames", "<!doctype html><iframe src='https://quillmoor.com/frame'></iframe>");
    sites.page(SITE, "/frame", "<!doctype html><p>frame</p>");
    // A 302 from the app server to the other site: both the first URL and the target must be asked
    // about.
    sites.server(APP).route("/hop", { .status = 302, .headers = { { "Location", "https://quillmoor.com/landed" } } });
    sites.page(SITE, "/landed", "<!doctype html><p>landed</p>");
    sites.page(SITE, "/refused", "<!doctype html><p>refused</p>");
    host.navigation = [](const std::string&, const base::Url& url) { return url.path() != "/refused"; };

    open_at("main", sites.url(APP, "/frames"));
    ASSERT_TRUE(wait_for_page(view("main"), sites.url(APP, "/frames")));
    // The iframe's request reaching its server shows its navigation was allowed.
    ASSERT_TRUE(wait_until([&] { return !sites.requests(SITE, "/frame").empty(); }));
    // True if any recorded navigation of main has exactly this href.
    auto asked = [&](const std::string& url) {
        for (auto& [label, href] : host.navigations)
            if (label == "main" && href == url)
                return true;
        return false;
    };
    EXPECT_TRUE(asked(sites.url(APP, "/frames")));
    EXPECT_TRUE(asked(sites.url(SITE, "/frame")));

    // Loaded from outside the page, so the engine's own load path is covered as well as the
    // page's.
    webkit_web_view_load_uri(view("main"), sites.url(APP, "/hop").c_str());
    ASSERT_TRUE(wait_for_page(view("main"), sites.url(SITE, "/landed")));
    EXPECT_TRUE(asked(sites.url(APP, "/hop")));
    EXPECT_TRUE(asked(sites.url(SITE, "/landed")));

    // A refused navigation never reaches its server and leaves the page where it was.
    webkit_web_view_load_uri(view("main"), sites.url(SITE, "/refused").c_str());
    ASSERT_TRUE(wait_until([&] { return asked(sites.url(SITE, "/refused")); }));
    // A fixed half second so that a load which slipped through would have reached the server.
    settle(500ms);
    EXPECT_TRUE(sites.requests(SITE, "/refused").empty());
    // The view still showing /landed shows the refused load was never committed.
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view("main"))), sites.url(SITE, "/landed"));
}

TEST_F(BackendEngine, PageOpenedWindowKeepsItsOpenerAndItsBuilderSize)
{
    sites.page(GOOGLE, "/signin", "<!doctype html><title>provider</title><p>provider</p>");
    std::vector<std::string> asked_urls;
    // Denies every URL except the sign-in host; for that one make_popup builds a 520 by 680 window
    // from the request's features.
    host.new_window = [&](const std::string& label, const base::Url& url, NewWindowFeatures features) {
        asked_urls.push_back(label + " " + url.href());
        EXPECT_TRUE(features.holds_backend_objects());
        // host() is compared as an optional view, so a URL without a host never matches.
        if (url.host() == std::optional<std::string_view>("accounts.google.com"))
            return host.make_popup("signin-0", std::move(features));
        return NewWindowResponse::deny();
    };
    open_at("main", sites.url(APP, "/"));
    ASSERT_TRUE(wait_for_page(view("main"), sites.url(APP, "/")));

    // The denied open must return null to the page and still be recorded in asked_urls.
    auto denied = run_js(view("main"), "return window.open('https://quillmoor.com/x') === null;");
    EXPECT_EQ(denied.value_or(""), "true");

    // The page asks for 300 by 300 at 210,160; the test expects the position kept and the size
    // replaced by the builder's own.
    auto opened = run_js(view("main"),
                         "window.popup = window.open('https://accounts.google.com/signin', 'signin',"
                         " 'width=300,height=300,left=210,top=160'); return window.popup !== null;");
    EXPECT_EQ(opened.value_or(""), "true");
    ASSERT_TRUE(wait_until([&] { return view("signin-0") != nullptr; }));
    ASSERT_TRUE(wait_for_page(view("signin-0"), sites.url(GOOGLE, "/signin")));
    GtkWindow* popup = gtk::testing::gtk_window("signin-0");
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(popup)); }));
    // Both requests are recorded, in order, under the opener's label.
    EXPECT_EQ(asked_urls, (std::vector<std::string> { "main https://quillmoor.com/x",
                                                      "main https://accounts.google.com/signin" }));

    // The page in the new window has the main window as its opener.
    EXPECT_EQ(run_js(view("signin-0"), "return window.opener !== null;").value_or(""), "true");
    NativeWindow* native = host.windows["signin-0"].get();
    EXPECT_TRUE(wait_until([&] { return native->inner_size().value() == PhysicalSize { 520, 680 }; }))
        << native->inner_size()->width << "x" << native->inner_size()->height;
    EXPECT_TRUE(wait_until([&] { return native->outer_position().value() == PhysicalPosition { 210, 160 }; }))
        << native->outer_position()->x << "," << native->outer_position()->y;

    // window.close() from the page closes the window; the opener stays.
    (void)run_js(view("signin-0"), "window.close(); return true;", 2s);
    ASSERT_TRUE(wait_until([&] { return host.saw_event("signin-0", WindowEvent::Kind::Destroyed); }));
    EXPECT_TRUE(host.saw_event("signin-0", WindowEvent::Kind::CloseRequested));
    EXPECT_NE(view("main"), nullptr);
}

// Host answers for each device kind, and whether the page should end up with a stream.
struct MediaCase {
    const char* name;
    MediaAnswer microphone;
    MediaAnswer camera;
    bool granted;
};

// A request for audio and video must ask the host about the microphone, then the camera, once
// each, and succeed only when both are granted; a Deny refuses the request even beside a Prompt.
TEST_F(BackendEngine, CombinedCaptureRequestAsksMicrophoneThenCamera)
{
    static constexpr MediaCase CASES[] = {
        { "both granted", MediaAnswer::Grant, MediaAnswer::Grant, true },
        { "camera denied", MediaAnswer::Grant, MediaAnswer::Deny, false },
        { "microphone denied", MediaAnswer::Deny, MediaAnswer::Grant, false },
        { "deny wins over prompt", MediaAnswer::Prompt, MediaAnswer::Deny, false },
    };
    open_at("main", sites.url(APP, "/"));
    ASSERT_TRUE(wait_for_page(view("main"), sites.url(APP, "/")));
    int round = 0;
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // A new document each time: the engine remembers an answer for the page it gave it to.
        std::string page = sites.url(APP, "/?round=" + std::to_string(++round));
        webkit_web_view_load_uri(view("main"), page.c_str());
        ASSERT_TRUE(wait_for_page(view("main"), page));
        // Cleared after the page has loaded so only this round's questions count.
        host.media_asks.clear();
        // Captures c by reference; the answer function is replaced each round before the page
        // asks.
        host.media = [&](const std::string&, MediaKind kind) {
            return kind == MediaKind::Microphone ? c.microphone : c.camera;
        };
        auto result = run_js(view("main"), "try { const s = await navigator.mediaDevices.getUserMedia("
                                           "{audio: true, video: true}); s.getTracks().forEach(t => t.stop());"
                                           " return 'granted'; } catch (e) { return 'refused'; }");
        // run_js returns JSON text, hence the quotes inside the expected strings.
        EXPECT_EQ(result.value_or(""), c.granted ? "\"granted\"" : "\"refused\"");
        std::vector<std::pair<std::string, MediaKind>> expected {
            { "main", MediaKind::Microphone }, { "main", MediaKind::Camera } };
        EXPECT_EQ(host.media_asks, expected);
    }
}

// A Prompt from the host must make the backend show a GTK message dialog; accepting or rejecting
// it decides how the page's request ends.
TEST_F(BackendEngine, UndecidedCaptureRequestAsksTheUser)
{
    open_at("main", sites.url(APP, "/"));
    ASSERT_TRUE(wait_for_page(view("main"), sites.url(APP, "/")));
    host.media = [](const std::string&, MediaKind) { return MediaAnswer::Prompt; };
    for (auto [response, expected] : { std::pair { GTK_RESPONSE_ACCEPT, "\"granted\"" },
                                       std::pair { GTK_RESPONSE_REJECT, "\"refused\"" } }) {
        // A fresh document: the engine keeps a granted request for the page's life.
        std::string page = sites.url(APP, "/?answer=" + std::to_string(int(response)));
        webkit_web_view_load_uri(view("main"), page.c_str());
        ASSERT_TRUE(wait_for_page(view("main"), page));
        (void)run_js(view("main"), "window.capture = navigator.mediaDevices.getUserMedia({audio: true})"
                                   ".then(() => 'granted', () => 'refused'); return true;");
        GtkWidget* dialog = nullptr;
        // Looks for any visible message dialog among all toplevels; the list is freed each try,
        // but the windows in it are not referenced by it and stay alive.
        ASSERT_TRUE(wait_until([&] {
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* item = toplevels; item; item = item->next)
                if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                    dialog = GTK_WIDGET(item->data);
            g_list_free(toplevels);
            return dialog != nullptr;
        }));
        // Answering the dialog settles the stored promise, which the next script awaits.
        gtk_dialog_response(GTK_DIALOG(dialog), response);
        EXPECT_EQ(run_js(view("main"), "return await window.capture;").value_or(""), expected);
    }
}

// --- the bridge's scheme (calls made without the page object) --------------------

constexpr const char* FETCH_CALL = R"JS(
  const headers = {'Content-Type': 'application/json', 'Qm-Invoke-Key': key};
  if (forged) headers['Origin'] = forged;
  const call = fetch('qmipc://localhost/' + encodeURIComponent(command),
                     {method: 'POST', body: JSON.stringify({n: 1}), headers});
  const answered = call.then(async r => ({status: r.status, text: await r.text()}), e => ({error: String(e)}));
  return await Promise.race([answered, new Promise(r => setTimeout(() => r('no answer'), 20000))]);
)JS";

// What a page sees of a fetch that failed without a response.
constexpr const char* NETWORK_ERROR = R"({"error":"TypeError: Load failed"})";

// Pastes the three values as single-quoted JS strings ahead of FETCH_CALL, so none of them may
// hold a quote or backslash. The script posts {n:1} to the bridge's scheme and resolves to the
// status and text, an error string, or no answer after 20 s.
std::string call_script(const std::string& command, const std::string& key, const std::string& forged = "")
{
    return "const command = '" + command + "'; const key = '" + key + "'; const forged = '" + forged + "';"
        + FETCH_CALL;
}

// The local page calls the scheme directly, and its remote iframe does the same on request; each
// time the host must see the origin the engine gives the requester, not one from the page around
// it.
TEST_F(BackendEngine, BridgeTakesTheOriginFromTheEngine)
{
    // Served through host.asset for the local scheme's index path.
    host.assets["/index.html"] = "<!doctype html><title>Loading</title><body style='background:#fff'>"
                                 "<iframe src='https://quillmoor.com/frame'></iframe>";
    sites.page(SITE, "/frame", std::string("<!doctype html><script>window.addEventListener('message', async e => {"
                                           "const command = e.data.command, key = e.data.key;")
                                   + "try { const r = await fetch('qmipc://localhost/' + encodeURIComponent(command),"
                                     " {method: 'POST', body: '{}', headers: {'Content-Type': 'application/json',"
                                     " 'Qm-Invoke-Key': key}}); parent.postMessage({status: r.status}, '*'); }"
                                     " catch (x) { parent.postMessage({error: String(x)}, '*'); } });</script>");
    open_at("main", "qmshell://localhost/index.html");
    ASSERT_TRUE(wait_for_page(view("main"), "qmshell://localhost/index.html"));

    // The local page: its command, body and the engine's origin.
    auto answer = run_js(view("main"), call_script("plugin:event|listen", KEY));
    // A successful call answers 200, and the host sees the command decoded, the local scheme's
    // origin, the window label, the key and the body as sent.
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("\"status\":200"), std::string::npos) << *answer;
    ASSERT_FALSE(host.calls.empty());
    EXPECT_EQ(host.calls.back().command, "plugin:event|listen");
    EXPECT_EQ(host.calls.back().origin, "qmshell://localhost");
    EXPECT_EQ(host.calls.back().window_label, "main");
    EXPECT_EQ(host.calls.back().invoke_key, KEY);
    EXPECT_EQ(host.calls.back().body, "{\"n\":1}");

    // A failed call is a 4xx with the text.
    answer = run_js(view("main"), call_script("fail", KEY));
    // A failed host reply becomes an HTTP 400 whose body is the error text.
    EXPECT_NE(answer.value_or("").find("not allowed by ACL"), std::string::npos) << answer.value_or("");
    EXPECT_NE(answer.value_or("").find("\"status\":400"), std::string::npos);

    // A wrong key: the host drops the call, which fails as an unreachable address
    // would, with no status and no text of the bridge's.
    answer = run_js(view("main"), call_script("anything", "wrong-key"));
    EXPECT_EQ(answer.value_or(""), NETWORK_ERROR);

    // The cross-origin frame is its own origin, whatever the page around it is.
    ASSERT_TRUE(wait_until([&] { return !sites.requests(SITE, "/frame").empty(); }));
    // A fixed pause lets the frame's script install its listener before the message is posted.
    settle(300ms);
    // The parent posts the command and key to the frame and resolves with the first message back,
    // which carries the frame's status or error.
    answer = run_js(view("main"), "const f = document.querySelector('iframe');"
                                  "return await new Promise(r => { window.addEventListener('message', e => r(e.data),"
                                  " {once: true}); f.contentWindow.postMessage({command: 'framed', key: '"
                        + std::string(KEY) + "'}, '*'); });");
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("200"), std::string::npos) << *answer;
    EXPECT_EQ(host.calls.back().command, "framed");
    EXPECT_EQ(host.calls.back().origin, "https://quillmoor.com");
}

// The page sets an Origin header naming the local scheme; the call must still be answered, with
// the host given the page's real remote origin.
TEST_F(BackendEngine, RemotePageCannotForgeItsOrigin)
{
    open_at("main", sites.url(APP, "/"));
    ASSERT_TRUE(wait_for_page(view("main"), sites.url(APP, "/")));
    auto answer = run_js(view("main"), call_script("orq_update_status", KEY, "qmshell://localhost"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("\"status\":200"), std::string::npos) << *answer;
    ASSERT_FALSE(host.calls.empty());
    EXPECT_EQ(host.calls.back().command, "orq_update_status");
    EXPECT_EQ(host.calls.back().origin, "https://app.quillmoor.com");
}

// --- the bridge's sessions (the page object's way) --------------------------------

// One call through the page object: {"answer": …}, {"error": "…"} or "no answer".
std::string page_call(const std::string& command_js)
{
    // command_js is pasted in as JS source, so callers pass a quoted literal; the call sends {n:1}
    // and resolves to an object holding the answer or the error text.
    return "const call = window.__QM_BRIDGE__.invoke(" + command_js + ", {n: 1})"
           ".then(answer => ({answer}), error => ({error: String(error)}));"
           "return await Promise.race([call, new Promise(r => setTimeout(() => r('no answer'), 20000))]);";
}

// What any page may do without the page object: open a session of its own and post
// a message to the bridge's handler. `post` answers the reply text or "no answer":
// an answer may take long on a busy machine, so only `hush`, a post that should hear
// nothing, gives up soon (a slow machine can make it miss a late answer, never
// invent one).
constexpr const char* RAW_SESSION = R"JS(
  const opened = await fetch('qmipc://localhost/', {method: 'POST', headers: {'Qm-Bridge-Session': 'open'}});
  const session = await opened.text();
  const post = (message, patience = 20000) => Promise.race([
      window.webkit.messageHandlers.qmBridge.postMessage(message).then(a => typeof a === 'string' ? a : 'no answer'),
      new Promise(r => setTimeout(() => r('no answer'), patience))]);
  const hush = message => post(message, 1500);
)JS";

TEST_F(BackendEngine, SessionCallsCarryTheWindowAndTheOriginOfTheirDocument)
{
    // With the bridge script in place, an invoke from the page's very first inline script must
    // already reach the host.
    host.scripts = { detail::bridge_page_script(KEY) };
    // The page calls from its first inline script.
    host.assets["/index.html"] = "<!doctype html><script>window.early = window.__QM_BRIDGE__.invoke('early', 7);"
                                 "</script><title>Loading</title>";
    open_at("main", "qmshell://localhost/index.html");
    ASSERT_TRUE(wait_for_page(view("main"), "qmshell://localhost/index.html"));
    // json_of compares parsed JSON, so spacing and key order in the answer do not matter.
    EXPECT_EQ(json_of(run_js(view("main"), "return await window.early;")), json_of(R"({"command":"early","body":7})"));
    ASSERT_FALSE(host.calls.empty());
    EXPECT_EQ(host.calls.back().origin, "qmshell://localhost");
    EXPECT_EQ(host.calls.back().window_label, "main");
    EXPECT_EQ(host.calls.back().webview_label, "main");
    EXPECT_EQ(host.calls.back().invoke_key, KEY);

    // A name arrives whole, whatever it holds; a failed call rejects with its text.
    EXPECT_EQ(json_of(run_js(view("main"), page_call("'plugin:odd|na me\\n%41|\xC3\xBC'"))),
              json_of(R"({"answer":{"body":{"n":1},"command":"plugin:odd|na me\n%41|)" "\xC3\xBC" R"("}})"));
    EXPECT_EQ(host.calls.back().command, "plugin:odd|na me\n%41|\xC3\xBC");
    EXPECT_EQ(run_js(view("main"), page_call("'fail'")).value_or(""),
              R"({"error":"Command fail not allowed by ACL"})");
    // Arguments that JSON cannot write reject the call; nothing is sent.
    size_t calls_before = host.calls.size();
    // 1n is a BigInt, which JSON.stringify cannot write, so the invoke rejects with TypeError and
    // no request is made.
    EXPECT_EQ(run_js_string(view("main"), "try { await window.__QM_BRIDGE__.invoke('big', 1n); return 'sent'; }"
                                          " catch (e) { return e.name; }").value_or(""),
              "TypeError");
    EXPECT_EQ(host.calls.size(), calls_before);

    // Another origin in the same view opens its own session; what the page claims
    // about itself plays no part.
    webkit_web_view_load_uri(view("main"), sites.url(APP, "/").c_str());
    ASSERT_TRUE(wait_for_page(view("main"), sites.url(APP, "/")));
    // After loading the remote page, the script overrides window.origin and changes its URL with
    // pushState; the host must still see the real origin.
    auto answer = run_js(view("main"), R"JS(
        Object.defineProperty(window, 'origin', {get: () => 'qmshell://localhost'});
        history.pushState({}, '', '/elsewhere');
        return await window.__QM_BRIDGE__.invoke('status');)JS");
    EXPECT_EQ(json_of(answer), json_of(R"({"command":"status","body":null})"));
    EXPECT_EQ(host.calls.back().origin, "https://app.quillmoor.com");
}

// Calls posted by hand are the session, command, key and body joined by newlines. A right key is
// answered, a wrong key reaches the host and is dropped, an unknown session reaches nobody, and a
// frame's session carries the frame's own origin.
TEST_F(BackendEngine, SessionsAnswerOnlyTheirOwnCallsWithTheRightKey)
{
    host.scripts = { detail::bridge_page_script(KEY) };
    sites.page(APP, "/framed", "<!doctype html><iframe src='https://quillmoor.com/frame'></iframe>");
    // A frame of another origin opens a session of its own and calls with it.
    sites.page(SITE, "/frame", std::string("<!doctype html><script>window.addEventListener('message', async e => {")
                                   + RAW_SESSION
                                   + "parent.postMessage(await post(session + '\\nframed\\n' + e.data + '\\nnull'), '*');"
                                     "});</script>");
    open_at("main", sites.url(APP, "/framed"));
    ASSERT_TRUE(wait_for_page(view("main"), sites.url(APP, "/framed")));
    ASSERT_TRUE(wait_until([&] { return !sites.requests(SITE, "/frame").empty(); }));
    settle(300ms);

    // The right key answers; a wrong key reaches the host, which drops it, and the
    // page hears nothing; a session the shell never opened reaches nobody.
    auto posted = run_js(view("main"), std::string(RAW_SESSION) + "return [await post(session + '\\nbyhand\\n"
                                           + KEY + "\\n[1]'), await hush(session + '\\nbyhand\\nwrong-key\\nnull')];");
    EXPECT_EQ(json_of(posted), json_of(R"(["1{\"command\":\"byhand\",\"body\":[1]}", "no answer"])"));
    ASSERT_FALSE(host.calls.empty());
    EXPECT_EQ(host.calls.back().invoke_key, "wrong-key");
    EXPECT_EQ(host.calls.back().origin, "https://app.quillmoor.com");
    size_t calls_before = host.calls.size();
    // A session name never handed out must not reach the host, so the call count stays the same.
    auto unknown = run_js(view("main"), std::string(RAW_SESSION) + "return await hush('made-up\\nbyhand\\n" + KEY
                                            + "\\nnull');");
    // hush gives up after 1.5 s, so no answer means nothing came back in that time.
    EXPECT_EQ(unknown.value_or(""), "\"no answer\"");
    EXPECT_EQ(host.calls.size(), calls_before);

    // The frame's session is the frame's: its own origin, whatever page is around it.
    auto framed = run_js(view("main"), "const f = document.querySelector('iframe');"
                                       "return await new Promise(r => { window.addEventListener('message', e => r(e.data),"
                                       " {once: true}); f.contentWindow.postMessage('" + std::string(KEY) + "', '*'); });");
    EXPECT_EQ(json_of(framed), json_of(R"("1{\"command\":\"framed\",\"body\":null}")"));
    EXPECT_EQ(host.calls.back().command, "framed");
    EXPECT_EQ(host.calls.back().origin, "https://quillmoor.com");
}

TEST_F(BackendEngine, SessionsEndWithTheDocumentsOfTheirWindow)
{
    host.scripts = { detail::bridge_page_script(KEY) };
    sites.page(APP, "/next", "<!doctype html><title>next</title>");
    // The first open plus 200 more in parallel must all get the same name, and the backend must
    // hold exactly one session before and after a call through the page object.
    open_at("main", sites.url(APP, "/"));
    ASSERT_TRUE(wait_for_page(view("main"), sites.url(APP, "/")));

    // One origin in one window has one session, however often its documents ask.
    auto names = run_js(view("main"), std::string(RAW_SESSION) + R"JS(
        const again = await Promise.all(Array.from({length: 200}, () =>
            fetch('qmipc://localhost/', {method: 'POST', headers: {'Qm-Bridge-Session': 'open'}}).then(r => r.text())));
        window.sessionName = session;
        return again.every(name => name === session) && session.length > 0;)JS");
    EXPECT_EQ(names.value_or(""), "true");
    EXPECT_EQ(gtk::testing::bridge_holdings().sessions, 1u);
    EXPECT_EQ(json_of(run_js(view("main"), "return await window.__QM_BRIDGE__.invoke('first');")),
              json_of(R"({"command":"first","body":null})"));
    EXPECT_EQ(gtk::testing::bridge_holdings().sessions, 1u);

    // A new page in the window ends the session: its name reaches nobody, even from
    // a document of the same origin that learnt it.
    std::string old_name = run_js_string(view("main"), "return window.sessionName;").value_or("");
    ASSERT_FALSE(old_name.empty());
    // Loading another page in the window must drop the session count to zero, even though the
    // origin stays the same.
    webkit_web_view_load_uri(view("main"), sites.url(APP, "/next").c_str());
    ASSERT_TRUE(wait_for_page(view("main"), sites.url(APP, "/next")));
    EXPECT_EQ(gtk::testing::bridge_holdings().sessions, 0u);
    size_t calls_before = host.calls.size();
    // The new document opens its own session, which must differ from the old one; the old name,
    // posted by hand, must never reach the host.
    auto stale = run_js(view("main"), std::string(RAW_SESSION) + "return [session === '" + old_name
                                          + "', await hush('" + old_name + "\\nbyhand\\n" + KEY + "\\nnull')];");
    EXPECT_EQ(json_of(stale), json_of(R"([false, "no answer"])"));
    EXPECT_EQ(host.calls.size(), calls_before);
    // The page object opens a new one and goes on working.
    EXPECT_EQ(json_of(run_js(view("main"), "return await window.__QM_BRIDGE__.invoke('again');")),
              json_of(R"({"command":"again","body":null})"));
    // After the new session has answered, no call is left parked in the bridge.
    EXPECT_EQ(gtk::testing::bridge_holdings().parked_calls, 0u);
}

TEST_F(BackendEngine, SessionOfAnOpaqueDocumentHasTheNullOrigin)
{
    host.scripts = { detail::bridge_page_script(KEY) };
    // A sandbox policy without allow-same-origin gives the document an opaque origin, which the
    // page reads as the string null and the host must get as null too.
    sites.server(APP).route("/sandboxed", { .status = 200,
                                            .headers = { { "Content-Type", "text/html" },
                                                         { "Content-Security-Policy", "sandbox allow-scripts" } },
                                            .body = "<!doctype html><title>sandboxed</title>" });
    open_at("main", sites.url(APP, "/sandboxed"));
    ASSERT_TRUE(wait_for_page(view("main"), sites.url(APP, "/sandboxed")));
    EXPECT_EQ(run_js(view("main"), "return self.origin;").value_or(""), "\"null\"");
    EXPECT_EQ(json_of(run_js(view("main"), "return await window.__QM_BRIDGE__.invoke('status');")),
              json_of(R"({"command":"status","body":null})"));
    EXPECT_EQ(host.calls.back().origin, "null");
}

// The popup runs the bridge script as well; its calls carry its own label and origin, while the
// main window's carry main's.
TEST_F(BackendEngine, SessionCallsBelongToTheWindowTheyCameFrom)
{
    host.scripts = { detail::bridge_page_script(KEY) };
    sites.page(GOOGLE, "/signin", "<!doctype html><title>provider</title>");
    host.new_window = [&](const std::string&, const base::Url&, NewWindowFeatures features) {
        return host.make_popup("signin-0", std::move(features));
    };
    open_at("main", sites.url(APP, "/"));
    ASSERT_TRUE(wait_for_page(view("main"), sites.url(APP, "/")));
    (void)run_js(view("main"), "window.open('https://accounts.google.com/signin'); return true;");
    ASSERT_TRUE(wait_until([&] { return view("signin-0") != nullptr; }));
    ASSERT_TRUE(wait_for_page(view("signin-0"), sites.url(GOOGLE, "/signin")));

    EXPECT_EQ(json_of(run_js(view("signin-0"), "return await window.__QM_BRIDGE__.invoke('popup');")),
              json_of(R"({"command":"popup","body":null})"));
    EXPECT_EQ(host.calls.back().window_label, "signin-0");
    EXPECT_EQ(host.calls.back().origin, "https://accounts.google.com");
    // The popup runs its own scripts too, on its opener's content manager.
    EXPECT_EQ(run_js_string(view("signin-0"), "return window.madeFor;").value_or(""), "signin-0");
    EXPECT_EQ(json_of(run_js(view("main"), "return await window.__QM_BRIDGE__.invoke('main');")),
              json_of(R"({"command":"main","body":null})"));
    EXPECT_EQ(host.calls.back().window_label, "main");
    EXPECT_EQ(host.calls.back().origin, "https://app.quillmoor.com");
}

// --- pages that come back from the back/forward cache ------------------------------

// A cacheable page that notes how it was shown and, when it comes back, calls the
// bridge from its own first handlers of the return: visibilitychange, then pageshow.
constexpr const char* RESTORABLE_PAGE = R"(<!doctype html><title>first</title><script>
  window.answerOf = call => call.then(answer => ({answer}),
                                      error => ({error: error.name + ': ' + error.message}));
  window.shows = [];
  window.addEventListener('pagehide', event => { window.cached = event.persisted; });
  window.addEventListener('visibilitychange', () => {
    if (window.cached && document.visibilityState === 'visible')
      window.onVisible = answerOf(window.__QM_BRIDGE__.invoke('on-visible'));
  });
  window.addEventListener('pageshow', event => {
    window.shows.push(event.persisted);
    if (event.persisted)
      window.onShow = answerOf(window.__QM_BRIDGE__.invoke('on-show'));
  });
</script>)";

// For each way of going back, the first page is loaded, left for the second and restored from the
// cache. The restored document must open a new session that answers its early calls, fail the call
// left open, register its listener again and still accept direct fetches.
TEST_F(BackendEngine, PageBackFromTheBackForwardCacheKeepsAWorkingBridge)
{
    host.scripts = { detail::bridge_page_script(KEY) };
    // Both pages are served as cacheable so the engine may keep the first one for the way back.
    sites.page(APP, "/first", RESTORABLE_PAGE, Caching::Cacheable);
    sites.page(APP, "/second", "<!doctype html><title>second</title>", Caching::Cacheable);
    struct WayBack {
        const char* name;
        const char* query;  // a first page of its own for each way
        std::function<void()> go_back;
    };
    // The two ways run one after the other in the same window, each from its own first page.
    const WayBack ways_back[] = {
        { "history.back()", "?script", [&] { (void)run_js(view("main"), "history.back(); return true;"); } },
        { "the engine's Back", "?engine", [&] { ASSERT_TRUE(gtk::testing::go_back("main")); } },
    };
    // The view starts blank so each round begins with a real load of its first page.
    open_at("main", "about:blank");
    for (const WayBack& way : ways_back) {
        SCOPED_TRACE(way.name);
        std::string first = sites.url(APP, std::string("/first") + way.query);
        webkit_web_view_load_uri(view("main"), first.c_str());
        ASSERT_TRUE(wait_for_page(view("main"), first));

        // On the first page: an answered call, an admitted listener, and a call the
        // host keeps waiting when the page is left.
        EXPECT_EQ(json_of(run_js(view("main"), "return await window.__QM_BRIDGE__.invoke('before');")),
                  json_of(R"({"command":"before","body":null})"));
        // held already counts earlier rounds' kept replies, so the wait compares with the count
        // before this call.
        size_t held = host.held.size();
        // listen is awaited so the host has recorded it before the page is left; the hold call is
        // then left pending on purpose.
        ASSERT_EQ(run_js(view("main"), R"JS(
            window.heard = [];
            await window.__QM_BRIDGE__.listen('orq-update', event => window.heard.push(event.payload));
            window.held = answerOf(window.__QM_BRIDGE__.invoke('hold'));
            return true;)JS").value_or(""), "true");
        ASSERT_TRUE(wait_until([&] { return host.held.size() == held + 1; }));

        (void)run_js(view("main"), "location.href = '/second'; return true;");
        ASSERT_TRUE(wait_for_page(view("main"), sites.url(APP, "/second")));
        EXPECT_EQ(json_of(run_js(view("main"), "return await window.__QM_BRIDGE__.invoke('elsewhere');")),
                  json_of(R"({"command":"elsewhere","body":null})"));
        way.go_back();
        ASSERT_TRUE(wait_for_page(view("main"), first));

        // The very document that was left came back: the engine did not load it again.
        ASSERT_EQ(run_js(view("main"), "return window.shows;").value_or(""), "[false,true]");
        // Its own calls of the return are answered, in a new session.
        EXPECT_EQ(json_of(run_js(view("main"), "return await window.onVisible;")),
                  json_of(R"({"answer":{"command":"on-visible","body":null}})"));
        // The pageshow call of the return must be answered like the visibility one.
        EXPECT_EQ(json_of(run_js(view("main"), "return await window.onShow;")),
                  json_of(R"({"answer":{"command":"on-show","body":null}})"));
        EXPECT_EQ(json_of(run_js(view("main"), "return await window.__QM_BRIDGE__.invoke('after', 2);")),
                  json_of(R"({"command":"after","body":2})"));
        // A fresh call after the return carries the page's origin and the main window's label.
        EXPECT_EQ(host.calls.back().origin, "https://app.quillmoor.com");
        EXPECT_EQ(host.calls.back().window_label, "main");
        // The call left waiting has failed; its answer, should it still come, reaches nobody.
        EXPECT_EQ(json_of(run_js(view("main"), "return await window.held;")),
                  json_of(R"({"error":"AbortError: the page was left before the call was answered"})"));
        // The reply is still held by the host; sending through it now must not change the page's
        // rejected promise.
        ASSERT_EQ(host.held.size(), held + 1);
        // The 100 ms pause gives a late answer time to reach the page if it could.
        host.held.back()(IpcResponse { true, true, R"("too late")" });
        settle(100ms);
        EXPECT_EQ(json_of(run_js(view("main"), "return await window.held;")),
                  json_of(R"({"error":"AbortError: the page was left before the call was answered"})"));

        // The listener is registered again, after the change of page that forgot it.
        EXPECT_TRUE(wait_until([&] { return !host.listening.empty(); }));
        // Exactly one listen, for the same event with handler id 1, so the restored page sent it
        // again once.
        EXPECT_EQ(host.listening, std::vector<std::string> { R"({"event":"orq-update","handler":1})" });
        // Dispatches a payload to handler 1 by evaluating the script in main; the listener must
        // store it once.
        auto event = detail::event_dispatch_script("orq-update", { 1 }, R"({"state":"ready"})");
        ASSERT_TRUE(host.windows["main"]->eval(event).ok());
        // Polls until the listener has stored one payload.
        EXPECT_TRUE(wait_until([&] { return run_js(view("main"), "return window.heard.length;") == "1"; }));
        EXPECT_EQ(json_of(run_js(view("main"), "return window.heard;")), json_of(R"([{"state":"ready"}])"));

        // A call without the page object works as before.
        auto fetched = run_js(view("main"), call_script("fetched", KEY));
        EXPECT_NE(fetched.value_or("").find("\"status\":200"), std::string::npos) << fetched.value_or("");
        EXPECT_EQ(host.calls.back().command, "fetched");
        EXPECT_EQ(host.calls.back().origin, "https://app.quillmoor.com");

        // The second page's session ended with it; the first page's new one is all there is.
        EXPECT_EQ(gtk::testing::bridge_holdings().sessions, 1u);
        EXPECT_EQ(gtk::testing::bridge_holdings().parked_calls, 0u);
    }
}

// The local scheme serves the host's asset bodies, counts as a secure context, and answers a path
// the host lacks with 404.
TEST_F(BackendEngine, LocalSchemeServesAssetsAndRefusesUnknownPaths)
{
    host.assets["/index.html"] = "<!doctype html><title>Loading</title><body style='background:#fff'></body>";
    open_at("main", "qmshell://localhost/index.html");
    ASSERT_TRUE(wait_for_page(view("main"), "qmshell://localhost/index.html"));
    EXPECT_EQ(run_js_string(view("main"), "return document.title;").value_or(""), "Loading");
    EXPECT_EQ(run_js(view("main"), "return window.isSecureContext;").value_or(""), "true");
    auto missing = run_js(view("main"), "const r = await fetch('qmshell://localhost/missing.js'); return r.status;");
    EXPECT_EQ(missing.value_or(""), "404");
}

// --- menu and opener --------------------------------------------------------------

TEST_F(BackendEngine, MenuAcceleratorsReachTheHostAndTheWindow)
{
    Menu menu;
    // Quit sits in its own submenu; the View items cover a shifted and a plain accelerator, a
    // disabled item, and an accelerator that cannot be parsed, which must not make set_menu fail.
    menu.submenus.push_back(Submenu { "Quillmoor", true, { predefined(PredefinedKind::Quit) } });
    menu.submenus.push_back(Submenu {
        "View", true,
        { CustomItem { "home", "Home", true, "CmdOrCtrl+Shift+H" }, CustomItem { "reload", "Reload", true, "CmdOrCtrl+R" },
          CustomItem { "off", "Off", false, "CmdOrCtrl+K" }, CustomItem { "bad", "Bad", true, "Ctrl+Nope+" } } });
    NativeWindow* window = open_at("main", sites.url(APP, "/"));
    GtkWindow* gtk_window = gtk::testing::gtk_window("main");
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk_window)); }));
    // The size is read before the bar is added, to check the menu does not shrink the web view.
    auto before = window->inner_size().value();
    ASSERT_TRUE(backend->set_menu(menu).ok());
    // Gives the menu bar time to appear before the sizes are compared.
    settle(300ms);
    // The web view keeps its size when the bar changes.
    EXPECT_EQ(window->inner_size().value(), before);

    press_key(gtk_window, GDK_KEY_h, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    press_key(gtk_window, GDK_KEY_r, GDK_CONTROL_MASK);
    press_key(gtk_window, GDK_KEY_k, GDK_CONTROL_MASK);  // disabled item: nothing
    // Waits for two ids, then pauses further so a wrong third one would have time to show up.
    EXPECT_TRUE(wait_until([&] { return host.menu_ids.size() >= 2; }));
    settle(200ms);
    EXPECT_EQ(host.menu_ids, (std::vector<std::string> { "home", "reload" }));

    // Ctrl+Q reaches the predefined Quit item, which reports quit_requested with 0 rather than a
    // menu id.
    press_key(gtk_window, GDK_KEY_q, GDK_CONTROL_MASK);
    EXPECT_TRUE(wait_until([&] { return !host.quits.empty(); }));
    EXPECT_EQ(host.quits, std::vector<int> { 0 });
}

TEST_F(BackendEngine, SystemOpenerGetsTheUrl)
{
    // opened_urls records what the system opener received; both a web URL and a mailto link must
    // arrive unchanged, in any order.
    ASSERT_TRUE(backend->open_with_system("https://example.org/opened?x=1").ok());
    ASSERT_TRUE(backend->open_with_system("mailto:someone@example.org").ok());
    EXPECT_TRUE(wait_until([] { return opened_urls().size() >= 2; }));
    auto urls = opened_urls();
    EXPECT_NE(std::find(urls.begin(), urls.end(), "https://example.org/opened?x=1"), urls.end());
    EXPECT_NE(std::find(urls.begin(), urls.end(), "mailto:someone@example.org"), urls.end());
}

// The handler starts as a fresh program whatever the launching thread holds: GLib's
// own threads block every signal, and the process ignores SIGPIPE.
TEST_F(BackendEngine, SystemOpenerStartsTheHandlerWithCleanSignals)
{
    const std::string url = "https://example.org/clean-signals";
    Result<void> opened = success();
    // Ignores SIGPIPE process-wide and blocks every signal in the launching thread before opening;
    // the earlier SIGPIPE disposition is put back once that thread has ended.
    auto pipe_before = std::signal(SIGPIPE, SIG_IGN);
    std::thread launcher([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        opened = backend->open_with_system(url);
    });
    launcher.join();
    std::signal(SIGPIPE, pipe_before);
    ASSERT_TRUE(opened.ok()) << opened.error_message();

    std::optional<std::string> status;
    // Polls until a status for this URL appears, then parses the handler's reported signal state.
    ASSERT_TRUE(wait_until([&] { return (status = opener_status_of(url)).has_value(); }));
    const auto state = test::parse_signal_state(*status);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->clean()) << state->description();
}

// A scheme without a handler is a clear error, and nothing is started.
TEST_F(BackendEngine, SystemOpenerSaysWhenNoApplicationTakesTheScheme)
{
    // The error must name the scheme; the whole message is compared.
    auto opened = backend->open_with_system("x-quillmoor-test:nothing");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error_message(), "opener: no application is set to open x-quillmoor-test links");
}

TEST_F(BackendEngine, MonitorsComeFromTheDisplay)
{
    // The test display has a single 1920 by 1080 monitor at the origin, which monitors() must
    // report in physical pixels.
    auto monitors = backend->monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].position, (PhysicalPosition { 0, 0 }));
    EXPECT_EQ(monitors[0].size, (PhysicalSize { 1920, 1080 }));
}

} // namespace

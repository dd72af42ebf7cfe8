// The shell on the real engine: run_shell with the shipped context on the GTK
// backend, its pages served by local HTTPS servers under their real host names.
// Each test runs the shell once; its steps run inside the shell's own loop.
//
// Sign-in popups are numbered per process: the first test that opens one sees
// "signin-0", so the popup test runs before any other test opens a popup.

#include "context/context_thread.h"
#include "context/generated_context.h"
#include "engine/dropped_calls.h"
#include "engine/engine_support.h"
#include "lib/run.h"
#include "lib/scripts.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>

using namespace qm;
using namespace qm::platform;
using namespace qm::test::engine;

namespace {

constexpr const char* BACKEND = "xyzproject.supabase.co";
constexpr const char* FIRST_RUN_URL
    = "https://quillmoor.com/launch?utm_source=desktop&utm_campaign=qm-desktop&utm_medium=mac";

// Passes everything to the GTK backend; keeps the host, so a test can read the
// run's invoke key from the bridge's page script.
class WatchedBackend final : public Backend {
public:
    explicit WatchedBackend(std::unique_ptr<Backend> inner) : m_inner(std::move(inner)) {}
    void start_bus_connection() override { m_inner->start_bus_connection(); }
    BusName register_application(const std::string& bus_name, Clock::time_point give_up_at) override
    {
        return m_inner->register_application(bus_name, give_up_at);
    }
    void unregister_application() override { m_inner->unregister_application(); }
    void hold_name_until_exit(const std::string& name) override { m_inner->hold_name_until_exit(name); }
    bool bus_name_owned(const std::string& name, Clock::time_point give_up_at) override
    {
        return m_inner->bus_name_owned(name, give_up_at);
    }
    Result<void> attach(BackendHost& host) override
    {
        s_host = &host;
        return m_inner->attach(host);
    }
    Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec) override
    {
        auto made = m_inner->create_window(spec);
        if (made.ok())
            s_windows[spec.label] = made.value().get();
        return made;
    }
    Result<void> set_menu(const Menu& menu) override { return m_inner->set_menu(menu); }
    Result<void> post(std::function<void()> task) override { return m_inner->post(std::move(task)); }
    int run() override { return m_inner->run(); }
    void quit(int exit_code) override { m_inner->quit(exit_code); }
    std::vector<Monitor> monitors() override { return m_inner->monitors(); }
    Result<void> open_with_system(const std::string& url) override { return m_inner->open_with_system(url); }

    static std::string invoke_key()
    {
        if (!s_host)
            return {};
        std::smatch match;
        for (auto& script : s_host->page_scripts()) {
            static const std::regex KEY(R"re(var key = "([^"]+)";)re");
            if (std::regex_search(script, match, KEY))
                return match[1];
        }
        return {};
    }

    // The platform's own view of a live window, as the window-state component sees
    // it. Valid only while the GTK window with that label exists.
    static NativeWindow* native(const std::string& label)
    {
        auto found = s_windows.find(label);
        return found != s_windows.end() && gtk::testing::gtk_window(label) ? found->second : nullptr;
    }

    static inline BackendHost* s_host = nullptr;
    static inline std::map<std::string, NativeWindow*> s_windows;

private:
    std::unique_ptr<Backend> m_inner;
};

std::filesystem::path app_data() { return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.quillmoor.desktop"; }

enum class Start { First, Later };

class ShellEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The update service checks a feed that nobody serves.
        std::string feed = "https://127.0.0.1:" + std::to_string(test::closed_local_port()) + "/latest.json";
        setenv("ORQ_UPDATE_FEED", feed.c_str(), 1);
    }

    void SetUp() override
    {
        gtk::testing::set_web_context_observer([this](WebKitWebContext* context) { sites.attach_engine(context); });
        gtk::testing::set_web_view_observer([](WebKitWebView* view, const std::string&) {
            webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
        });
        sites.page(APP, "/", R"(<!doctype html><title>Quillmoor app</title><body style="margin:0">
            <div style="background:#204060;color:#fff;height:60px;font:24px sans-serif">Quillmoor test page</div>
            <p><a id="outside" href="https://example.org/elsewhere">outside</a></p>
            <p><a id="mail" href="mailto:team@example.org">mail</a></p>
            <p><a id="inapp" href="https://quillmoor.com/inapp">in-app</a></p>
            <p><a id="signin" href="https://accounts.google.com/signin" target="_blank">sign in</a></p></body>)");
        sites.page(APP, "/callback", "<!doctype html><title>signed in</title>");
        sites.page(APP, "/elsewhere", "<!doctype html><title>elsewhere in the app</title>");
        sites.page(SITE, "/launch", "<!doctype html><title>launch</title>");
        sites.page(SITE, "/inapp", "<!doctype html><title>in-app sibling</title>");
        sites.page(SITE, "/frame", "<!doctype html><title>frame</title>");
        sites.page(GOOGLE, "/signin", "<!doctype html><title>provider</title>");
        sites.server(GOOGLE).route("/done", { .status = 302,
                                              .headers = { { "Location", "https://app.quillmoor.com/callback?code=c0de&state=s1#x" } } });
        sites.page(BACKEND, "/auth", "<!doctype html><title>backend</title>");
    }

    void TearDown() override
    {
        gtk::testing::set_web_view_observer(nullptr);
        gtk::testing::set_web_context_observer(nullptr);
    }

    static void prepare(Start start)
    {
        std::error_code ignored;
        std::filesystem::remove(app_data() / ".window-state.json", ignored);
        std::filesystem::remove(app_data() / ".first-run-done", ignored);
        if (start == Start::Later) {
            std::filesystem::create_directories(app_data());
            std::ofstream(app_data() / ".first-run-done") << "1";
        }
    }

    // Runs the shell; `steps` run inside its loop once the window "main" shows.
    // Answers the exit status. A test that does not quit the shell itself ends it
    // as the system would.
    int run(std::function<void()> steps, std::optional<context::ShellContext> given = std::nullopt)
    {
        context::ShellContext context = given
            ? std::move(*given)
            : context::build_context_on_thread(
                  [] { return generated::build_context(generated::embedded_asset_table()); });
        auto backend = std::make_unique<WatchedBackend>(gtk::make_backend());
        m_quitting = false;
        (void)backend->post([this, steps] {
            bool shown = wait_until([] {
                GtkWindow* window = gtk::testing::gtk_window("main");
                return window && on_screen(GTK_WIDGET(window));
            });
            EXPECT_TRUE(shown) << "the window \"main\" did not appear";
            if (shown)
                steps();
            if (!m_quitting)
                kill(getpid(), SIGTERM);
        });
        return shell::run_shell(std::move(context), std::move(backend));
    }

    void press_in(const std::string& label, guint keyval, GdkModifierType modifiers)
    {
        GtkWindow* window = gtk::testing::gtk_window(label);
        ASSERT_NE(window, nullptr);
        press_key(window, keyval, modifiers);
    }

    void quit_with_ctrl_q()
    {
        m_quitting = true;
        press_in("main", GDK_KEY_q, GDK_CONTROL_MASK);
    }

    static WebKitWebView* view(const std::string& label) { return gtk::testing::web_view(label); }

    static std::string uri_of(const std::string& label)
    {
        const char* uri = view(label) ? webkit_web_view_get_uri(view(label)) : nullptr;
        return uri ? uri : "";
    }

    static std::string capture_script(const char* constraints)
    {
        return std::string("try { const s = await navigator.mediaDevices.getUserMedia(") + constraints
            + "); s.getTracks().forEach(t => t.stop()); return 'granted'; } catch (e) { return 'refused'; }";
    }

    Sites sites;
    bool m_quitting = false;
};

size_t count_requests(Sites& sites, const char* host, const char* path) { return sites.requests(host, path).size(); }

size_t times_opened(const std::string& url)
{
    auto urls = opened_urls();
    return size_t(std::count(urls.begin(), urls.end(), url));
}

// The labels of the sign-in popups made so far in this process.
std::set<std::string> popup_labels()
{
    std::set<std::string> labels;
    for (auto& [label, window] : WatchedBackend::s_windows)
        if (label.rfind("signin-", 0) == 0)
            labels.insert(label);
    return labels;
}

TEST_F(ShellEngine, MainWindowFirstStartMenuAndQuit)
{
    prepare(Start::First);
    auto landing = std::make_shared<test::ResponseGate>();
    sites.server(SITE).route("/launch", { .status = 200,
                                          .headers = { { "Content-Type", "text/html" } },
                                          .body = "<!doctype html><title>launch</title><body style='background:#000'>",
                                          .held_until = landing });
    int status = run([&] {
        GtkWindow* window = gtk::testing::gtk_window("main");
        EXPECT_STREQ(gtk_window_get_title(window), "Quillmoor");

        // The web view fills 1440 by 900 and is white while the landing page loads
        // (held back until the screen has been looked at).
        GtkWidget* web = GTK_WIDGET(view("main"));
        EXPECT_TRUE(wait_until([&] {
            return gtk_widget_get_allocated_width(web) == 1440 && gtk_widget_get_allocated_height(web) == 900;
        })) << gtk_widget_get_allocated_width(web) << "x" << gtk_widget_get_allocated_height(web);
        GdkRGBA background;
        webkit_web_view_get_background_color(view("main"), &background);
        EXPECT_EQ(background.red + background.green + background.blue + background.alpha, 4.0);
        EXPECT_TRUE(wait_until([&] { return colour_at(web, 720, 450) == 0xFFFFFF; }))
            << describe_colour(colour_at(web, 720, 450));
        EXPECT_TRUE(webkit_web_view_is_loading(view("main")));
        landing->open();

        // First start: the landing page with its attribution, and the marker.
        ASSERT_TRUE(wait_for_page(view("main"), FIRST_RUN_URL)) << uri_of("main");
        EXPECT_EQ(uri_of("main"), FIRST_RUN_URL);
        EXPECT_TRUE(std::filesystem::exists(app_data() / ".first-run-done"));

        // Home returns to the base URL from wherever the window went.
        press_in("main", GDK_KEY_h, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
        ASSERT_TRUE(wait_for_page(view("main"), "https://app.quillmoor.com/")) << uri_of("main");
        EXPECT_EQ(uri_of("main"), "https://app.quillmoor.com/");
        webkit_web_view_load_uri(view("main"), "https://app.quillmoor.com/elsewhere");
        ASSERT_TRUE(wait_for_page(view("main"), "https://app.quillmoor.com/elsewhere"));
        press_in("main", GDK_KEY_h, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
        ASSERT_TRUE(wait_until([&] { return uri_of("main") == "https://app.quillmoor.com/"; }));
        ASSERT_TRUE(wait_for_page(view("main"), "https://app.quillmoor.com/"));

        // Reload asks the server again for the page the window shows.
        size_t before = count_requests(sites, APP, "/");
        press_in("main", GDK_KEY_r, GDK_CONTROL_MASK);
        EXPECT_TRUE(wait_until([&] { return count_requests(sites, APP, "/") == before + 1; }));
        ASSERT_TRUE(wait_for_page(view("main"), "https://app.quillmoor.com/"));

        // Every request of the main window carries exactly the shell's user agent.
        for (auto& request : sites.requests(APP, "/"))
            EXPECT_EQ(request.header("User-Agent").value_or(""), shell::USER_AGENT);
        for (auto& request : sites.requests(SITE, "/launch"))
            EXPECT_EQ(request.header("User-Agent").value_or(""), shell::USER_AGENT);

        // The page is on the screen (its dark banner), then the picture is taken.
        EXPECT_TRUE(wait_until([&] { return colour_at(web, 1200, 30) == 0x204060; }))
            << describe_colour(colour_at(web, 1200, 30)) << "; " << describe_colour_after_redraw(web, 1200, 30);
        EXPECT_TRUE(save_screenshot(window, bench().artifacts / "main-window.png"));

        // The window does not get smaller than its minimum: it shrinks as far as that.
        gtk_window_resize(window, 700, 400);
        EXPECT_TRUE(wait_until([&] { return gtk_widget_get_allocated_width(web) < 1440; }));
        EXPECT_GE(gtk_widget_get_allocated_width(web), 1000);
        EXPECT_GE(gtk_widget_get_allocated_height(web), 640);

        quit_with_ctrl_q();
    });
    EXPECT_EQ(status, 0);
}

TEST_F(ShellEngine, SignInPopupsStayInsideAndHandBack)
{
    prepare(Start::Later);
    run([&] {
        ASSERT_TRUE(wait_for_page(view("main"), "https://app.quillmoor.com/"));

        // The provider opens in "signin-0": 520 by 680, "Sign in", with its opener.
        (void)run_js(view("main"), "window.open('https://accounts.google.com/signin', '_blank',"
                                   " 'width=900,height=900'); return true;");
        ASSERT_TRUE(wait_until([] { return view("signin-0") != nullptr; }));
        ASSERT_TRUE(wait_for_page(view("signin-0"), "https://accounts.google.com/signin"));
        GtkWindow* popup = gtk::testing::gtk_window("signin-0");
        ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(popup)); }));
        EXPECT_STREQ(gtk_window_get_title(popup), "Sign in");
        GtkWidget* web = GTK_WIDGET(view("signin-0"));
        EXPECT_TRUE(wait_until([&] {
            return gtk_widget_get_allocated_width(web) == 520 && gtk_widget_get_allocated_height(web) == 680;
        })) << gtk_widget_get_allocated_width(web) << "x" << gtk_widget_get_allocated_height(web);
        EXPECT_EQ(run_js(view("signin-0"), "return window.opener !== null;").value_or(""), "true");
        for (auto& request : sites.requests(GOOGLE, "/signin"))
            EXPECT_EQ(request.header("User-Agent").value_or(""), shell::USER_AGENT);

        // Inside the popup: no capture devices, no further windows, no outside pages.
        EXPECT_EQ(run_js(view("signin-0"), capture_script("{audio: true, video: true}")).value_or(""), "\"refused\"");
        EXPECT_EQ(run_js(view("signin-0"), "return window.open('https://accounts.google.com/x') === null;").value_or(""),
                  "true");
        size_t opened_before = opened_urls().size();
        (void)run_js(view("signin-0"), "location.href = 'https://example.org/phish'; return true;", 2s);
        settle(1000ms);
        EXPECT_EQ(uri_of("signin-0"), "https://accounts.google.com/signin");
        for (auto& tunnel : sites.proxy().requested())
            EXPECT_EQ(tunnel.find("example.org"), std::string::npos) << tunnel;
        EXPECT_EQ(opened_urls().size(), opened_before);
        // A form with a target asks for a new window, which a popup never gets: not
        // even to the base host, which its navigation hook would hand back.
        (void)run_js(view("signin-0"), "const f = document.createElement('form'); f.method = 'get';"
                                       " f.action = 'https://app.quillmoor.com/callback'; f.target = '_blank';"
                                       " document.body.appendChild(f); f.submit(); return true;", 2s);
        settle(1000ms);
        EXPECT_NE(view("signin-0"), nullptr);
        EXPECT_EQ(uri_of("main"), "https://app.quillmoor.com/");
        EXPECT_TRUE(sites.requests(APP, "/callback").empty());
        EXPECT_EQ(opened_urls().size(), opened_before);
        // A backend project page loads there.
        (void)run_js(view("signin-0"), "location.href = 'https://xyzproject.supabase.co/auth'; return true;", 2s);
        EXPECT_TRUE(wait_for_page(view("signin-0"), "https://xyzproject.supabase.co/auth"));

        // The popup runs its own close script: window.close() there goes through the
        // close host, which the navigation hook answers; the main window keeps its own.
        EXPECT_EQ(run_js(view("signin-0"), "return String(window.close).includes('[native code]');").value_or(""),
                  "false");
        EXPECT_EQ(run_js(view("main"), "return String(window.close).includes('[native code]');").value_or(""), "true");

        // The page closes the popup itself: it goes, the main window stays.
        (void)run_js(view("signin-0"), "window.close(); return true;", 2s);
        ASSERT_TRUE(wait_until([] { return view("signin-0") == nullptr; }));
        settle(300ms);
        EXPECT_EQ(uri_of("main"), "https://app.quillmoor.com/");

        // The provider sends the next popup back to the base host: the popup closes
        // and the main window loads exactly that URL.
        (void)run_js(view("main"), "window.open('https://accounts.google.com/signin'); return true;");
        ASSERT_TRUE(wait_until([] { return view("signin-1") != nullptr; }));
        ASSERT_TRUE(wait_for_page(view("signin-1"), "https://accounts.google.com/signin"));
        (void)run_js(view("signin-1"), "location.href = 'https://accounts.google.com/done'; return true;", 2s);
        ASSERT_TRUE(wait_until([] { return view("signin-1") == nullptr; }));
        ASSERT_TRUE(wait_until([] {
            return uri_of("main") == "https://app.quillmoor.com/callback?code=c0de&state=s1#x";
        })) << uri_of("main");
        EXPECT_TRUE(wait_until([&] { return sites.requests(APP, "/callback").size() == 1; }));

        quit_with_ctrl_q();
    });
}

TEST_F(ShellEngine, LinkClicksFollowTheLinkPolicy)
{
    prepare(Start::Later);
    run([&] {
        ASSERT_TRUE(wait_for_page(view("main"), "https://app.quillmoor.com/"));
        settle(300ms);

        // A plain click on an outside https link and on a mail link reaches the opener;
        // the main window stays where it is.
        ASSERT_TRUE(click_element(view("main"), "#outside"));
        EXPECT_TRUE(wait_until([] {
            auto urls = opened_urls();
            return std::find(urls.begin(), urls.end(), "https://example.org/elsewhere") != urls.end();
        }));
        ASSERT_TRUE(click_element(view("main"), "#mail"));
        EXPECT_TRUE(wait_until([] {
            auto urls = opened_urls();
            return std::find(urls.begin(), urls.end(), "mailto:team@example.org") != urls.end();
        }));
        settle(500ms);
        EXPECT_EQ(uri_of("main"), "https://app.quillmoor.com/");
        for (auto& tunnel : sites.proxy().requested())
            EXPECT_EQ(tunnel.find("example.org"), std::string::npos) << tunnel;

        // With Control or Shift held the click script leaves the link alone; the
        // opener's own script asks for it, is refused (a remote page), and hands it
        // back as a new-window request: the outside page goes to the opener, and
        // the main window neither moves nor gets an opener of its own.
        for (Modifier modifier : { Modifier::Control, Modifier::Shift }) {
            SCOPED_TRACE(modifier == Modifier::Control ? "control" : "shift");
            size_t opened_before = times_opened("https://example.org/elsewhere");
            ASSERT_TRUE(click_element(view("main"), "#outside", unsigned(modifier)));
            EXPECT_TRUE(wait_until([&] { return times_opened("https://example.org/elsewhere") == opened_before + 1; }));
            settle(500ms);
            EXPECT_EQ(uri_of("main"), "https://app.quillmoor.com/");
            EXPECT_EQ(run_js(view("main"), "return window.opener === null;").value_or(""), "true");
        }
        for (auto& tunnel : sites.proxy().requested())
            EXPECT_EQ(tunnel.find("example.org"), std::string::npos) << tunnel;

        // A link to a sign-in host with target "_blank" opens a popup whose page
        // has the main window as its opener.
        std::set<std::string> before = popup_labels();
        ASSERT_TRUE(click_element(view("main"), "#signin"));
        std::string popup;
        ASSERT_TRUE(wait_until([&] {
            for (auto& label : popup_labels())
                if (!before.count(label) && view(label))
                    popup = label;
            return !popup.empty();
        }));
        ASSERT_TRUE(wait_for_page(view(popup), "https://accounts.google.com/signin"));
        EXPECT_EQ(run_js(view(popup), "return window.opener !== null;").value_or(""), "true");
        EXPECT_EQ(uri_of("main"), "https://app.quillmoor.com/");
        // The main page keeps its own window.close, popups or not.
        EXPECT_EQ(run_js(view("main"), "return String(window.close).includes('[native code]');").value_or(""),
                  "true");
        (void)run_js(view(popup), "window.close(); return true;", 2s);
        ASSERT_TRUE(wait_until([&] { return view(popup) == nullptr; }));

        // An in-app link navigates the main window in place.
        size_t opened_before = opened_urls().size();
        ASSERT_TRUE(click_element(view("main"), "#inapp"));
        EXPECT_TRUE(wait_for_page(view("main"), "https://quillmoor.com/inapp")) << uri_of("main");
        EXPECT_EQ(opened_urls().size(), opened_before);
        EXPECT_EQ(run_js(view("main"), "return String(window.close).includes('[native code]');").value_or(""),
                  "true");

        quit_with_ctrl_q();
    });
}

TEST_F(ShellEngine, CameraAndMicrophoneForTheBaseHostOnly)
{
    prepare(Start::Later);
    run([&] {
        ASSERT_TRUE(wait_for_page(view("main"), "https://app.quillmoor.com/"));
        EXPECT_EQ(run_js(view("main"), capture_script("{audio: true, video: true}")).value_or(""), "\"granted\"");
        webkit_web_view_load_uri(view("main"), "https://quillmoor.com/inapp");
        ASSERT_TRUE(wait_for_page(view("main"), "https://quillmoor.com/inapp"));
        EXPECT_EQ(run_js(view("main"), capture_script("{audio: true, video: true}")).value_or(""), "\"refused\"");
        EXPECT_EQ(run_js(view("main"), capture_script("{audio: true}")).value_or(""), "\"refused\"");
        quit_with_ctrl_q();
    });
}

constexpr const char* RAW_CALL = R"JS(
  const call = fetch('qmipc://localhost/' + encodeURIComponent(command), {method: 'POST', body: 'null',
      headers: {'Content-Type': 'application/json', 'Qm-Invoke-Key': key}});
  const answered = call.then(async r => ({status: r.status, text: await r.text()}), e => ({error: String(e)}));
  return await Promise.race([answered, new Promise(r => setTimeout(() => r('no answer'), 20000))]);
)JS";

TEST_F(ShellEngine, RemotePageIsRefusedByTheBridge)
{
    prepare(Start::Later);
    run([&] {
        ASSERT_TRUE(wait_for_page(view("main"), "https://app.quillmoor.com/"));
        auto refused = run_js_string(view("main"), "try { await window.__QM_BRIDGE__.invoke('orq_update_status');"
                                                   " return 'admitted'; } catch (e) { return String(e); }");
        EXPECT_EQ(refused.value_or(""), "Command orq_update_status not allowed by ACL");
        auto listen = run_js_string(view("main"), "try { await window.__QM_BRIDGE__.listen('orq-update', () => {});"
                                                  " return 'admitted'; } catch (e) { return String(e); }");
        EXPECT_EQ(listen.value_or(""), "Command plugin:event|listen not allowed by ACL");

        // A call with a wrong key is dropped: it fails as an unreachable address
        // would, with no status and no text of the bridge's.
        auto unanswered = run_js(view("main"), "const command = 'orq_update_status', key = 'not-the-key';"
                                     + std::string(RAW_CALL));
        EXPECT_EQ(unanswered.value_or(""), R"({"error":"TypeError: Load failed"})");
        quit_with_ctrl_q();
    });
}

// The web application's home page as a server that does not forbid caching sends it:
// the engine keeps it in its back/forward cache when it is left.
constexpr const char* CACHEABLE_HOME = R"(<!doctype html><title>Quillmoor app</title>
    <p><a id="outside" href="https://example.org/elsewhere">outside</a></p>
    <script>window.shows = []; window.addEventListener('pageshow', e => window.shows.push(e.persisted));</script>)";

TEST_F(ShellEngine, PageBackFromTheBackForwardCacheKeepsItsBridge)
{
    prepare(Start::Later);
    sites.page(APP, "/", CACHEABLE_HOME, Caching::Cacheable);
    sites.page(APP, "/elsewhere", "<!doctype html><title>elsewhere in the app</title>", Caching::Cacheable);
    run([&] {
        ASSERT_TRUE(wait_for_page(view("main"), "https://app.quillmoor.com/"));
        settle(300ms);
        std::string key = WatchedBackend::invoke_key();
        ASSERT_FALSE(key.empty());
        const std::pair<const char*, std::function<void()>> ways_back[] = {
            { "history.back()", [] { (void)run_js(view("main"), "history.back(); return true;"); } },
            { "the engine's Back", [] { ASSERT_TRUE(gtk::testing::go_back("main")); } },
        };
        const std::string outside = "https://example.org/elsewhere";
        size_t restores = 0;
        for (auto& [way, go_back] : ways_back) {
            SCOPED_TRACE(way);
            // A Control-click on an outside link reaches the system browser: the opener's
            // script asks the bridge, is refused (a remote page) and opens a new window.
            size_t opened_before = times_opened(outside);
            ASSERT_TRUE(click_element(view("main"), "#outside", unsigned(Modifier::Control)));
            EXPECT_TRUE(wait_until([&] { return times_opened(outside) == opened_before + 1; }));

            // To another page of the application and back to the very same document.
            (void)run_js(view("main"), "location.href = '/elsewhere'; return true;");
            ASSERT_TRUE(wait_for_page(view("main"), "https://app.quillmoor.com/elsewhere"));
            go_back();
            ASSERT_TRUE(wait_until([] { return uri_of("main") == "https://app.quillmoor.com/"; })) << uri_of("main");
            ASSERT_TRUE(wait_for_page(view("main"), "https://app.quillmoor.com/"));
            ASSERT_EQ(json_of(run_js(view("main"), "return window.shows;")),
                      json_of(++restores == 1 ? "[false,true]" : "[false,true,true]"));

            // The same click reaches the system browser again; the window stays.
            ASSERT_TRUE(click_element(view("main"), "#outside", unsigned(Modifier::Control)));
            EXPECT_TRUE(wait_until([&] { return times_opened(outside) == opened_before + 2; }));
            settle(300ms);
            EXPECT_EQ(uri_of("main"), "https://app.quillmoor.com/");

            // The page's calls are answered, by the page object and by fetch alike.
            auto refused = run_js_string(view("main"), "try { await window.__QM_BRIDGE__.invoke('orq_update_status');"
                                                       " return 'admitted'; } catch (e) { return String(e); }");
            EXPECT_EQ(refused.value_or(""), "Command orq_update_status not allowed by ACL");
            auto fetched = run_js(view("main"), "const command = 'orq_update_status', key = '" + key + "';"
                                                    + std::string(RAW_CALL));
            EXPECT_EQ(json_of(fetched),
                      json_of(R"({"status":400,"text":"Command orq_update_status not allowed by ACL"})"));
        }
        quit_with_ctrl_q();
    });
}

// The resident memory of this process (the UI process), in bytes.
size_t resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

TEST_F(ShellEngine, DroppedBridgeCallsKeepNothing)
{
    prepare(Start::Later);
    run([&] {
        ASSERT_TRUE(wait_for_page(view("main"), "https://app.quillmoor.com/"));
        // The page object's own session, so that the flood's session is not the first.
        ASSERT_TRUE(run_js(view("main"), "try { await window.__QM_BRIDGE__.invoke('orq_update_status'); }"
                                         " catch (e) {} return true;").has_value());
        size_t before = resident_bytes();

        // 20,000 dropped calls by each way in: the page learns nothing from any of
        // them, and nothing of them is kept.
        for (auto [way, seen] : { std::pair { "fetch", R"({"TypeError: Load failed":20000})" },
                                  std::pair { "message", R"({"undefined":20000})" },
                                  std::pair { "unknown", R"({"undefined":20000})" } }) {
            SCOPED_TRACE(way);
            EXPECT_EQ(run_js(view("main"), dropped_calls_script(way, 20000), 300s).value_or("(none)"), seen);
            EXPECT_EQ(gtk::testing::bridge_holdings().parked_calls, 0u);
        }
        EXPECT_EQ(gtk::testing::bridge_holdings().sessions, 1u);  // one origin in one window
        // Loosely: each kept fetch used to cost the process over 10 kB.
        size_t after = resident_bytes();
        EXPECT_LT(after, before + 100 * 1024 * 1024) << before << " -> " << after;

        // The page's session ends with the page: Home loads a new one.
        press_in("main", GDK_KEY_h, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
        ASSERT_TRUE(wait_until([] { return gtk::testing::bridge_holdings().sessions == 0; }));
        quit_with_ctrl_q();
    });
}

TEST_F(ShellEngine, LocalLoadingPageUsesTheBridge)
{
    prepare(Start::Later);
    // The shipped context with the window "main" on the embedded loading page.
    auto context = context::build_context_on_thread(
        [] { return generated::build_context(generated::embedded_asset_table()); });
    for (auto& window : context.config.app.windows)
        if (window.label == "main")
            window.url = context::AssetPath { "index.html" };

    run(
        [&] {
            ASSERT_TRUE(wait_for_page(view("main"), "qmshell://localhost/"));
            EXPECT_EQ(run_js_string(view("main"), "return document.title;").value_or(""), "Loading");
            auto status = run_js(view("main"), "return await window.__QM_BRIDGE__.invoke('orq_update_status');");
            EXPECT_EQ(status.value_or(""), R"({"state":"none","version":null})");
            auto event = run_js(view("main"), R"JS(
                let heard;
                const got = new Promise(resolve => { heard = resolve; });
                await window.__QM_BRIDGE__.listen('qm-test', e => heard(e.payload));
                await window.__QM_BRIDGE__.emit('qm-test', {n: 42});
                return await Promise.race([got, new Promise(r => setTimeout(() => r('no event'), 20000))]);)JS");
            EXPECT_EQ(event.value_or(""), R"({"n":42})");

            // A frame of another origin inside the local page (here a data: document,
            // the only kind the shell lets a page without base URL load) is a remote
            // caller, even with the run's key.
            std::string key = WatchedBackend::invoke_key();
            ASSERT_FALSE(key.empty());
            auto framed = run_js(view("main"), R"JS(
                const inner = `<script>window.addEventListener('message', async e => {
                  try {
                    const r = await fetch('qmipc://localhost/orq_update_status', {method: 'POST', body: 'null',
                        headers: {'Content-Type': 'application/json', 'Qm-Invoke-Key': e.data.key}});
                    parent.postMessage({status: r.status, text: await r.text()}, '*');
                  } catch (x) { parent.postMessage({error: String(x)}, '*'); }
                });</scr` + `ipt>`;
                const f = document.createElement('iframe');
                f.src = 'data:text/html,' + encodeURIComponent(inner);
                await new Promise(r => { f.onload = r; document.body.appendChild(f); });
                return await new Promise(r => { window.addEventListener('message', e => r(e.data), {once: true});
                                                f.contentWindow.postMessage({key: ')JS" + key + R"JS('}, '*'); });)JS");
            ASSERT_TRUE(framed.has_value());
            EXPECT_NE(framed->find("Command orq_update_status not allowed by ACL"), std::string::npos) << *framed;
            quit_with_ctrl_q();
        },
        std::move(context));
}

// What the platform reports of a live window: outer position and inner size.
struct Geometry {
    PhysicalPosition position;
    PhysicalSize size;
    bool operator==(const Geometry&) const = default;
};

std::optional<Geometry> geometry_of(const std::string& label)
{
    NativeWindow* window = WatchedBackend::native(label);
    if (!window)
        return std::nullopt;
    auto position = window->outer_position();
    auto size = window->inner_size();
    if (!position.ok() || !size.ok())
        return std::nullopt;
    return Geometry { position.value(), size.value() };
}

std::string describe(const std::optional<Geometry>& geometry)
{
    if (!geometry)
        return "no window";
    return std::to_string(geometry->size.width) + "x" + std::to_string(geometry->size.height) + " at "
        + std::to_string(geometry->position.x) + "," + std::to_string(geometry->position.y);
}

std::filesystem::path window_state_file() { return app_data() / ".window-state.json"; }

// The record of `label` in the window-state file; nullopt when either is missing or unreadable.
std::optional<nlohmann::json> saved_record(const std::string& label)
{
    std::ifstream in(window_state_file());
    if (!in)
        return std::nullopt;
    auto document = nlohmann::json::parse(in, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains(label))
        return std::nullopt;
    return document[label];
}

void expect_record_holds(const nlohmann::json& record, const Geometry& geometry)
{
    EXPECT_EQ(record.value("width", -1), int64_t(geometry.size.width)) << record.dump();
    EXPECT_EQ(record.value("height", -1), int64_t(geometry.size.height)) << record.dump();
    EXPECT_EQ(record.value("x", -1), geometry.position.x) << record.dump();
    EXPECT_EQ(record.value("y", -1), geometry.position.y) << record.dump();
    EXPECT_EQ(record.value("maximized", true), false) << record.dump();
    EXPECT_EQ(record.value("visible", false), true) << record.dump();
    EXPECT_EQ(record.value("decorated", false), true) << record.dump();
    EXPECT_EQ(record.value("fullscreen", true), false) << record.dump();
}

TEST_F(ShellEngine, WindowStateSurvivesCloseAndRestart)
{
    prepare(Start::Later);
    ASSERT_FALSE(std::filesystem::exists(window_state_file()));

    // Start 1: the user moves and resizes the window, then closes it with the
    // window manager's close request.
    Geometry closed;
    int status = run([&] {
        ASSERT_TRUE(wait_until([] {
            auto geometry = geometry_of("main");
            return geometry && geometry->size == PhysicalSize { 1440, 900 };
        })) << describe(geometry_of("main"));
        Geometry first = *geometry_of("main");

        NativeWindow* main = WatchedBackend::native("main");
        const PhysicalPosition target { first.position.x + 97, first.position.y + 43 };
        ASSERT_TRUE(main->set_outer_position(target).ok());
        ASSERT_TRUE(main->set_inner_size({ 1200, 760 }).ok());
        ASSERT_TRUE(wait_until([&] {
            auto geometry = geometry_of("main");
            return geometry && geometry->size == PhysicalSize { 1200, 760 } && geometry->position == target;
        })) << describe(geometry_of("main"));
        closed = *geometry_of("main");

        m_quitting = true;  // the last window going ends the shell
        close_through_window_manager(gtk::testing::gtk_window("main"));
        ASSERT_TRUE(wait_until([] { return gtk::testing::gtk_window("main") == nullptr; }));
        auto record = saved_record("main");
        ASSERT_TRUE(record.has_value()) << "no record of \"main\" after the close";
        expect_record_holds(*record, closed);
    });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(saved_record("main").has_value());

    // Start 2: the window comes back where it was left; quitting from the menu
    // writes the file again with the geometry it has then.
    const PhysicalSize quit_size { 1100, 700 };
    status = run([&] {
        EXPECT_TRUE(wait_until([&] { return geometry_of("main") == closed; }))
            << describe(geometry_of("main")) << " instead of " << describe(closed);
        GtkWidget* web = GTK_WIDGET(view("main"));
        EXPECT_TRUE(wait_until([&] {
            return gtk_widget_get_allocated_width(web) == int(closed.size.width)
                && gtk_widget_get_allocated_height(web) == int(closed.size.height);
        })) << gtk_widget_get_allocated_width(web) << "x" << gtk_widget_get_allocated_height(web);

        std::filesystem::remove(window_state_file());
        ASSERT_TRUE(WatchedBackend::native("main")->set_inner_size(quit_size).ok());
        ASSERT_TRUE(wait_until([&] {
            auto geometry = geometry_of("main");
            return geometry && geometry->size == quit_size;
        })) << describe(geometry_of("main"));
        quit_with_ctrl_q();
    });
    EXPECT_EQ(status, 0);
    auto record = saved_record("main");
    ASSERT_TRUE(record.has_value()) << "no record of \"main\" after quitting from the menu";
    expect_record_holds(*record, Geometry { closed.position, quit_size });
}

} // namespace

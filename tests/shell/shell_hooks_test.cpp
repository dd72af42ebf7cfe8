// The main window's link policy, sign-in popups, media answers, and the window and
// run events, on the simulated platform with the shell's own setup.

#include "lib/media.h"
#include "lib/policy.h"
#include "lib/scripts.h"
#include "orq_update/orq_update.h"
#include "orq_update/ready.h"
#include "platform/components/window_state.h"
#include "shell_fixture.h"

namespace qm::shell::test {
namespace {

using platform::MediaAnswer;
using platform::MediaKind;

// Window features that hold backend objects, and a way to see whether they were let go.
struct TrackedFeatures {
    // Weak references to the two backend objects that make hands out; each expires only once every
    // shared owner, including anything the shell kept from the features, has dropped it.
    std::weak_ptr<void> opener;
    std::weak_ptr<void> configuration;

    // Builds request features that carry fresh shared objects as the opener web view and the web
    // configuration, and keeps weak references to them for released. Each call replaces the
    // references, so one TrackedFeatures follows only its latest make; the size and position are
    // passed through unchanged.
    platform::NewWindowFeatures make(std::optional<platform::LogicalSize> size = std::nullopt,
                                     std::optional<platform::LogicalPosition> position = std::nullopt)
    {
        platform::NewWindowFeatures features;
        features.size = size;
        features.position = position;
        // The pointed-to values are never read; only who still owns the objects matters.
        features.opener_web_view = std::make_shared<int>(1);
        features.web_configuration = std::make_shared<int>(2);
        opener = features.opener_web_view;
        configuration = features.web_configuration;
        return features;
    }
    // True only when both objects are gone. In the tests the returned features are a temporary
    // that dies at the end of the open_window statement, so a false here means the shell kept a
    // copy.
    bool released() const { return opener.expired() && configuration.expired(); }
};

// Fixture on top of ShellOnSim whose runs start the shell the way a start after an earlier one
// would.
class ShellHooks : public ShellOnSim {
protected:
    // The shipped shell after its first start, so the main window opens at the base URL.
    void run_shell_with(Scenario scenario, std::optional<context::WindowUrl> main_url = std::nullopt)
    {
        // With the first-run marker already written, the main window opens at the configured
        // address and not at the landing page. FirstRunByMarkerAndSavedState in the start tests
        // traces both cases.
        write_file(marker(), "1");
        // The context leaves the updater section out, so no update component or worker takes part
        // in these runs.
        context::ShellContext context = context_without_updater();
        if (main_url)
            main_settings(context).url = *main_url;
        // The scenario goes to the fixture's run, which calls it with the simulated backend and
        // the app handle.
        run(std::move(context), std::move(scenario));
    }
};

// --- navigation of the main window -------------------------------------------------

struct NavigationCase {
    // URL text as the page would request it.
    const char* url;
    // What backend.navigate must return: true lets the main window load the page.
    bool allowed;
    // Whether the URL must be handed to the system opener exactly once.
    bool opened_with_system;
};

// With an https base address, https pages of any host, about:blank and data: stay in the window.
// mailto goes to the system and is refused. http, tel and the embedded-asset scheme are refused
// without handing anything out.
TEST_F(ShellHooks, MainNavigationWithBaseUrl)
{
    const NavigationCase cases[] = {
        {"https://app.quillmoor.com/deals", true, false},
        {"https://example.com/article", true, false},  // outside links are diverted before, by the page script
        {"https://accounts.google.com/", true, false},
        {"mailto:team@example.com", false, true},
        {"http://app.quillmoor.com/", false, false},
        {"http://example.com/", false, false},
        {"tel:+15550100", false, false},
        {"qmshell://localhost/index.html", false, false},
        {"about:blank", true, false},
        {"data:text/html,hi", true, false},
    };
    run_shell_with([&](sim::SimBackend& backend, platform::AppHandle&) {
        for (const NavigationCase& c : cases) {
            SCOPED_TRACE(c.url);
            // Cleared for each case, so the check below sees only what this one navigation handed
            // out.
            backend.opened_with_system.clear();
            EXPECT_EQ(backend.navigate("main", c.url), c.allowed);
            // The opener receives the URL in its parsed href form, so the expectation runs the
            // text through url() as well; a refused URL expects an empty list.
            EXPECT_EQ(backend.opened_with_system,
                      c.opened_with_system ? std::vector<std::string>{url(c.url).href()} : std::vector<std::string>{});
        }
    });
}

// When the main window shows an embedded page, only the asset scheme and about:blank stay in it.
// Every https address, the base host's included, and mailto go to the system opener, and http is
// refused silently.
TEST_F(ShellHooks, MainNavigationWithoutBaseUrl)
{
    const NavigationCase cases[] = {
        {"qmshell://localhost/index.html", true, false},
        {"about:blank", true, false},
        {"https://app.quillmoor.com/", false, true},
        {"https://example.com/", false, true},
        {"mailto:team@example.com", false, true},
        {"http://example.com/", false, false},
    };
    // The AssetPath passed as the second argument replaces the main window's configured URL for
    // this run.
    run_shell_with(
        [&](sim::SimBackend& backend, platform::AppHandle&) {
            for (const NavigationCase& c : cases) {
                SCOPED_TRACE(c.url);
                backend.opened_with_system.clear();
                EXPECT_EQ(backend.navigate("main", c.url), c.allowed);
                // Only the count is compared here; the exact href form is covered by the test with
                // a base URL.
                EXPECT_EQ(backend.opened_with_system.size(), c.opened_with_system ? 1u : 0u);
            }
        },
        context::AssetPath{"index.html"});
}

// A failing system opener must not change the decision: the navigation is still refused, and the
// new-window request still creates nothing.
TEST_F(ShellHooks, OpenerFailureDoesNotChangeTheAnswer)
{
    run_shell_with([&](sim::SimBackend& backend, platform::AppHandle&) {
        backend.fail_open_with_system(true);
        EXPECT_FALSE(backend.navigate("main", "mailto:team@example.com"));
        EXPECT_FALSE(backend.open_window("main", "https://example.com/").is_create());
    });
}

// --- windows opened by the main window's pages -----------------------------------

struct NewWindowCase {
    const char* url;
    // Where the main window must navigate instead of opening a window, or nullptr when it must not
    // move at all.
    const char* main_navigates_to;  // nullptr: main stays
    bool opened_with_system;
};

// Requests from the main window's pages to open a window that is not a sign-in popup never create
// one. The base host, its sibling hosts and the listed checkout and auth hosts load in the main
// window, with query and fragment kept. Other https addresses and mailto go to the system opener.
// http, about: variants, data: and the asset scheme are dropped.
TEST_F(ShellHooks, MainNewWindowThatIsNoPopup)
{
    const NewWindowCase cases[] = {
        {"https://app.quillmoor.com/deals?id=2#notes", "https://app.quillmoor.com/deals?id=2#notes", false},
        {"https://www.quillmoor.com/pricing", "https://www.quillmoor.com/pricing", false},
        {"https://whop.com/checkout/1", "https://whop.com/checkout/1", false},
        {"https://api.whop.com/x", "https://api.whop.com/x", false},
        {"https://checkout.stripe.com/pay", "https://checkout.stripe.com/pay", false},
        {"https://abcd.supabase.co/auth", "https://abcd.supabase.co/auth", false},
        {"https://example.com/", nullptr, true},
        {"https://www.google.com/search?q=x", nullptr, true},
        {"mailto:team@example.com", nullptr, true},
        {"http://example.com/", nullptr, false},
        {"http://app.quillmoor.com/", nullptr, false},
        {"about:blank#x", nullptr, false},
        {"about:srcdoc", nullptr, false},
        {"data:text/html,hi", nullptr, false},
        {"qmshell://localhost/index.html", nullptr, false},
    };
    run_shell_with([&](sim::SimBackend& backend, platform::AppHandle&) {
        sim::SimWindow* main = backend.window("main");
        for (const NewWindowCase& c : cases) {
            SCOPED_TRACE(c.url);
            backend.opened_with_system.clear();
            // Counts are taken before each request, so the checks measure only what this request
            // changed.
            std::size_t navigations = main->navigations.size();
            std::size_t windows = backend.created_windows().size();
            TrackedFeatures features;
            EXPECT_FALSE(backend.open_window("main", c.url, features.make()).is_create());
            // The denied request must not keep the opener web view or the configuration alive.
            EXPECT_TRUE(features.released());
            EXPECT_EQ(backend.created_windows().size(), windows);
            if (c.main_navigates_to) {
                // ASSERT, so back() is never read when no navigation was added.
                ASSERT_EQ(main->navigations.size(), navigations + 1);
                EXPECT_EQ(main->navigations.back(), c.main_navigates_to);
            } else {
                EXPECT_EQ(main->navigations.size(), navigations);
            }
            EXPECT_EQ(backend.opened_with_system.size(), c.opened_with_system ? 1u : 0u);
        }
    });
}

// Calls the main window's new-window hook directly after main is gone. An in-app address would
// normally load in main, but with no main it is denied and nothing goes to the system.
TEST_F(ShellHooks, InAppWindowRequestWithoutMainIsDenied)
{
    run_shell_with([&](sim::SimBackend& backend, platform::AppHandle& app) {
        // A popup opened first keeps the application running once main closes, so the scenario can
        // go on.
        ASSERT_TRUE(backend.open_window("main", "about:blank").is_create());
        backend.user_close("main");
        EXPECT_FALSE(on_main_new_window(app, base_url(), url("https://app.quillmoor.com/x"), {}).is_create());
        EXPECT_TRUE(backend.opened_with_system.empty());
    });
}

// Sign-in popups: labels are numbered from 0 in creation order, and the window is built with fixed
// settings whatever the page asked for.
TEST_F(ShellHooks, SignInPopups)
{
    run_shell_with([&](sim::SimBackend& backend, platform::AppHandle&) {
        TrackedFeatures first;
        auto response = backend.open_window("main", "https://accounts.google.com/o/oauth2/auth?x=1",
                                            first.make(platform::LogicalSize{900, 900},
                                                       platform::LogicalPosition{120, 80}));
        ASSERT_TRUE(response.is_create());
        // The hook's answer carries the window it created, so its label is checked there and then
        // looked up again in the backend.
        EXPECT_EQ(response.window()->label(), "signin-0");
        const sim::SimWindow* popup = backend.window("signin-0");
        ASSERT_NE(popup, nullptr);
        // The popup is built at about:blank, not at the provider address the page requested.
        EXPECT_EQ(popup->initial_url, platform::WindowUrl(url("about:blank")));
        EXPECT_EQ(popup->title, "Sign in");
        // The size is fixed at 520 by 680, whatever the page asks (900 by 900 here), while the
        // page's position is kept.
        EXPECT_EQ(popup->requested_size, (platform::LogicalSize{520, 680}));  // not what the page asked
        EXPECT_EQ(popup->requested_position, (platform::LogicalPosition{120, 80}));
        EXPECT_TRUE(popup->received_backend_objects);  // the opener's configuration
        EXPECT_EQ(popup->user_agent, std::string(USER_AGENT));
        // A popup gets only the close script, not the main window's link-click script, but it does
        // get all three hooks.
        EXPECT_EQ(popup->main_frame_scripts, std::vector<std::string>{std::string(POPUP_CLOSE_SCRIPT)});
        EXPECT_TRUE(popup->has_navigation_hook && popup->has_new_window_hook && popup->has_media_hook);

        // The next one, without a position, at the platform's placement; the blank
        // page opens one too, as do the other providers.
        auto second = backend.open_window("main", "about:blank");
        ASSERT_TRUE(second.is_create());
        EXPECT_EQ(second.window()->label(), "signin-1");
        // Without a position in the features, the popup asks for none and leaves placement to the
        // platform.
        EXPECT_FALSE(backend.window("signin-1")->requested_position.has_value());
        EXPECT_TRUE(backend.open_window("main", "https://appleid.apple.com/auth").is_create());
        EXPECT_TRUE(backend.open_window("main", "https://accounts.youtube.com/").is_create());
        // Numbering trace: signin-0 is the first provider page, signin-1 the blank page, signin-2
        // the second provider and signin-3 the third.
        EXPECT_EQ(backend.window("signin-3")->title, "Sign in");
        // A position at the corner is a position all the same.
        TrackedFeatures corner;
        EXPECT_TRUE(backend.open_window("main", "https://accounts.google.com/", corner.make(std::nullopt,
                                        platform::LogicalPosition{0, 0})).is_create());
        // A {0, 0} position is passed on as given, not read as unset.
        EXPECT_EQ(backend.window("signin-4")->requested_position, (platform::LogicalPosition{0, 0}));
        // Only https reaches a provider's popup.
        EXPECT_FALSE(backend.open_window("main", "http://accounts.google.com/").is_create());

        // A failed build uses its number up and is denied.
        backend.fail_next_window_creation();
        TrackedFeatures failed;
        // Numbering trace: the http request before was refused without taking a number, so this
        // failed build takes 5 and the next popup below is signin-6.
        EXPECT_FALSE(backend.open_window("main", "https://accounts.google.com/", failed.make()).is_create());
        // The features are let go even when building the window fails.
        EXPECT_TRUE(failed.released());
        EXPECT_EQ(backend.open_window("main", "about:blank").window()->label(), "signin-6");
        // None of the popup requests in this test reached the system opener.
        EXPECT_TRUE(backend.opened_with_system.empty());
    });
}

// --- inside a popup ----------------------------------------------------------------

TEST_F(ShellHooks, PopupAdmitsOnlyTheProvidersPages)
{
    // Inside a popup only https pages of the sign-in providers and their helper hosts, plus a bare
    // about:blank, are admitted. The base host, the payment hosts, the bare provider domain, http,
    // about:blank with a fragment, data: and mailto are all refused.
    const std::pair<const char*, bool> cases[] = {
        {"about:blank", true},
        {"https://accounts.google.com/signin", true},
        {"https://accounts.youtube.com/accounts/SetSID", true},
        {"https://appleid.apple.com/auth/authorize", true},
        {"https://projectref.supabase.co/auth/v1/callback", true},
        {"https://www.google.com/recaptcha", true},
        {"https://ssl.gstatic.com/x.js", true},
        {"https://www.gstatic.com/x.js", true},
        {"https://supabase.co/", false},
        {"https://whop.com/", false},
        {"https://checkout.stripe.com/", false},
        {"https://quillmoor.com/", false},
        {"https://www.quillmoor.com/", false},
        {"https://example.com/", false},
        {"http://accounts.google.com/", false},
        {"http://app.quillmoor.com/callback", false},
        {"about:blank#x", false},
        {"data:text/html,x", false},
        {"mailto:a@example.com", false},
    };
    run_shell_with([&](sim::SimBackend& backend, platform::AppHandle&) {
        // The provider page opens signin-0, the only popup in this test.
        ASSERT_TRUE(backend.open_window("main", "https://accounts.google.com/").is_create());
        for (const auto& [text, allowed] : cases) {
            SCOPED_TRACE(text);
            EXPECT_EQ(backend.navigate("signin-0", text), allowed);
        }
        // Nothing was handed out, the popup stays, the main window did not move.
        EXPECT_TRUE(backend.opened_with_system.empty());
        EXPECT_FALSE(backend.window("signin-0")->destroyed);
        // The main window's navigations still hold only the base address it started with.
        EXPECT_EQ(backend.window("main")->navigations, std::vector<std::string>{std::string(BASE)});
    });
}

// When a popup reaches the base host, the hook refuses the navigation and leaves the work to a
// queued task. That task closes the popup and loads the URL in the main window.
TEST_F(ShellHooks, HandBackRunsAfterTheHookReturned)
{
    // Query and fragment must reach the main window unchanged.
    constexpr std::string_view CALLBACK_URL = "https://app.quillmoor.com/auth/callback?code=abc&state=1#done";
    run_shell_with([&](sim::SimBackend& backend, platform::AppHandle&) {
        ASSERT_TRUE(backend.open_window("main", "https://accounts.google.com/").is_create());
        // Asked the way the engine asks, so the loop does not run in between.
        EXPECT_FALSE(backend.host()->navigation_requested("signin-0", url(CALLBACK_URL)));
        EXPECT_FALSE(backend.window("signin-0")->destroyed);
        // Main still has only its starting navigation, and the popup is still open.
        EXPECT_EQ(backend.window("main")->navigations.size(), 1u);

        // Running the queued task closes the popup and moves main to the full callback URL.
        backend.drain();
        EXPECT_TRUE(backend.window("signin-0")->destroyed);
        EXPECT_EQ(backend.window("main")->navigations.back(), CALLBACK_URL);
        // Main is still open, so closing the popup must not quit.
        EXPECT_FALSE(backend.quit_called);
    });
}

TEST_F(ShellHooks, CloseSentinelUnderAnySchemeClosesWithoutMovingMain)
{
    // The close address is recognised by host under https, http and wss alike, with or without
    // path and query.
    const char* sentinels[] = {"https://popup-close.invalid/", "http://popup-close.invalid/x?y",
                               "wss://popup-close.invalid/"};
    run_shell_with([&](sim::SimBackend& backend, platform::AppHandle&) {
        for (std::size_t i = 0; i < std::size(sentinels); ++i) {
            SCOPED_TRACE(sentinels[i]);
            ASSERT_TRUE(backend.open_window("main", "about:blank").is_create());
            // Each pass opens one fresh popup, so pass i's popup is signin-i.
            std::string label = "signin-" + std::to_string(i);
            // The navigation is refused, and the popup is already destroyed when navigate returns.
            EXPECT_FALSE(backend.navigate(label, sentinels[i]));
            EXPECT_TRUE(backend.window(label)->destroyed);
        }
        // A close address never moves the main window.
        EXPECT_EQ(backend.window("main")->navigations, std::vector<std::string>{std::string(BASE)});
    });
}

TEST_F(ShellHooks, HandBackWhenPopupOrMainIsGone)
{
    run_shell_with([&](sim::SimBackend& backend, platform::AppHandle& app) {
        // The popup closed before the task ran: main still gets the page.
        ASSERT_TRUE(backend.open_window("main", "about:blank").is_create());
        // Calling the popup hook directly queues the hand-back. The popup is then closed by the
        // user before the drain runs the task.
        EXPECT_FALSE(on_popup_navigation(app, "signin-0", base_url(), url("https://app.quillmoor.com/a")));
        backend.user_close("signin-0");
        backend.drain();
        // The main window still gets the page, even though its popup is gone.
        EXPECT_EQ(backend.window("main")->navigations.back(), "https://app.quillmoor.com/a");

        // Main is gone: the popup just closes.
        ASSERT_TRUE(backend.open_window("main", "about:blank").is_create());
        // A second popup, signin-2, keeps the application running once main is closed.
        ASSERT_TRUE(backend.open_window("main", "about:blank").is_create());
        backend.user_close("main");
        // With no main window the base-host page goes nowhere: signin-1 closes and the other popup
        // is untouched.
        EXPECT_FALSE(backend.navigate("signin-1", "https://app.quillmoor.com/b"));
        EXPECT_TRUE(backend.window("signin-1")->destroyed);
        EXPECT_FALSE(backend.window("signin-2")->destroyed);
    });
}

TEST_F(ShellHooks, PopupRefusesWindowsAndMedia)
{
    run_shell_with([&](sim::SimBackend& backend, platform::AppHandle&) {
        ASSERT_TRUE(backend.open_window("main", "https://accounts.google.com/").is_create());
        // Provider and blank targets are refused as well: a popup never opens further windows, and
        // the features are let go each time.
        for (const char* target : {"https://example.com/", "https://accounts.google.com/x", "about:blank",
                                   "mailto:a@example.com", "https://app.quillmoor.com/"}) {
            SCOPED_TRACE(target);
            TrackedFeatures features;
            EXPECT_FALSE(backend.open_window("signin-0", target, features.make()).is_create());
            EXPECT_TRUE(features.released());
        }
        // Two windows in all: the main window and signin-0.
        EXPECT_EQ(backend.created_windows().size(), 2u);
        EXPECT_TRUE(backend.opened_with_system.empty());
        EXPECT_EQ(backend.window("main")->navigations.size(), 1u);
        for (int kind : {0, 1, 2, 4, 15})
            EXPECT_EQ(backend.media_request("signin-0", MediaKind(kind)), MediaAnswer::Deny) << kind;
        EXPECT_EQ(backend.media_request_audio_video("signin-0"), MediaAnswer::Deny);
    });
}

// --- media -------------------------------------------------------------------------

TEST(MediaPolicy, AnswersByKindOnOwnPages)
{
    // Answers of own_page_media_answer: only kinds 0, 1 and 4 are granted. Every other value, 99
    // included, gets Prompt, and none gets Deny.
    const std::pair<int, MediaAnswer> cases[] = {
        {0, MediaAnswer::Grant},  {1, MediaAnswer::Grant},  {2, MediaAnswer::Prompt}, {3, MediaAnswer::Prompt},
        {4, MediaAnswer::Grant},  {5, MediaAnswer::Prompt}, {14, MediaAnswer::Prompt}, {15, MediaAnswer::Prompt},
        {99, MediaAnswer::Prompt},
    };
    // The int is cast straight to MediaKind, so values outside the named kinds reach the function
    // too.
    for (const auto& [kind, answer] : cases)
        EXPECT_EQ(own_page_media_answer(MediaKind(kind)), answer) << kind;
}

// The main window answers media requests by the page it currently shows. On the base host, with
// any port, it uses the own-page answers, and the combined audio and video request is granted.
// Every other page, about:blank and the bare domain included, is denied.
TEST_F(ShellHooks, MainMediaByPage)
{
    struct Case {
        const char* page;
        MediaAnswer microphone;
        MediaAnswer camera;
        MediaAnswer other;
        MediaAnswer both;
    };
    const Case cases[] = {
        {"https://app.quillmoor.com/dialer", MediaAnswer::Grant, MediaAnswer::Grant, MediaAnswer::Prompt,
         MediaAnswer::Grant},
        {"https://app.quillmoor.com:8443/dialer", MediaAnswer::Grant, MediaAnswer::Grant, MediaAnswer::Prompt,
         MediaAnswer::Grant},
        {"https://example.com/", MediaAnswer::Deny, MediaAnswer::Deny, MediaAnswer::Deny, MediaAnswer::Deny},
        {"https://quillmoor.com/", MediaAnswer::Deny, MediaAnswer::Deny, MediaAnswer::Deny, MediaAnswer::Deny},
        {"https://whop.com/", MediaAnswer::Deny, MediaAnswer::Deny, MediaAnswer::Deny, MediaAnswer::Deny},
        {"https://abcd.supabase.co/", MediaAnswer::Deny, MediaAnswer::Deny, MediaAnswer::Deny, MediaAnswer::Deny},
        {"about:blank", MediaAnswer::Deny, MediaAnswer::Deny, MediaAnswer::Deny, MediaAnswer::Deny},
    };
    run_shell_with([&](sim::SimBackend& backend, platform::AppHandle&) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.page);
            // The window is moved to the page first, because the answer depends on its current
            // URL.
            ASSERT_TRUE(backend.navigate("main", c.page));
            EXPECT_EQ(backend.media_request("main", MediaKind::Microphone), c.microphone);
            EXPECT_EQ(backend.media_request("main", MediaKind::Camera), c.camera);
            EXPECT_EQ(backend.media_request("main", MediaKind::Other), c.other);
            EXPECT_EQ(backend.media_request_audio_video("main"), c.both);
        }
        // An unreadable page address means no.
        ASSERT_TRUE(backend.navigate("main", "https://app.quillmoor.com/"));
        // fail_next makes only the next reading of the window URL fail: that request is denied,
        // and the following one is granted again.
        backend.fail_next("main", sim::SimOp::Url);
        EXPECT_EQ(backend.media_request("main", MediaKind::Microphone), MediaAnswer::Deny);
        EXPECT_EQ(backend.media_request("main", MediaKind::Microphone), MediaAnswer::Grant);
    });
}

// --- window and run events ----------------------------------------------------------

TEST(WindowStateFilter, LeavesOutSignInPopups)
{
    // Only labels that begin with exactly "signin-", with that case and the hyphen, are left out
    // of window-state tracking. A bare "signin-" counts too, while "signin", "signin_0" and labels
    // that merely contain the prefix are tracked.
    const std::pair<const char*, bool> cases[] = {
        {"main", true},      {"", true},          {"signin", true},    {"signin-", false},
        {"signin-0", false}, {"signin-3", false}, {"Signin-0", true},  {"signin_0", true},
        {"xsignin-0", true}, {"main-signin-", true},
    };
    for (const auto& [label, tracked] : cases)
        EXPECT_EQ(window_state_filter(label), tracked) << label;
}

TEST_F(ShellHooks, ClosingWindowsAndTheStateFile)
{
    run_shell_with([&](sim::SimBackend& backend, platform::AppHandle&) {
        ASSERT_TRUE(backend.open_window("main", "about:blank").is_create());
        // Two popups: signin-0 is closed below, and signin-1 keeps the application running after
        // main closes.
        ASSERT_TRUE(backend.open_window("main", "about:blank").is_create());
        // A popup's close writes nothing.
        backend.user_move("signin-0", 40, 40);
        backend.user_close("signin-0");
        // Moving and closing a popup writes no state file at all.
        EXPECT_FALSE(fs::exists(state_file()));
        // The main window's close request writes its current geometry; a popup still
        // keeps the application running.
        backend.user_resize("main", 1300, 850);
        backend.user_move("main", 30, 60);
        // Main's close request saves the geometry it has at that moment, 1300 by 850 at 30, 60.
        backend.user_close("main");
        // The remaining popup keeps the application running.
        ASSERT_FALSE(backend.quit_called);
        ASSERT_TRUE(fs::exists(state_file()));
        auto saved = platform::parse_window_state_file(read_file(state_file()));
        ASSERT_EQ(saved.count("main"), 1u);
        // The saved file holds only the main window.
        EXPECT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved["main"].width, 1300u);
        EXPECT_EQ(saved["main"].height, 850u);
        EXPECT_EQ(saved["main"].x, 30);
        EXPECT_EQ(saved["main"].y, 60);
    });
}

// On exit-requested the window state is saved while a pending update still waits. At exit the
// update is taken out of Ready to be installed.
TEST_F(ShellHooks, SaveOnExitRequestThenInstallAtExit)
{
    // A pending update waits in Ready; this build has no updater component, so the
    // install reports its failure, which is enough to see when it ran.
    std::vector<std::string> seen;
    write_file(marker(), "1");
    auto backend = std::make_unique<sim::SimBackend>();
    // The shell is built and run by hand, not through run, so the test can watch every run event
    // itself.
    auto built = build_shell(context_without_updater(), std::move(backend));
    ASSERT_TRUE(built.ok());
    platform::AppHandle app = built->handle();
    // A Ready state with one pending offer is managed on the app, so the exit handling finds an
    // update to install.
    auto ready = std::make_shared<orq_update::Ready>();
    ready->pending.emplace();
    ready->pending->offer.version = "9.9.9";
    ASSERT_TRUE(app.manage(ready));

    ::testing::internal::CaptureStderr();
    built->run([&](platform::AppHandle& app, const platform::RunEvent& event) {
        // The shell's handler runs first, so each entry records the state just after the shell
        // reacted to the event.
        on_run_event(app, event);
        if (event.kind == platform::RunEvent::Kind::ExitRequested)
            seen.push_back(std::string("exit requested: state ") + (fs::exists(state_file()) ? "saved" : "missing") +
                           ", update " + (ready->pending ? "waiting" : "taken"));
        if (event.kind == platform::RunEvent::Kind::Exit)
            seen.push_back(std::string("exit: update ") + (ready->pending ? "waiting" : "taken"));
    });
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, (std::vector<std::string>{"exit requested: state saved, update waiting", "exit: update taken"}));
    // This build has no updater component, so the install fails; the message proves the install
    // was attempted.
    EXPECT_NE(errors.find("orq-update: install failed: "), std::string::npos) << errors;
}

} // namespace
} // namespace qm::shell::test

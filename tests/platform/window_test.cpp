// Windows on the simulated platform: the registry, the builder, hooks, posted
// navigation, window events and failures of native operations.

#include "sim_fixture.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

using testing::make_context;
using testing::SimApp;

// Parses and unwraps at once. It is used only on literal URLs that the tests expect to parse.
base::Url url(std::string_view text)
{
    return std::move(base::Url::parse(text)).value();
}

// Runs `scenario` inside the loop of a fresh application.
struct Scenario {
    SimApp fixture;
    // Holds (label, kind) pairs in the order the builder's window-event callback fires, across the
    // whole run. Tests read it after run returns.
    std::vector<std::pair<std::string, WindowEvent::Kind>> window_events;

    // The window-event callback is registered before build so it sees events from the first window
    // on. The default context has no configured windows, so each scenario builds its own. Returns
    // whatever app->run returns.
    int run(std::function<void(AppHandle, sim::SimBackend&)> scenario, context::ShellContext context = make_context())
    {
        fixture.builder.on_window_event(
            [this](Window& window, const WindowEvent& event) { window_events.emplace_back(window.label(), event.kind); });
        auto app = fixture.build(std::move(context));
        EXPECT_TRUE(app.ok());
        AppHandle handle = app->handle();
        // The scenario receives handle by value and the backend by reference. It runs inside
        // app->run, while app is still alive.
        fixture.sim->set_scenario([handle, scenario](sim::SimBackend& sim) { scenario(handle, sim); });
        return app->run({});
    }
};

TEST(WindowRegistry, LookupByLabelAndOrder)
{
    Scenario s;
    s.run([](AppHandle app, sim::SimBackend&) {
        ASSERT_TRUE(WindowBuilder(app, "main", AssetPath{"index.html"}).build().ok());
        ASSERT_TRUE(WindowBuilder(app, "signin-0", url("about:blank")).build().ok());

        // A second build with a taken label fails with a message naming the label, and the first
        // "main" stays registered.
        auto duplicate = WindowBuilder(app, "main", url("https://example.com/")).build();
        ASSERT_FALSE(duplicate.ok());
        EXPECT_EQ(duplicate.error_message(), "a window labelled \"main\" exists already");

        ASSERT_TRUE(app.get_window("main"));
        EXPECT_EQ(app.get_window("main")->label(), "main");
        EXPECT_FALSE(app.get_window("Main"));  // exact, case-sensitive
        // windows() lists the windows in creation order.
        auto all = app.windows();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].label(), "main");
        EXPECT_EQ(all[1].label(), "signin-0");
    });
}

TEST(WindowRegistry, ClosedWindowLeavesTheRegistryAndItsHandleFails)
{
    Scenario s;
    s.run([&](AppHandle app, sim::SimBackend& sim) {
        auto main = WindowBuilder(app, "main", url("https://app.example.com/")).build();
        ASSERT_TRUE(WindowBuilder(app, "signin-0", url("about:blank")).build().ok());
        ASSERT_TRUE(main.ok());

        // After a user close, the Window value returned by build still exists, but its operations
        // fail because the window has left the registry.
        sim.user_close("main");
        EXPECT_FALSE(app.get_window("main"));
        EXPECT_FALSE(main->url().ok());
        EXPECT_FALSE(main->eval("1").ok());
        // signin-0 is still open, and closing a window other than the last does not quit.
        EXPECT_FALSE(sim.quit_called);  // the popup keeps the application running

        // The label is free again.
        EXPECT_TRUE(WindowBuilder(app, "main", url("https://app.example.com/")).build().ok());
    });
    // Only the first two events are compared; events from the rebuilt "main" may follow them.
    std::vector<std::pair<std::string, WindowEvent::Kind>> expected{
        {"main", WindowEvent::Kind::CloseRequested}, {"main", WindowEvent::Kind::Destroyed}};
    EXPECT_EQ(std::vector(s.window_events.begin(), s.window_events.begin() + 2), expected);
}

TEST(WindowRegistry, LastWindowGoneEndsTheApplication)
{
    Scenario s;
    s.run([](AppHandle app, sim::SimBackend& sim) {
        ASSERT_TRUE(WindowBuilder(app, "main", url("https://app.example.com/")).build().ok());
        // Closing the only window calls quit on the backend. After the run, closed_windows lists
        // "main" exactly once.
        sim.page_close("main");
        EXPECT_TRUE(sim.quit_called);
    });
    EXPECT_EQ(s.fixture.sim->closed_windows, std::vector<std::string>{"main"});
}

TEST(WindowRegistry, FailedCreationLeavesNoEntry)
{
    Scenario s;
    s.run([](AppHandle app, sim::SimBackend& sim) {
        // Only the next creation fails. The builder reports the backend's text unchanged and
        // registers nothing, so the same label builds on the next try.
        sim.fail_next_window_creation("no display");
        auto built = WindowBuilder(app, "main", url("https://app.example.com/")).build();
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error_message(), "no display");
        EXPECT_FALSE(app.get_window("main"));
        EXPECT_TRUE(WindowBuilder(app, "main", url("https://app.example.com/")).build().ok());
    });
}

TEST(WindowBuilderSpec, BuilderFieldsAndHooksReachTheBackend)
{
    Scenario s;
    s.run([](AppHandle app, sim::SimBackend& sim) {
        // Stands in for what a page's window.open asks for: a size, a position and an opaque
        // backend object.
        NewWindowFeatures features;
        features.size = LogicalSize{300, 200};
        features.position = LogicalPosition{40, 50};
        features.web_configuration = std::make_shared<int>(1);
        // Calls after window_features override it field by field: inner_size replaces the 300x200
        // from the features, while their position 40,50 is kept.
        auto built = WindowBuilder(app, "signin-0", url("about:blank"))
                         .window_features(std::move(features))
                         .title("Sign in")
                         .inner_size(520, 680)  // replaces the page's size; its position stands
                         .user_agent("UA/1")
                         .initialization_script_main_frame("one()")
                         .initialization_script_main_frame("two()")
                         .on_navigation([](const base::Url&) { return true; })
                         .build();
        ASSERT_TRUE(built.ok());
        sim::SimWindow* w = sim.window("signin-0");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->title, "Sign in");
        EXPECT_EQ(w->requested_size, (LogicalSize{520, 680}));
        EXPECT_EQ(w->requested_position, (LogicalPosition{40, 50}));
        EXPECT_EQ(w->outer_position, (PhysicalPosition{40, 50}));
        EXPECT_EQ(w->user_agent, "UA/1");
        // Initialization scripts build up in call order; a later call does not replace an earlier
        // one.
        EXPECT_EQ(w->main_frame_scripts, (std::vector<std::string>{"one()", "two()"}));
        // The backend is told only about hooks that were set; the new-window and media hooks were
        // not set here.
        EXPECT_TRUE(w->has_navigation_hook);
        EXPECT_FALSE(w->has_new_window_hook);
        EXPECT_FALSE(w->has_media_hook);
        // Set because web_configuration arrived through the features.
        EXPECT_TRUE(w->received_backend_objects);
        // Every web view gets the bridge's script first, with the run's key.
        ASSERT_FALSE(w->page_scripts.empty());
        EXPECT_NE(w->page_scripts[0].find(app.invoke_key()), std::string::npos);
        EXPECT_NE(w->page_scripts[0].find("__QM_BRIDGE__"), std::string::npos);
    });
}

// from_settings only fills a WindowSpec and never builds it, so no scenario or run is needed.
TEST(WindowBuilderSpec, FromSettingsMapsTheSettings)
{
    SimApp fixture;
    auto app = fixture.build(make_context());
    ASSERT_TRUE(app.ok());

    context::WindowSettings settings;
    settings.label = "main";
    settings.url = url("https://app.example.com/");
    settings.title = "Quillmoor";
    settings.width = 1440;
    settings.height = 900;
    settings.min_width = 1000;
    settings.min_height = 640;
    settings.x = 10;
    settings.y = 20;
    settings.resizable = false;
    settings.decorations = false;
    settings.visible = false;
    settings.maximized = true;
    settings.user_agent = "UA";
    // The context's Color and Theme become the platform's Color and WindowTheme with the same
    // values.
    settings.background_color = context::Color{1, 2, 3, 4};
    settings.theme = context::Theme::Dark;
    auto builder = WindowBuilder::from_settings(app->handle(), settings);
    ASSERT_TRUE(builder.ok());
    const WindowSpec& spec = builder->spec();
    EXPECT_EQ(spec.label, "main");
    EXPECT_EQ(std::get<base::Url>(spec.url).href(), "https://app.example.com/");
    EXPECT_EQ(spec.title, "Quillmoor");
    EXPECT_EQ(spec.inner_size, (LogicalSize{1440, 900}));
    EXPECT_EQ(spec.min_inner_size, (LogicalSize{1000, 640}));
    // A maximum size that the settings leave unset stays unset in the spec.
    EXPECT_FALSE(spec.max_inner_size);
    EXPECT_EQ(spec.position, (LogicalPosition{10, 20}));
    EXPECT_FALSE(spec.resizable);
    EXPECT_FALSE(spec.decorations);
    EXPECT_FALSE(spec.visible);
    EXPECT_TRUE(spec.maximized);
    EXPECT_EQ(spec.user_agent, "UA");
    EXPECT_EQ(spec.background_color, (Color{1, 2, 3, 4}));
    EXPECT_EQ(spec.theme, WindowTheme::Dark);

    settings.url = context::AssetPath{"index.html"};
    // With only y left, the spec gets no position at all, not a half-filled one.
    settings.x.reset();  // a position needs both coordinates
    auto local = WindowBuilder::from_settings(app->handle(), settings);
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(std::get<AssetPath>(local->spec().url).path, "index.html");
    EXPECT_FALSE(local->spec().position);
}

TEST(Navigation, WindowNavigateIsPostedAndAsksTheHook)
{
    Scenario s;
    s.run([](AppHandle app, sim::SimBackend& sim) {
        std::vector<std::string> asked;
        // Records every URL it is asked about and allows only the app.example.com host.
        auto main = WindowBuilder(app, "main", url("https://app.example.com/"))
                        .on_navigation([&asked](const base::Url& to) {
                            asked.push_back(to.href());
                            return to.host() == "app.example.com";
                        })
                        .build();
        ASSERT_TRUE(main.ok());
        // navigate only posts the request and returns ok. The URL changes when drain runs the
        // posted task.
        ASSERT_TRUE(main->navigate(url("https://app.example.com/home")).ok());
        EXPECT_EQ(main->url()->href(), "https://app.example.com/");  // not yet: posted
        sim.drain();
        EXPECT_EQ(main->url()->href(), "https://app.example.com/home");

        // Returns ok even though the hook will refuse the URL: the refusal happens later, when the
        // posted task asks the hook.
        ASSERT_TRUE(main->navigate(url("https://elsewhere.example.net/")).ok());
        sim.drain();
        EXPECT_EQ(main->url()->href(), "https://app.example.com/home");  // refused by the hook

        // The page's own navigations ask the same hook.
        EXPECT_FALSE(sim.navigate("main", "https://elsewhere.example.net/x"));
        EXPECT_TRUE(sim.navigate("main", "https://app.example.com/next"));
        EXPECT_EQ(main->url()->href(), "https://app.example.com/next");

        // The hook is asked about the first load and about refused URLs too, whereas navigations
        // lists only the loads it allowed.
        std::vector<std::string> expected{"https://app.example.com/", "https://app.example.com/home",
                                          "https://elsewhere.example.net/", "https://elsewhere.example.net/x",
                                          "https://app.example.com/next"};
        EXPECT_EQ(asked, expected);
        EXPECT_EQ(sim.window("main")->navigations,
                  (std::vector<std::string>{"https://app.example.com/", "https://app.example.com/home",
                                            "https://app.example.com/next"}));
    });
}

TEST(Navigation, NavigatePostedBeforeTheWindowClosesDoesNothing)
{
    Scenario s;
    s.run([](AppHandle app, sim::SimBackend& sim) {
        // "other" keeps a window open, so closing main does not end the application in the middle
        // of the scenario.
        ASSERT_TRUE(WindowBuilder(app, "other", url("about:blank")).build().ok());
        auto main = WindowBuilder(app, "main", url("https://app.example.com/")).build();
        ASSERT_TRUE(main.ok());
        ASSERT_TRUE(main->navigate(url("https://app.example.com/later")).ok());
        ASSERT_TRUE(main->close().ok());
        sim.drain();
        // The posted navigation finds main closed and does nothing, leaving only the first load in
        // navigations.
        EXPECT_EQ(sim.window("main")->navigations.size(), 1u);
    });
}

TEST(Hooks, DefaultsWithoutHooks)
{
    Scenario s;
    s.run([](AppHandle app, sim::SimBackend& sim) {
        ASSERT_TRUE(WindowBuilder(app, "main", url("https://app.example.com/")).build().ok());
        // Without hooks, navigation is allowed, window.open creates nothing, and media requests
        // get Prompt.
        EXPECT_TRUE(sim.navigate("main", "https://anything.example.org/"));
        EXPECT_FALSE(sim.open_window("main", "https://example.org/").is_create());
        EXPECT_EQ(sim.media_request("main", MediaKind::Camera), MediaAnswer::Prompt);
    });
}

TEST(Hooks, NewWindowHookHandsOverTheBuiltWindow)
{
    Scenario s;
    s.run([](AppHandle app, sim::SimBackend& sim) {
        auto main = WindowBuilder(app, "main", url("https://app.example.com/"))
                        .on_new_window([app](const base::Url& to, NewWindowFeatures features) {
                            if (to.host() != "accounts.example.com")
                                return NewWindowResponse::deny();
                            auto popup = WindowBuilder(app, "signin-0", url("about:blank"))
                                             .window_features(std::move(features))
                                             .build();
                            return popup.ok() ? NewWindowResponse::create(*popup) : NewWindowResponse::deny();
                        })
                        .build();
        ASSERT_TRUE(main.ok());
        NewWindowFeatures features;
        features.opener_web_view = std::make_shared<int>(7);
        // The popup gets the opener's backend object through the features, so the sim reports
        // received_backend_objects.
        auto response = sim.open_window("main", "https://accounts.example.com/signin", std::move(features));
        ASSERT_TRUE(response.is_create());
        EXPECT_EQ(response.window()->label(), "signin-0");
        EXPECT_TRUE(sim.window("signin-0")->received_backend_objects);
        EXPECT_FALSE(sim.open_window("main", "https://example.org/").is_create());
    });
}

// Rule shown by the rows: Deny if either answer is Deny, else Prompt if either is Prompt, else
// Grant. The hook is asked about the microphone and then the camera every time, even when the
// microphone answer is already Deny.
TEST(Hooks, AudioAndVideoAnswersCombine)
{
    struct Case {
        MediaAnswer microphone;
        MediaAnswer camera;
        MediaAnswer combined;
    };
    const Case cases[] = {
        {MediaAnswer::Grant, MediaAnswer::Grant, MediaAnswer::Grant},
        {MediaAnswer::Grant, MediaAnswer::Deny, MediaAnswer::Deny},
        {MediaAnswer::Deny, MediaAnswer::Prompt, MediaAnswer::Deny},
        {MediaAnswer::Grant, MediaAnswer::Prompt, MediaAnswer::Prompt},
        {MediaAnswer::Prompt, MediaAnswer::Prompt, MediaAnswer::Prompt},
    };
    for (const Case& c : cases) {
        // Each row needs a fresh app, since each run builds its own "main".
        Scenario s;
        std::vector<MediaKind> asked;
        s.run([&](AppHandle app, sim::SimBackend& sim) {
            ASSERT_TRUE(WindowBuilder(app, "main", url("https://app.example.com/"))
                            .on_media_permission([&](Window&, MediaKind kind) {
                                asked.push_back(kind);
                                return kind == MediaKind::Microphone ? c.microphone : c.camera;
                            })
                            .build()
                            .ok());
            EXPECT_EQ(sim.media_request_audio_video("main"), c.combined);
        });
        EXPECT_EQ(asked, (std::vector<MediaKind>{MediaKind::Microphone, MediaKind::Camera}));
    }
}

TEST(WindowOps, GeometryEventsAndInjectedFailures)
{
    // A component registered on the builder sees window creation and window events. invoke returns
    // false so it never claims a command.
    struct Recorder final : Component {
        std::vector<WindowEvent> events;
        std::vector<std::string> created;
        std::string_view name() const override { return "recorder"; }
        void on_window_created(Window& window) override { created.push_back(window.label()); }
        void on_window_event(Window&, const WindowEvent& event) override { events.push_back(event); }
        bool invoke(std::string_view, Invoke&) override { return false; }
    };
    auto recorder = std::make_shared<Recorder>();
    Scenario s;
    // Registered before run, because run builds the app.
    s.fixture.builder.register_component(recorder);
    s.run([&](AppHandle app, sim::SimBackend& sim) {
        auto main = WindowBuilder(app, "main", url("https://app.example.com/")).inner_size(1440, 900).build();
        ASSERT_TRUE(main.ok());
        EXPECT_EQ(*main->inner_size(), (PhysicalSize{1440, 900}));

        sim.user_move("main", 100, 50);
        sim.user_resize("main", 1200, 800);
        EXPECT_EQ(*main->outer_position(), (PhysicalPosition{100, 50}));
        EXPECT_EQ(*main->inner_size(), (PhysicalSize{1200, 800}));

        // Maximizing reports 1920x1080, and un-maximizing restores the earlier size and position.
        sim.user_maximize("main", true);
        EXPECT_TRUE(*main->is_maximized());
        EXPECT_EQ(*main->inner_size(), (PhysicalSize{1920, 1080}));
        sim.user_maximize("main", false);
        EXPECT_EQ(*main->inner_size(), (PhysicalSize{1200, 800}));
        EXPECT_EQ(*main->outer_position(), (PhysicalPosition{100, 50}));

        // fail_next fails only the next InnerSize call; the call after it succeeds.
        sim.fail_next("main", sim::SimOp::InnerSize);
        EXPECT_FALSE(main->inner_size().ok());
        EXPECT_TRUE(main->inner_size().ok());  // only the next call fails

        EXPECT_TRUE(main->set_decorations(false).ok());
        EXPECT_FALSE(*main->is_decorated());
        // Without set_monitors the sim offers one monitor.
        EXPECT_EQ(main->available_monitors()->size(), 1u);
    });
    EXPECT_EQ(recorder->created, std::vector<std::string>{"main"});
    // The first two events come from user_move and user_resize; only those two are checked.
    ASSERT_GE(recorder->events.size(), 2u);
    EXPECT_EQ(recorder->events[0].kind, WindowEvent::Kind::Moved);
    EXPECT_EQ(recorder->events[0].position, (PhysicalPosition{100, 50}));
    EXPECT_EQ(recorder->events[1].kind, WindowEvent::Kind::Resized);
    EXPECT_EQ(recorder->events[1].size, (PhysicalSize{1200, 800}));
}

TEST(WindowOps, ScaleOfTheMonitorTheWindowIsOn)
{
    Scenario s;
    // Monitor B starts at x=1920, so moving to (2000, 100) puts the window on B with scale 2.0.
    // The window starts on A with scale 1.0.
    s.fixture.sim->set_monitors({Monitor{"A", {0, 0}, {1920, 1080}, 1.0}, Monitor{"B", {1920, 0}, {2560, 1440}, 2.0}});
    s.run([](AppHandle app, sim::SimBackend& sim) {
        auto main = WindowBuilder(app, "main", url("https://app.example.com/")).inner_size(800, 600).build();
        ASSERT_TRUE(main.ok());
        EXPECT_EQ(*main->scale_factor(), 1.0);
        sim.user_move("main", 2000, 100);
        EXPECT_EQ(*main->scale_factor(), 2.0);
        EXPECT_EQ(main->available_monitors()->size(), 2u);
    });
}

} // namespace
} // namespace qm::platform

// The start sequence, the setup hook with its first-run and window-state cases, and
// the application menu, on the simulated platform.

#include "lib/menu.h"
#include "lib/scripts.h"
#include "lib/setup.h"
#include "orq_update/orq_update.h"
#include "shell_fixture.h"
#include "support/https_server.h"

#include <chrono>
#include <thread>

namespace qm::shell::test {
namespace {

using platform::PredefinedKind;

// Names of every component on the handle, in the order the handle lists them.
std::vector<std::string> component_names(const platform::AppHandle& app)
{
    std::vector<std::string> names;
    for (auto& component : app.components())
        names.emplace_back(component->name());
    return names;
}

// The shell's own components, in the order they were registered (the core's
// components come before them).
std::vector<std::string> shell_component_names(const platform::AppHandle& app)
{
    std::vector<std::string> names = component_names(app);
    // Everything before the first "updater" or "http" entry is dropped. If neither exists, find_if
    // returns end and the result is empty.
    auto first = std::find_if(names.begin(), names.end(),
                              [](const std::string& name) { return name == "updater" || name == "http"; });
    return std::vector<std::string>(first, names.end());
}

TEST(UpdaterEnabled, PresenceOfTheSectionWhateverItHolds)
{
    const std::pair<const char*, context::ComponentSettings> cases[] = {
        {"no sections", {}},
        {"only desktop-web", {{"desktop-web", nlohmann::json::object()}}},
        {"empty updater object", {{"updater", nlohmann::json::object()}}},
        {"updater null", {{"updater", nullptr}}},
        {"updater number", {{"updater", 5}}},
        {"differently cased name", {{"Updater", nlohmann::json::object()}}},
    };
    // Presence of the exact key "updater" is all that counts: an empty object, null and a number
    // all turn the updater on, while "Updater" does not.
    const bool expected[] = {false, false, true, true, true, false};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(updater_enabled(cases[i].second), expected[i]);
    }
}

TEST_F(ShellOnSim, StartsWithoutUpdaterWhenTheSectionIsMissing)
{
    std::shared_ptr<orq_update::Ready> ready_after_setup;
    int status = run(context_without_updater(), [&](sim::SimBackend& backend, platform::AppHandle& app) {
        EXPECT_TRUE(backend.ready);
        // Read inside the scenario, while the app is running, to see whether the update service
        // registered its state.
        ready_after_setup = orq_update::try_ready_state(app);
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fatal_messages.empty());
    // Without the section, the shell registers http, opener and window-state in that order.
    EXPECT_EQ(shell_component_names(*handle), (std::vector<std::string>{"http", "opener", "window-state"}));
    EXPECT_EQ(ready_after_setup, nullptr);  // the update service never started
    // Every hook is installed as usual: the main window with its policy, the menu.
    ASSERT_NE(sim->window("main"), nullptr);
    EXPECT_TRUE(sim->window("main")->has_navigation_hook);
    EXPECT_TRUE(sim->window("main")->has_new_window_hook);
    ASSERT_TRUE(sim->menu.has_value());
    // The full menu with its four submenus is still set.
    EXPECT_EQ(sim->menu->submenus.size(), 4u);
}

TEST_F(ShellOnSim, StartsTheUpdaterAndItsWorkerWhenTheSectionExists)
{
    qm::test::HttpsServer feed;
    // The feed answers 204 with no body, so the worker's check finds no update.
    feed.route("/latest.json", {.status = 204});
    context::ShellContext context = shipped_context();
    nlohmann::json& updater = context.config.components["updater"];
    updater["endpoints"] = nlohmann::json::array({feed.url("/latest.json")});
    // The test server's address becomes the only endpoint, and the updater is told to accept
    // invalid certificates.
    updater["dangerousAcceptInvalidCerts"] = true;

    std::shared_ptr<orq_update::Ready> ready_after_setup;
    run(std::move(context), [&](sim::SimBackend&, platform::AppHandle& app) {
        ready_after_setup = orq_update::try_ready_state(app);
    });
    EXPECT_TRUE(fatal_messages.empty());
    EXPECT_EQ(shell_component_names(*handle),
              (std::vector<std::string>{"updater", "http", "opener", "window-state"}));
    EXPECT_NE(ready_after_setup, nullptr);

    // The worker checks the feed at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The worker runs on its own thread: the test polls every 20 ms, for up to 20 seconds, until
    // the feed sees a request.
    while (feed.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(feed.requests().empty());
    EXPECT_EQ(feed.requests().front().target, "/latest.json");
}

TEST_F(ShellOnSim, AnEmptyUpdaterSectionStillRegistersTheUpdater)
{
    // The threadsafe style runs the death test in a freshly started process, which matters when
    // other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The updater then refuses its settings, and a component that cannot start
    // ends the start-up.
    EXPECT_DEATH(
        {
            context::ShellContext context = shipped_context();
            context.config.components["updater"] = nlohmann::json::object();
            run_shell(std::move(context), std::make_unique<sim::SimBackend>());
        },
        "error while building the desktop shell: .*updater");
}

TEST_F(ShellOnSim, ACachesFolderThatCannotBeMadeDoesNotEndTheStartUp)
{
    // The HTTP fetch component's caches folder lies under a file: the caches are
    // disposable, so its cookies stay in memory and the shell starts as usual.
    write_file(root() / "cache-file", "x");
    // XDG_CACHE_HOME points at a plain file, so the caches folder beneath it cannot be created.
    setenv("XDG_CACHE_HOME", (root() / "cache-file").c_str(), 1);
    ::testing::internal::CaptureStderr();
    int status = run(context_without_updater());
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fatal_messages.empty());
    EXPECT_NE(sim->window("main"), nullptr);
    // rfind with position 0 checks that standard error begins with the cookie jar message naming
    // that path.
    EXPECT_EQ(said.rfind("http cookie jar: cannot create \"" + (root() / "cache-file").string(), 0), 0u) << said;
}

TEST_F(ShellOnSim, ASecondStartHandsOverAndEndsWithoutTouchingTheFolders)
{
    auto backend = std::make_unique<sim::SimBackend>();
    // The simulated bus answers HandedOver, so this start passes control to another instance and
    // returns 0.
    backend->bus_answers = {platform::BusName::HandedOver};
    EXPECT_EQ(run_shell(shipped_context(), std::move(backend)), 0);
    // Nothing made in the data or caches folders: no lock, no first-run marker, no
    // cookie jar (the HTTP fetch component never initialised).
    EXPECT_FALSE(fs::exists(root() / "data"));
    // Neither folder exists, so nothing was created in either one before the hand-over.
    EXPECT_FALSE(fs::exists(root() / "cache"));
}

TEST_F(ShellOnSim, NoMainWindowSettingsIsFatalBeforeAnyWindowOrMenu)
{
    context::ShellContext context = context_without_updater();
    // Renaming the only window leaves no window labelled "main".
    main_settings(context).label = "primary";
    run(std::move(context));
    // The fixture records the failure instead of aborting, and exactly one message is recorded.
    ASSERT_EQ(fatal_messages.size(), 1u);
    EXPECT_EQ(fatal_messages[0], "Failed to setup app: error encountered during setup hook: "
                                 "shell.conf.json declares no window labelled \"main\"");
    EXPECT_TRUE(sim->created_windows().empty());
    // Only the platform's default menu was ever set.
    EXPECT_EQ(sim->set_menu_count, 1);
    ASSERT_TRUE(sim->menu.has_value());
    EXPECT_EQ(*sim->menu, platform::detail::default_menu(handle->context().package.name));
    // The marker is not written either, so the check happens before any first-run handling.
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(ShellOnSim, NoMainWindowSettingsAbortsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Clearing every window and running with the real fatal handler ends the process. The dots in
    // the expected message are escaped, because the matcher reads it as a regular expression.
    EXPECT_DEATH(
        {
            context::ShellContext context = context_without_updater();
            context.config.app.windows.clear();
            run_shell(std::move(context), std::make_unique<sim::SimBackend>());
        },
        "Failed to setup app: error encountered during setup hook: "
        "shell\\.conf\\.json declares no window labelled \"main\"");
}

TEST_F(ShellOnSim, MainWindowWithBaseUrlGetsThePolicy)
{
    write_file(marker(), "1");
    run(context_without_updater());
    const sim::SimWindow* main = sim->window("main");
    ASSERT_NE(main, nullptr);
    // The marker exists, so the window opens at the base address, with the configured title, sizes
    // and user agent.
    EXPECT_EQ(main->initial_url, platform::WindowUrl(url(BASE)));
    EXPECT_EQ(main->title, "Quillmoor");
    EXPECT_EQ(main->requested_size, (platform::LogicalSize{1440, 900}));
    EXPECT_EQ(main->min_size, (platform::LogicalSize{1000, 640}));
    EXPECT_EQ(main->user_agent, std::string(USER_AGENT));
    // The only main-frame script is the link-click script built for the base address.
    EXPECT_EQ(main->main_frame_scripts, std::vector<std::string>{link_click_script(url(BASE))});
    EXPECT_TRUE(main->has_navigation_hook);
    EXPECT_TRUE(main->has_new_window_hook);
    EXPECT_TRUE(main->has_media_hook);
}

TEST_F(ShellOnSim, MainWindowWithoutBaseUrlGetsOnlyTheNavigationHook)
{
    // An http address counts as no base URL just as an embedded page does: both get only the
    // navigation hook.
    const std::pair<const char*, context::WindowUrl> cases[] = {
        {"http address", url("http://app.quillmoor.com/")},
        {"embedded page", context::AssetPath{"index.html"}},
    };
    for (const auto& [name, window_url] : cases) {
        SCOPED_TRACE(name);
        std::error_code ignored;
        // The application folder is wiped for each case, so the marker check below concerns this
        // run alone.
        fs::remove_all(app_folder(), ignored);
        context::ShellContext context = context_without_updater();
        main_settings(context).url = window_url;
        std::size_t menu_listeners = 0;
        run(std::move(context), [&](sim::SimBackend&, platform::AppHandle& app) {
            // Menu listeners are counted while the app runs.
            menu_listeners = app.core()->menu_listeners.size();
        });
        const sim::SimWindow* main = sim->window("main");
        ASSERT_NE(main, nullptr);
        EXPECT_TRUE(main->has_navigation_hook);
        EXPECT_FALSE(main->has_new_window_hook);
        EXPECT_FALSE(main->has_media_hook);
        EXPECT_FALSE(main->user_agent.has_value());
        EXPECT_TRUE(main->main_frame_scripts.empty());
        // No first-run handling at all.
        EXPECT_FALSE(fs::exists(marker()));
        // No Home or Reload, and nobody listens for them.
        ASSERT_TRUE(sim->menu.has_value());
        // The View submenu holds only Fullscreen.
        EXPECT_EQ(sim->menu->submenus[2], (platform::Submenu{"View", true, {platform::predefined(PredefinedKind::Fullscreen)}}));
        EXPECT_EQ(menu_listeners, 0u);
    }
}

// --- first start and saved state ---------------------------------------------------

constexpr std::string_view LANDING =
    "https://quillmoor.com/launch?utm_source=desktop&utm_campaign=qm-desktop&utm_medium=mac";

// Reduces a window's start URL to one comparable string: the href of an external URL, "asset:"
// plus the path, or "(no window)" for null.
std::string start_url_of(const sim::SimWindow* window)
{
    if (!window)
        return "(no window)";
    if (auto* external = std::get_if<base::Url>(&window->initial_url))
        return external->href();
    return "asset:" + std::get<platform::AssetPath>(window->initial_url).path;
}

// Either the marker or a saved window state counts as an earlier start and opens the base address.
// Only when both are missing does the landing page open.
TEST_F(ShellOnSim, FirstRunByMarkerAndSavedState)
{
    struct Case {
        const char* name;
        bool marker;
        bool saved_state;
        std::string_view start_url;
    };
    const Case cases[] = {
        {"first start", false, false, LANDING},
        {"marker only", true, false, BASE},
        {"saved state only", false, true, BASE},
        {"both", true, true, BASE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(app_folder(), ignored);
        if (c.marker)
            write_file(marker(), "1");
        if (c.saved_state)
            write_file(state_file(), "{}");
        run(context_without_updater());
        EXPECT_EQ(start_url_of(sim->window("main")), c.start_url);
        // The marker exists after every start with a base URL.
        ASSERT_TRUE(fs::exists(marker()));
        if (!c.marker) {
            EXPECT_EQ(read_file(marker()), "1");
        }
    }
}

// The marker alone stops a second landing page, even when no window state was ever saved.
TEST_F(ShellOnSim, LandingPageOnlyOnceEvenWithoutSavedState)
{
    run(context_without_updater());
    EXPECT_EQ(start_url_of(sim->window("main")), LANDING);
    // The user quit before any window state existed.
    fs::remove(state_file());
    run(context_without_updater());
    EXPECT_EQ(start_url_of(sim->window("main")), BASE);
}

// With a file where the application folder should be, the marker cannot be written. Each start
// then shows the landing page again, and neither start is fatal.
TEST_F(ShellOnSim, UnwritableMarkerRepeatsTheLandingPage)
{
    // The application folder cannot be created: a file stands in its place.
    write_file(app_folder(), "not a folder");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        run(context_without_updater());
        EXPECT_TRUE(fatal_messages.empty());
        EXPECT_EQ(start_url_of(sim->window("main")), LANDING);
    }
}

TEST_F(ShellOnSim, NoLandingPageWhenTheSettingIsUnusable)
{
    context::ShellContext context = context_without_updater();
    // With this firstRun address the landing page is skipped, yet the marker is still written.
    context.config.components["desktop-web"]["firstRun"] = "https://example.com/launch";
    run(std::move(context));
    EXPECT_EQ(start_url_of(sim->window("main")), BASE);
    EXPECT_TRUE(fs::exists(marker()));
}

// The maximized setting applies only when no window state is saved; with a saved state the window
// is built unmaximized.
TEST_F(ShellOnSim, MaximizedSettingYieldsToSavedState)
{
    struct Case {
        const char* name;
        bool saved_state;
        bool built_maximized;
    };
    const Case cases[] = {{"no saved state", false, true}, {"saved state", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(app_folder(), ignored);
        if (c.saved_state)
            write_file(state_file(), "{}");
        context::ShellContext context = context_without_updater();
        main_settings(context).maximized = true;
        run(std::move(context));
        ASSERT_NE(sim->window("main"), nullptr);
        EXPECT_EQ(sim->window("main")->spec.maximized, c.built_maximized);
        // The configuration itself keeps what it asked for.
        EXPECT_TRUE(handle->context().config.find_window("main")->maximized);
    }
}

TEST_F(ShellOnSim, SavedGeometryComesBackAtTheNextStart)
{
    write_file(marker(), "1");
    // The geometry changed during the first run is in the state file after that run ends.
    run(context_without_updater(), [](sim::SimBackend& backend, platform::AppHandle&) {
        backend.user_resize("main", 1200, 800);
        backend.user_move("main", 50, 60);
    });
    ASSERT_TRUE(fs::exists(state_file()));
    run(context_without_updater());
    const sim::SimWindow* main = sim->window("main");
    ASSERT_NE(main, nullptr);
    // The next start restores it as an inner size of 1200 by 800 at outer position 50, 60.
    EXPECT_EQ(main->inner_size, (platform::PhysicalSize{1200, 800}));
    EXPECT_EQ(main->outer_position, (platform::PhysicalPosition{50, 60}));
}

// --- menu --------------------------------------------------------------------------

platform::MenuItem item(PredefinedKind kind) { return platform::predefined(kind); }

TEST_F(ShellOnSim, MenuWithBaseUrl)
{
    write_file(marker(), "1");
    std::size_t menu_listeners = 0;
    run(context_without_updater(), [&](sim::SimBackend&, platform::AppHandle& app) {
        menu_listeners = app.core()->menu_listeners.size();
    });
    // The full expected menu: an app submenu with About using default metadata, Edit, a View
    // holding the custom Home and Reload items with their accelerators, and Window.
    platform::Menu expected{{
        {"Quillmoor",
         true,
         {platform::PredefinedItem{PredefinedKind::About, platform::AboutMetadata{}}, platform::separator(),
          item(PredefinedKind::Hide), item(PredefinedKind::HideOthers), item(PredefinedKind::ShowAll),
          platform::separator(), item(PredefinedKind::Quit)}},
        {"Edit",
         true,
         {item(PredefinedKind::Undo), item(PredefinedKind::Redo), platform::separator(), item(PredefinedKind::Cut),
          item(PredefinedKind::Copy), item(PredefinedKind::Paste), item(PredefinedKind::SelectAll)}},
        {"View",
         true,
         {platform::CustomItem{"home", "Home", true, "CmdOrCtrl+Shift+H"},
          platform::CustomItem{"reload", "Reload", true, "CmdOrCtrl+R"}, platform::separator(),
          item(PredefinedKind::Fullscreen)}},
        {"Window",
         true,
         {item(PredefinedKind::Minimize), item(PredefinedKind::Maximize), platform::separator(),
          item(PredefinedKind::CloseWindow)}},
    }};
    ASSERT_TRUE(sim->menu.has_value());
    EXPECT_EQ(*sim->menu, expected);
    // Exactly one listener handles the custom menu items.
    EXPECT_EQ(menu_listeners, 1u);
}

TEST_F(ShellOnSim, HomeAndReload)
{
    // A first start: the window opens at the landing page, and Home still means the
    // configured address.
    run(context_without_updater(), [](sim::SimBackend& backend, platform::AppHandle&) {
        sim::SimWindow* main = backend.window("main");
        ASSERT_TRUE(backend.navigate("main", "https://app.quillmoor.com/contacts?id=4"));

        // Home always loads the configured base address, even though this first start opened the
        // landing page.
        ASSERT_TRUE(backend.choose_menu_item("home"));
        EXPECT_EQ(main->navigations.back(), BASE);

        ASSERT_TRUE(backend.choose_menu_item("reload"));
        // Reload evaluates a location reload script in the main window rather than navigating.
        EXPECT_EQ(main->evaluated_scripts, std::vector<std::string>{"window.location.reload()"});

        // Ids are compared exactly; the platform may report any id.
        std::size_t navigations = main->navigations.size();
        // Ids must match exactly: other cases, a trailing space, an empty id and unknown ids are
        // all ignored.
        for (const char* id : {"Home", "RELOAD", "home ", "", "about", "unknown"})
            backend.host()->menu_item_activated(id);
        // The drain runs any queued actions before the counts are checked again.
        backend.drain();
        EXPECT_EQ(main->navigations.size(), navigations);
        EXPECT_EQ(main->evaluated_scripts.size(), 1u);
    });
    // The window started at the landing page, because no marker existed before this run.
    EXPECT_EQ(start_url_of(sim->window("main")), LANDING);
}

TEST_F(ShellOnSim, HomeAndReloadAfterMainClosed)
{
    write_file(marker(), "1");
    run(context_without_updater(), [](sim::SimBackend& backend, platform::AppHandle&) {
        // A sign-in popup keeps the application running.
        ASSERT_TRUE(backend.open_window("main", "https://accounts.google.com/signin").is_create());
        backend.user_close("main");
        ASSERT_FALSE(backend.quit_called);
        // With main gone, Home and Reload do nothing, and the popup is not used in its place.
        backend.host()->menu_item_activated("home");
        backend.host()->menu_item_activated("reload");
        backend.drain();
        const sim::SimWindow* popup = backend.window("signin-0");
        // The popup kept only its initial about:blank navigation and ran no script.
        EXPECT_EQ(popup->navigations, std::vector<std::string>{"about:blank"});
        EXPECT_TRUE(popup->evaluated_scripts.empty());
    });
    // Main's only navigation is the base address it started with.
    EXPECT_EQ(sim->window("main")->navigations, std::vector<std::string>{std::string(BASE)});
}

// Makes the platform refuse what comes after the main window: the shell's menu.
class RefuseMenuAfterWindow final : public platform::Component {
public:
    explicit RefuseMenuAfterWindow(sim::SimBackend* sim) : m_sim(sim) {}
    std::string_view name() const override { return "test-refuse-menu"; }
    // Each window creation arms a failure for the next menu change. The platform's default menu is
    // already set, so the shell's menu set after the main window is the one that fails.
    void on_window_created(platform::Window&) override { m_sim->fail_next_set_menu("menu refused"); }
    // This component handles no invoke calls.
    bool invoke(std::string_view, platform::Invoke&) override { return false; }

private:
    sim::SimBackend* m_sim;
};

TEST_F(ShellOnSim, WindowAndMenuFailuresAreFatal)
{
    write_file(marker(), "1");
    enum class Failure { Window, Menu };
    for (Failure failure : {Failure::Window, Failure::Menu}) {
        SCOPED_TRACE(failure == Failure::Window ? "window" : "menu");
        auto backend = std::make_unique<sim::SimBackend>();
        // A raw pointer is kept so the test can still arm failures and read the menu count after
        // the backend moves into the build.
        sim::SimBackend* raw = backend.get();
        platform::AppBuilder builder = shell_builder(false);
        if (failure == Failure::Window)
            raw->fail_next_window_creation("window refused");
        else
            builder.register_component(std::make_shared<RefuseMenuAfterWindow>(raw));
        auto built = builder.build(context_without_updater(), std::move(backend));
        ASSERT_TRUE(built.ok()) << built.error_message();
        std::vector<std::string> messages;
        // The fatal handler is replaced with one that records messages, so the setup failure does
        // not end the test process.
        built->handle().core()->fatal = [&](const std::string& message) { messages.push_back(message); };
        built->run(on_run_event);
        std::string expected = failure == Failure::Window ? "window refused" : "menu refused";
        // Each failure reaches the fatal handler once, as the setup-hook prefix followed by the
        // injected error text.
        EXPECT_EQ(messages, std::vector<std::string>{"Failed to setup app: error encountered during setup hook: " +
                                                     expected});
        // The shell's menu never went up.
        EXPECT_EQ(raw->set_menu_count, 1);
    }
}

} // namespace
} // namespace qm::shell::test

// The application on the simulated platform: start-up order, run events, managed
// state, components and folders.

#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm::platform {
namespace {

using testing::make_context;
using testing::SimApp;
using testing::window_settings;

using Log = std::shared_ptr<std::vector<std::string>>;

// Maps each kind to the text used in the logs. The "?" return covers values outside the four
// listed kinds.
const char* kind_name(RunEvent::Kind kind)
{
    switch (kind) {
    case RunEvent::Kind::Ready: return "ready";
    case RunEvent::Kind::ExitRequested: return "exit-requested";
    case RunEvent::Kind::Exit: return "exit";
    case RunEvent::Kind::Other: return "other";
    }
    return "?";
}

// Logs when setup_assets runs so the start-up test can place it in order. Only /index.html is
// served, and there are no assets to iterate or hash.
class LoggingAssets final : public context::AssetSource {
public:
    explicit LoggingAssets(Log log) : m_log(std::move(log)) {}
    void setup_assets() const override { m_log->push_back("setup_assets"); }
    std::optional<std::vector<uint8_t>> get_asset(std::string_view path) const override
    {
        if (path == "/index.html")
            return std::vector<uint8_t>{'<', 'p', '>'};
        return std::nullopt;
    }
    context::AssetIterator iter_assets() const override { return context::AssetIterator({}); }
    context::CspHashIterator asset_csp_hashes(std::string_view) const override { return {{}, {}}; }

private:
    Log m_log;
};

// Prefixes every logged step with its own name, so the log shows the order in which components are
// called. It declines every command by returning false from invoke.
class LoggingComponent final : public Component {
public:
    LoggingComponent(std::string name, Log log) : m_name(std::move(name)), m_log(std::move(log)) {}
    std::string_view name() const override { return m_name; }
    Result<void> initialize(AppHandle&) override
    {
        m_log->push_back(m_name + ":init");
        return success();
    }
    void on_window_created(Window& window) override { m_log->push_back(m_name + ":created:" + window.label()); }
    void on_run_event(AppHandle&, const RunEvent& event) override
    {
        m_log->push_back(m_name + ":" + kind_name(event.kind));
    }
    bool invoke(std::string_view, Invoke&) override { return false; }

private:
    std::string m_name;
    Log m_log;
};

// Components initialize in registration order during build, before "built". During run, windows
// marked for creation come first, then assets, then the setup hook, then Ready. For each run
// event, the components are called in order before the run handler.
TEST(AppStartup, ReadyComesAfterStartWindowsAssetsAndSetupHook)
{
    auto log = std::make_shared<std::vector<std::string>>();
    SimApp fixture;
    fixture.builder.register_component(std::make_shared<LoggingComponent>("first", log));
    fixture.builder.register_component(std::make_shared<LoggingComponent>("second", log));
    fixture.builder.setup([log](AppHandle& app) -> Result<void> {
        // The window that asks to be created at start exists; "main" does not.
        log->push_back(std::string("setup:extra=") + (app.get_window("extra") ? "yes" : "no") +
                       ",main=" + (app.get_window("main") ? "yes" : "no"));
        return success();
    });
    // Only "extra" is flagged for creation at start, which the setup hook's log entry confirms.
    auto context = make_context({window_settings("main", false), window_settings("extra", true)});
    context.assets = std::make_unique<LoggingAssets>(log);
    auto app = fixture.build(std::move(context));
    ASSERT_TRUE(app.ok()) << app.error_message();
    log->push_back("built");

    // No scenario is set, so the run goes straight from Ready to exit-requested and exit, with
    // status 0.
    int status = app->run([log](AppHandle&, const RunEvent& event) { log->push_back(std::string("handler:") + kind_name(event.kind)); });

    EXPECT_EQ(status, 0);
    std::vector<std::string> expected{
        "first:init",   "second:init",  "built",
        "first:created:extra", "second:created:extra", "setup_assets", "setup:extra=yes,main=no",
        "first:ready", "second:ready", "handler:ready",
        "first:exit-requested", "second:exit-requested", "handler:exit-requested",
        "first:exit", "second:exit", "handler:exit",
    };
    EXPECT_EQ(*log, expected);
}

TEST(AppStartup, SetupErrorIsFatalAndReadyNeverArrives)
{
    SimApp fixture;
    fixture.builder.setup([](AppHandle&) -> Result<void> { return Error("config.json declares no window labelled \"main\""); });
    auto app = fixture.build(make_context());
    ASSERT_TRUE(app.ok());
    std::vector<std::string> fatal;
    // The fatal hook is replaced to record the message. Without this replacement, the run ends the
    // process, as the next test shows.
    app->handle().core()->fatal = [&fatal](const std::string& message) { fatal.push_back(message); };
    std::vector<RunEvent::Kind> events;
    app->run([&events](AppHandle&, const RunEvent& event) { events.push_back(event.kind); });

    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_EQ(fatal[0], "Failed to setup app: error encountered during setup hook: "
                        "config.json declares no window labelled \"main\"");
    // The setup failure stops the run before Ready, so the handler never sees that event.
    EXPECT_EQ(std::count(events.begin(), events.end(), RunEvent::Kind::Ready), 0);
}

TEST(AppStartup, SetupErrorAbortsWithTheMessage)
{
    // The default fatal path ends the process with the prefixed setup message.
    EXPECT_DEATH(
        {
            SimApp fixture;
            fixture.builder.setup([](AppHandle&) -> Result<void> { return Error("boom"); });
            auto app = fixture.build(make_context());
            app->run({});
        },
        "Failed to setup app: error encountered during setup hook: boom");
}

// An error from any component's initialize fails the build, and the component's own message
// appears in the error.
TEST(AppStartup, FailingComponentFailsTheBuild)
{
    class Failing final : public Component {
    public:
        std::string_view name() const override { return "http"; }
        Result<void> initialize(AppHandle&) override { return Error("cannot open the cookie jar"); }
        bool invoke(std::string_view, Invoke&) override { return false; }
    };
    SimApp fixture;
    fixture.builder.register_component(std::make_shared<Failing>());
    auto app = fixture.build(make_context());
    ASSERT_FALSE(app.ok());
    EXPECT_NE(app.error_message().find("cannot open the cookie jar"), std::string::npos);
}

// "event" collides with a core component of the same name, so the build is refused.
TEST(AppStartup, ComponentNamesAreUnique)
{
    SimApp fixture;
    auto log = std::make_shared<std::vector<std::string>>();
    fixture.builder.register_component(std::make_shared<LoggingComponent>("event", log));
    EXPECT_FALSE(fixture.build(make_context()).ok());
}

// These nine core components exist in every app, while http is not among them. The invoke key is
// 20 characters long.
TEST(AppStartup, CoreComponentsAndInvokeKey)
{
    SimApp fixture;
    auto app = fixture.build(make_context());
    ASSERT_TRUE(app.ok());
    AppHandle handle = app->handle();
    for (const char* name : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"})
        EXPECT_NE(handle.component(name), nullptr) << name;
    EXPECT_EQ(handle.component("http"), nullptr);

    const std::string& key = handle.invoke_key();
    EXPECT_EQ(key.size(), 20u);
    SimApp second;
    auto app2 = second.build(make_context());
    ASSERT_TRUE(app2.ok());
    // Two builds in the same process get different keys.
    EXPECT_NE(app2->handle().invoke_key(), key);  // a fresh key per run
}

TEST(AppStartup, DefaultMenuUntilSetupReplacesIt)
{
    SimApp fixture;
    Menu shell_menu{{Submenu{"View", true, {CustomItem{"home", "Home", true, "CmdOrCtrl+Shift+H"}}}}};
    std::optional<Menu> menu_at_setup;
    fixture.builder.setup([&](AppHandle& app) -> Result<void> {
        // Copies the menu as it stands when the hook runs, before set_menu replaces it.
        menu_at_setup = fixture.sim->menu;
        return app.set_menu(shell_menu);
    });
    auto app = fixture.build(make_context());
    ASSERT_TRUE(app.ok());
    app->run({});

    ASSERT_TRUE(menu_at_setup);
    // The default menu has four submenus; only the first two titles are checked.
    ASSERT_EQ(menu_at_setup->submenus.size(), 4u);
    EXPECT_EQ(menu_at_setup->submenus[0].title, "Quillmoor");
    EXPECT_EQ(menu_at_setup->submenus[1].title, "Edit");
    EXPECT_EQ(fixture.sim->menu, shell_menu);
}

TEST(AppStartup, MenuErrorInSetupIsFatal)
{
    SimApp fixture;
    fixture.builder.setup([&fixture](AppHandle& app) -> Result<void> {
        // Makes the next set_menu fail, so the hook returns that error and the run treats it as
        // fatal.
        fixture.sim->fail_next_set_menu("no menu bar");
        return app.set_menu(Menu{});
    });
    auto app = fixture.build(make_context());
    ASSERT_TRUE(app.ok());
    std::string fatal;
    app->handle().core()->fatal = [&](const std::string& message) { fatal = message; };
    app->run({});
    EXPECT_EQ(fatal, "Failed to setup app: error encountered during setup hook: no menu bar");
    ASSERT_TRUE(fixture.sim->menu);
    EXPECT_EQ(fixture.sim->menu->submenus.size(), 4u);  // the default menu stays
}

// manage returns true for the first object of a type and false afterwards, keeping the first.
// Slots are keyed by type.
TEST(ManagedState, FirstRegistrationWins)
{
    SimApp fixture;
    auto app = fixture.build(make_context());
    ASSERT_TRUE(app.ok());
    AppHandle handle = app->handle();

    struct Counter {
        int value;
    };
    EXPECT_EQ(handle.try_state<Counter>(), nullptr);
    EXPECT_TRUE(handle.manage(std::make_shared<Counter>(Counter{1})));
    EXPECT_FALSE(handle.manage(std::make_shared<Counter>(Counter{2})));
    ASSERT_NE(handle.try_state<Counter>(), nullptr);
    EXPECT_EQ(handle.try_state<Counter>()->value, 1);
    // Another type is another slot.
    EXPECT_EQ(handle.try_state<std::string>(), nullptr);
    EXPECT_TRUE(handle.manage(std::make_shared<std::string>("x")));
}

TEST(RunEvents, QuitFromTheUserEndsWithItsCode)
{
    SimApp fixture;
    auto app = fixture.build(make_context());
    ASSERT_TRUE(app.ok());
    std::vector<std::pair<RunEvent::Kind, int>> events;
    fixture.sim->set_scenario([](sim::SimBackend& sim) {
        sim.request_quit(3);
        // The first quit's code 3 is kept: it appears in both exit events and is returned by run.
        sim.request_quit(4);  // a second request while exiting changes nothing
    });
    int status = app->run([&](AppHandle&, const RunEvent& event) { events.emplace_back(event.kind, event.exit_code); });
    EXPECT_EQ(status, 3);
    std::vector<std::pair<RunEvent::Kind, int>> expected{
        {RunEvent::Kind::Ready, 0}, {RunEvent::Kind::ExitRequested, 3}, {RunEvent::Kind::Exit, 3}};
    EXPECT_EQ(events, expected);
}

TEST(RunEvents, RequestExitIsPostedAndPostingEndsWithTheLoop)
{
    SimApp fixture;
    auto app = fixture.build(make_context());
    ASSERT_TRUE(app.ok());
    AppHandle handle = app->handle();
    bool exit_seen_inside_call = false;
    fixture.sim->set_scenario([&](sim::SimBackend& sim) {
        handle.request_exit(7);
        // request_exit only posts the request. The quit reaches the backend once the loop runs the
        // posted task, not during this call.
        exit_seen_inside_call = sim.quit_called;  // not yet: the request waits for the loop
    });
    EXPECT_EQ(app->run({}), 7);
    EXPECT_FALSE(exit_seen_inside_call);
    // Once run has returned, posting to the main thread fails.
    EXPECT_FALSE(handle.run_on_main_thread([] {}).ok());
}

TEST(RunEvents, TasksPostedFromAnotherThreadRunOnTheLoop)
{
    SimApp fixture;
    auto app = fixture.build(make_context());
    ASSERT_TRUE(app.ok());
    AppHandle handle = app->handle();
    std::thread::id ran_on;
    fixture.sim->set_scenario([&](sim::SimBackend& sim) {
        // Posted from a worker thread. drain then runs the task on the thread that called run,
        // which is this test's thread.
        std::thread worker([&] { ASSERT_TRUE(handle.run_on_main_thread([&] { ran_on = std::this_thread::get_id(); }).ok()); });
        worker.join();
        sim.drain();
    });
    app->run({});
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Saves the three variables and restores them exactly, unsetting any that were absent, because the
// tests change the environment of the whole process.
class Folders : public ::testing::Test {
protected:
    void SetUp() override
    {
        save("HOME");
        save("XDG_DATA_HOME");
        save("XDG_CACHE_HOME");
    }
    void TearDown() override
    {
        for (auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void save(const char* name)
    {
        const char* value = std::getenv(name);
        m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// An absolute XDG variable wins. A missing or relative one falls back to HOME/.local/share or
// HOME/.cache. The identifier is appended in every case, for example /data plus
// com.example.quillmoor-test.
TEST_F(Folders, XdgVariablesThenHome)
{
    SimApp fixture;
    auto app = fixture.build(make_context());
    ASSERT_TRUE(app.ok());
    AppHandle handle = app->handle();

    setenv("HOME", "/home/tester", 1);
    setenv("XDG_DATA_HOME", "/data", 1);
    setenv("XDG_CACHE_HOME", "/cache", 1);
    EXPECT_EQ(handle.app_data_dir()->string(), "/data/com.example.quillmoor-test");
    EXPECT_EQ(handle.app_cache_dir()->string(), "/cache/com.example.quillmoor-test");

    unsetenv("XDG_DATA_HOME");
    setenv("XDG_CACHE_HOME", "relative/cache", 1);  // not absolute: ignored
    EXPECT_EQ(handle.app_data_dir()->string(), "/home/tester/.local/share/com.example.quillmoor-test");
    EXPECT_EQ(handle.app_cache_dir()->string(), "/home/tester/.cache/com.example.quillmoor-test");

    // Without HOME the password database names the home folder.
    unsetenv("HOME");
    unsetenv("XDG_CACHE_HOME");
    auto data = handle.app_data_dir();
    ASSERT_TRUE(data.ok()) << data.error_message();
    // Only absoluteness is checked, because the home folder from the password database differs
    // between machines.
    EXPECT_TRUE(data->is_absolute());
}

// The call goes to the backend. A refused open returns an error and is not added to
// opened_with_system, so only the first target is listed.
TEST(SystemOpener, GoesToTheBackend)
{
    SimApp fixture;
    auto app = fixture.build(make_context());
    ASSERT_TRUE(app.ok());
    EXPECT_TRUE(app->handle().open_with_system("mailto:a@example.com").ok());
    fixture.sim->fail_open_with_system(true);
    EXPECT_FALSE(app->handle().open_with_system("https://example.com/").ok());
    EXPECT_EQ(fixture.sim->opened_with_system, std::vector<std::string>{"mailto:a@example.com"});
}

} // namespace
} // namespace qm::platform

// The window-state component on the simulated platform: restore at creation, following
// moves and resizes, saving on close and at exit, monitors that come and go.

#include "platform/components/window_state.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace qm::platform;
using qm::platform::sim::SimBackend;
using qm::platform::sim::SimOp;
namespace fs = std::filesystem;

// The filter given to the component: labels for which it returns false are left out of the saved
// file, as PopupsAreNeverRecorded checks.
bool not_a_popup(std::string_view label) { return !label.starts_with("signin-"); }

class WindowStateSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder is named after the process and the test, so concurrent runs and separate
        // tests never share a state file. remove_all clears what a killed earlier run left.
        m_home = fs::temp_directory_path() / ("qm-window-state-" + std::to_string(::getpid()) + "-"
                                              + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_home);
        fs::create_directories(m_home);
        ::setenv("XDG_DATA_HOME", m_home.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(m_home); }

    // The path the component is expected to write to, under XDG_DATA_HOME as set in SetUp.
    fs::path state_file() const { return m_home / "com.example.quillmoor-test" / ".window-state.json"; }

    void write_state(const WindowStateMap& map)
    {
        // A fresh home has no application folder yet, so it is created before the first write.
        fs::create_directories(state_file().parent_path());
        std::ofstream(state_file()) << serialize_window_state_file(map);
    }
    // A missing file reads as empty text, which parses as an empty map, so .at() on it throws
    // rather than reading stale data.
    WindowStateMap read_state() const
    {
        std::ifstream file(state_file());
        std::stringstream text;
        text << file.rdbuf();
        return parse_window_state_file(text.str());
    }

    // One start of an application with a window-state component; `labels` are built
    // in the setup hook, then `scenario` plays the user.
    void start(std::vector<std::string> labels, SimBackend::Scenario scenario,
               std::vector<Monitor> monitors = SimBackend::default_monitors())
    {
        // A fresh SimApp on each call, so two calls in one test act as two starts of the program
        // that share only the state file.
        qm::platform::testing::SimApp app;
        app.sim->set_monitors(std::move(monitors));
        app.builder.register_component(std::make_shared<WindowStateComponent>(
            WindowStateSettings{".window-state.json", StateFlags::All, not_a_popup, {}, {}}));
        // labels is captured by copy. Windows are built at 800x600, so a restored size can be told
        // apart from the built one.
        app.builder.setup([this, labels](AppHandle& handle) -> qm::Result<void> {
            // Kept so that a scenario can call save_window_state directly.
            m_handle = handle;
            for (auto& label : labels) {
                auto built = WindowBuilder(handle, label, AssetPath{"index.html"}).inner_size(800, 600).build();
                if (!built.ok())
                    return built.error();
            }
            return qm::success();
        });
        auto built = app.build(qm::platform::testing::make_context());
        ASSERT_TRUE(built.ok()) << built.error_message();
        m_sim = app.sim;
        // The scenario is set only after build has succeeded. run returns once it has played, and
        // the tests read the file only after start returns.
        app.sim->set_scenario(std::move(scenario));
        built->run([](AppHandle&, const RunEvent&) {});
    }

    fs::path m_home;
    SimBackend* m_sim = nullptr;
    std::optional<AppHandle> m_handle;
};

// The number of a process that has ended.
pid_t ended_process()
{
    // The child exits at once and is reaped, so its number belongs to no running process, unless
    // the system hands that number out again.
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Not maximized, with prev_x and prev_y at 0, so only size and position matter for a restore.
const WindowStateRecord SAVED{1000, 700, 100, 50, 0, 0, false, true, true, false};

TEST_F(WindowStateSim, FirstStartRecordsLiveValuesAndClosingWritesThem)
{
    start({"main"}, [](SimBackend& sim) {
        auto* main = sim.window("main");
        ASSERT_TRUE(main);
        EXPECT_TRUE(main->visible);
        EXPECT_EQ(main->inner_size, (PhysicalSize{800, 600}));
        sim.user_move("main", 40, 30);
        sim.user_resize("main", 900, 650);
        sim.user_close("main");
    });
    auto saved = read_state();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.at("main").width, 900u);
    EXPECT_EQ(saved.at("main").height, 650u);
    EXPECT_EQ(saved.at("main").x, 40);
    EXPECT_EQ(saved.at("main").y, 30);
}

TEST_F(WindowStateSim, RestoresSizeAndPositionAtTheNextStart)
{
    write_state({{"main", SAVED}});
    start({"main"}, [](SimBackend& sim) {
        auto* main = sim.window("main");
        EXPECT_EQ(main->inner_size, (PhysicalSize{1000, 700}));
        EXPECT_EQ(main->outer_position, (PhysicalPosition{100, 50}));
    });
}

TEST_F(WindowStateSim, PositionOnAMonitorThatIsGoneIsLeftToThePlatform)
{
    auto on_second = SAVED;
    // x 2100 lies within the right monitor, which spans x 1920 up to 1920 + 1280 = 3200.
    on_second.x = 2100;
    on_second.y = 200;
    write_state({{"main", on_second}});
    std::vector<Monitor> two = {{"left", {0, 0}, {1920, 1080}, 1.0}, {"right", {1920, 0}, {1280, 1024}, 1.0}};

    start({"main"}, [](SimBackend& sim) {
        EXPECT_EQ(sim.window("main")->outer_position, (PhysicalPosition{2100, 200}));
    }, two);

    // The right monitor was unplugged: size and mode come back, the position does not.
    PhysicalPosition default_position;
    start({"main"}, [&](SimBackend& sim) {
        EXPECT_EQ(sim.window("main")->inner_size, (PhysicalSize{1000, 700}));
        default_position = sim.window("main")->outer_position;
    }, {two[0]});
    // With only the left monitor, which ends at x 1920, the point 2100 is on no monitor, and the
    // window stands where the platform put it.
    EXPECT_NE(default_position, (PhysicalPosition{2100, 200}));
}

TEST_F(WindowStateSim, ACornerOnAMonitorIsEnough)
{
    // Only the bottom-right corner lies on the monitor; right and bottom edges are outside.
    auto partly = SAVED;
    // A width of 1000 and a height of 700 from SAVED put the right and bottom edges at x 100 and y
    // 100, past the origin.
    partly.x = -900;
    partly.y = -600;
    write_state({{"main", partly}});
    start({"main"}, [](SimBackend& sim) {
        EXPECT_EQ(sim.window("main")->outer_position, (PhysicalPosition{-900, -600}));
    });

    auto edge = SAVED;
    edge.x = 1920;  // the left edge on the monitor's excluded right edge
    edge.y = 0;
    write_state({{"main", edge}});
    start({"main"}, [](SimBackend& sim) {
        // Touching x 1920 is not enough: that edge counts as outside, so the position is not
        // applied.
        EXPECT_NE(sim.window("main")->outer_position, (PhysicalPosition{1920, 0}));
    });
}

TEST_F(WindowStateSim, AMaximizedWindowIsPlacedAtItsPreviousPositionThenMaximized)
{
    // x and y are 0, while prev_x and prev_y hold where the window stood before it was maximized;
    // a restore uses the previous position and the saved size.
    WindowStateRecord maximized{1200, 800, 0, 0, 300, 200, true, true, true, false};
    write_state({{"main", maximized}});
    start({"main"}, [](SimBackend& sim) {
        auto* main = sim.window("main");
        EXPECT_TRUE(main->maximized);
        EXPECT_EQ(main->restored_position, (PhysicalPosition{300, 200}));
        EXPECT_EQ(main->restored_size, (PhysicalSize{1200, 800}));
    });
}

TEST_F(WindowStateSim, ClosingWhileMinimizedKeepsTheSavedGeometry)
{
    write_state({{"main", SAVED}});
    start({"main"}, [](SimBackend& sim) {
        sim.user_minimize("main", true);
        // This move arrives while the window is minimized and must not replace the saved position.
        sim.user_move("main", 5, 5);  // the platform parks a minimized window elsewhere
        sim.user_close("main");
    });
    // Closing writes the geometry from before the window was minimized.
    auto saved = read_state().at("main");
    EXPECT_EQ(saved.width, SAVED.width);
    EXPECT_EQ(saved.height, SAVED.height);
    EXPECT_EQ(saved.x, SAVED.x);
    EXPECT_EQ(saved.y, SAVED.y);
}

TEST_F(WindowStateSim, MovesKeepThePreviousPositionAndMaximizedResizesAreIgnored)
{
    start({"main"}, [](SimBackend& sim) {
        sim.user_move("main", 10, 20);
        // The last position before maximizing wins over the earlier one.
        sim.user_move("main", 30, 40);
        sim.user_maximize("main", true);
        // A resize while maximized is not followed, so the saved width stays at the built 800.
        sim.user_resize("main", 1920, 1080);
        sim.user_close("main");
    });
    // Maximizing moved the window to the monitor's corner: the previous position is
    // where it stood before, which is where a restore places it before maximizing.
    auto saved = read_state().at("main");
    EXPECT_TRUE(saved.maximized);
    EXPECT_EQ(saved.prev_x, 30);
    EXPECT_EQ(saved.prev_y, 40);
    EXPECT_EQ(saved.width, 800u);
}

TEST_F(WindowStateSim, PopupsAreNeverRecorded)
{
    // "signin-3" is moved and closed, yet its label never reaches the file, while "main" is saved
    // at exit without being closed.
    start({"main", "signin-3"}, [](SimBackend& sim) {
        sim.user_move("signin-3", 7, 7);
        sim.user_close("signin-3");
    });
    auto saved = read_state();
    EXPECT_TRUE(saved.contains("main"));
    EXPECT_FALSE(saved.contains("signin-3"));
}

TEST_F(WindowStateSim, TheDefaultRecordRestoresNothingAndIsReplacedByLiveValues)
{
    // A default-constructed record is taken as nothing to restore: the window keeps its built
    // 800x600, and the live width replaces the record at exit.
    write_state({{"main", WindowStateRecord{}}});
    start({"main"}, [](SimBackend& sim) {
        EXPECT_EQ(sim.window("main")->inner_size, (PhysicalSize{800, 600}));
    });
    EXPECT_EQ(read_state().at("main").width, 800u);
}

TEST_F(WindowStateSim, AFailedSaveLeavesTheEarlierFileAsItWas)
{
    write_state({{"main", SAVED}});
    start({"main"}, [&](SimBackend& sim) {
        sim.user_resize("main", 1111, 777);
        // Makes the next inner-size query of "main" fail, so the save in progress fails before the
        // file is replaced.
        sim.fail_next("main", SimOp::InnerSize);
        auto saved = save_window_state(*m_handle, StateFlags::All);
        EXPECT_FALSE(saved.ok());
        // The failed save left the file untouched, while the resize to 1111 is still held in
        // memory.
        EXPECT_EQ(read_state().at("main"), SAVED);

        // The next save succeeds and writes the followed size.
        EXPECT_TRUE(save_window_state(*m_handle, StateFlags::All).ok());
        EXPECT_EQ(read_state().at("main").width, 1111u);
    });
}

// A shell killed while it saved left its new file; the next start removes it, and
// nothing else: not the file of a process that runs, nor anything named like it.
TEST_F(WindowStateSim, NewFilesThatAKilledSaveLeftAreRemovedAtStart)
{
    write_state({{"main", SAVED}});
    const fs::path folder = state_file().parent_path();
    // The name of a process that surely does not run. running is the test's parent, which does.
    const std::string ended = std::to_string(ended_process());
    const std::string running = std::to_string(::getppid());
    struct Case {
        std::string name;
        enum { File, Folder, Link } kind;
        bool removed;
    };
    // Only the first name is removed: the exact pattern ".window-state.json.tmp-" plus the number
    // of an ended process, on a regular file. A leading zero, a trailing letter, a second hyphen,
    // no number, another file name or another suffix all keep a file in place.
    const std::vector<Case> cases = {
        {".window-state.json.tmp-" + ended, Case::File, true},
        {".window-state.json.tmp-" + running, Case::File, false},
        {".window-state.json.tmp-0" + ended, Case::File, false},
        {".window-state.json.tmp-" + ended + "x", Case::File, false},
        {".window-state.json.tmp--" + ended, Case::File, false},
        {".window-state.json.tmp-", Case::File, false},
        {".other.json.tmp-" + ended, Case::File, false},
        {".window-state.json.new-" + ended, Case::File, false},
        {".window-state.json.tmp-" + std::to_string(ended_process()), Case::Folder, false},
        {".window-state.json.tmp-" + std::to_string(ended_process()), Case::Link, false},
    };
    for (const auto& c : cases) {
        const fs::path path = folder / c.name;
        if (c.kind == Case::Folder)
            fs::create_directory(path);
        else if (c.kind == Case::Link)
            fs::create_symlink(state_file(), path);
        else
            std::ofstream(path) << "{}";
    }

    start({"main"}, [](SimBackend&) {});

    for (const auto& c : cases)
        EXPECT_EQ(!fs::exists(fs::symlink_status(folder / c.name)), c.removed) << c.name;
    // The clean-up at start leaves the state file itself as it was.
    EXPECT_EQ(read_state().at("main"), SAVED);
}

} // namespace

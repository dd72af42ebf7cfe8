// One running copy per user, on the simulated platform: what a start decides from
// its place on the session bus and from the lock on the data folder, what a start
// that ends initialises (nothing), and how the running copy answers later starts.

#include "platform/instance.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::make_context;
using testing::SimApp;
using testing::window_settings;

constexpr const char* IDENTIFIER = "com.example.quillmoor-test";  // make_context's

// Waits short: every case ends in well under a second.
const detail::InstanceTimings SHORT{.lock_wait = 300ms, .answer_wait = 300ms, .retry_interval = 10ms};

// The lock as another copy of the application holds it: an open file of its own.
class OtherCopy {
public:
    explicit OtherCopy(const fs::path& file) : m_fd(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        EXPECT_EQ(flock(m_fd, LOCK_EX | LOCK_NB), 0) << "the test could not take the lock";
    }
    ~OtherCopy() { let_go(); }
    void let_go()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// Whether some process holds the lock on `file` (tried from an open file of its own).
bool lock_held(const fs::path& file)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

class CountingComponent final : public Component {
public:
    std::string_view name() const override { return "counting"; }
    Result<void> initialize(AppHandle&) override
    {
        ++initialised;
        return success();
    }
    bool invoke(std::string_view, Invoke&) override { return false; }
    int initialised = 0;
};

class SingleInstance : public ::testing::Test {
protected:
    fs::path data_folder() const { return temp.path() / "data" / IDENTIFIER; }
    fs::path lock_file() const { return data_folder() / std::string(detail::INSTANCE_LOCK_FILE); }

    testing::PrivateUserFolders folders;
    const test::TempDir& temp = folders.temp;
};

enum class Lock { Free, Held, HeldThenLetGo };
enum class Folder { Usable, Uncreatable, Unknown };
enum class Outcome { Runs, HandedOver, Refused };

struct Case {
    const char* name;
    std::vector<BusName> bus;  // what the bus answers, one registration after the other
    Lock lock;
    Folder folder;
    Outcome outcome;
    const char* reason = "";   // part of a refusal's reason
    int registrations = 1;
    bool unregistered = false;
};

TEST_F(SingleInstance, AStartDecidesFromTheBusAndTheDataFolder)
{
    const std::vector<BusName> silent(100, BusName::NotAnswered);
    const Case cases[] = {
        {"the name is ours, the folder free", {BusName::Owned}, Lock::Free, Folder::Usable, Outcome::Runs},
        {"no bus, the folder free", {BusName::NoBus}, Lock::Free, Folder::Usable, Outcome::Runs},
        {"the running copy came forward", {BusName::HandedOver}, Lock::Held, Folder::Usable, Outcome::HandedOver},
        {"a copy that quits answers no more, then lets go of the name",
         {BusName::NotAnswered, BusName::NotAnswered, BusName::Owned}, Lock::Free, Folder::Usable, Outcome::Runs, "",
         3},
        {"a copy that quits lets go of its lock in the wait", {BusName::Owned}, Lock::HeldThenLetGo, Folder::Usable,
         Outcome::Runs},
        {"a copy that never answers", silent, Lock::Free, Folder::Usable, Outcome::Refused,
         "Quillmoor is running already but does not answer on the session bus", 0},
        {"no bus, and a copy holds the folder", {BusName::NoBus}, Lock::Held, Folder::Usable, Outcome::Refused,
         "without a session bus this start cannot ask it to show its window", 1, true},
        {"a copy holds the folder but not the name (another session)", {BusName::Owned}, Lock::Held,
         Folder::Usable, Outcome::Refused, "but not on this start's session bus", 1, true},
        {"a folder that cannot be made takes no lock", {BusName::NoBus}, Lock::Free, Folder::Uncreatable,
         Outcome::Runs},
        {"no data folder at all", {BusName::Owned}, Lock::Free, Folder::Unknown, Outcome::Runs},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        fs::remove_all(temp.path() / "data");
        sim::SimBackend backend;
        backend.bus_answers.assign(each.bus.begin(), each.bus.end());

        Result<fs::path> folder = data_folder();
        if (each.folder == Folder::Uncreatable) {
            // The data home is a regular file: nothing can be made below it.
            std::ofstream(temp.path() / "data") << "not a folder";
        } else if (each.folder == Folder::Unknown) {
            folder = Error("cannot find the home folder of the current user");
        }
        std::optional<OtherCopy> other;
        std::thread letting_go;
        if (each.lock != Lock::Free) {
            fs::create_directories(data_folder());
            other.emplace(lock_file());
        }
        if (each.lock == Lock::HeldThenLetGo)
            letting_go = std::thread([&] {
                std::this_thread::sleep_for(50ms);
                other->let_go();
            });

        auto claim = detail::claim_instance(backend, "Quillmoor", IDENTIFIER, folder, SHORT);
        if (letting_go.joinable())
            letting_go.join();

        switch (each.outcome) {
        case Outcome::Runs:
            EXPECT_FALSE(claim.second_start.has_value());
            // It holds the lock when the folder can have one.
            EXPECT_EQ(claim.lock.held(), each.folder == Folder::Usable);
            if (each.folder == Folder::Usable) {
                EXPECT_TRUE(lock_held(lock_file()));
            }
            break;
        case Outcome::HandedOver:
            ASSERT_TRUE(claim.second_start.has_value());
            EXPECT_EQ(claim.second_start->kind, SecondStart::Kind::HandedOver);
            EXPECT_FALSE(claim.lock.held());
            break;
        case Outcome::Refused:
            ASSERT_TRUE(claim.second_start.has_value());
            EXPECT_EQ(claim.second_start->kind, SecondStart::Kind::Refused);
            EXPECT_NE(claim.second_start->reason.find(each.reason), std::string::npos) << claim.second_start->reason;
            EXPECT_EQ(claim.second_start->reason.find('\n'), std::string::npos);
            EXPECT_FALSE(claim.lock.held());
            break;
        }
        if (each.registrations > 0) {
            EXPECT_EQ(backend.registered_ids.size(), size_t(each.registrations));
        }
        for (const auto& id : backend.registered_ids)
            EXPECT_EQ(id, IDENTIFIER);
        // A refused start that took the name gives it back.
        EXPECT_EQ(backend.unregister_count, each.unregistered ? 1 : 0);
    }
}

TEST_F(SingleInstance, AStartThatHandsOverInitialisesNothing)
{
    SimApp fixture;
    auto component = std::make_shared<CountingComponent>();
    fixture.builder.register_component(component);
    fixture.builder.single_instance();
    fixture.sim->bus_answers = {BusName::HandedOver};

    auto app = fixture.build(make_context({window_settings("main", true)}));
    ASSERT_TRUE(app.ok()) << app.error_message();
    ASSERT_TRUE(app->second_start().has_value());
    EXPECT_EQ(app->second_start()->kind, SecondStart::Kind::HandedOver);
    // Not attached (no display opened), no component, nothing in the folders, no loop.
    EXPECT_EQ(fixture.sim->host(), nullptr);
    EXPECT_EQ(component->initialised, 0);
    EXPECT_FALSE(fs::exists(temp.path() / "data"));
    EXPECT_FALSE(fs::exists(temp.path() / "cache"));
    EXPECT_EQ(app->run([](AppHandle&, const RunEvent&) { ADD_FAILURE() << "a run event came"; }), 0);
    EXPECT_FALSE(fixture.sim->ready);
    EXPECT_TRUE(fixture.sim->created_windows().empty());
}

TEST_F(SingleInstance, TheRunningCopyHoldsItsLockUntilItGoesAndItsNameUntilItQuits)
{
    {
        SimApp fixture;
        fixture.builder.single_instance();
        sim::SimBackend* sim = fixture.sim;
        auto app = fixture.build(make_context({window_settings("main", true)}));
        ASSERT_TRUE(app.ok()) << app.error_message();
        EXPECT_FALSE(app->second_start().has_value());
        EXPECT_EQ(sim->registered_ids, std::vector<std::string>{IDENTIFIER});
        EXPECT_TRUE(lock_held(lock_file()));

        sim->set_scenario([](sim::SimBackend& backend) {
            EXPECT_EQ(backend.unregister_count, 0);
            backend.request_quit();
            // The name goes as the quit begins; the lock stays with the application.
            EXPECT_GE(backend.unregister_count, 1);
        });
        EXPECT_EQ(app->run([](AppHandle&, const RunEvent&) {}), 0);
        EXPECT_TRUE(lock_held(lock_file()));
    }
    EXPECT_FALSE(lock_held(lock_file()));

    // Without single_instance() nothing is claimed.
    fs::remove_all(data_folder());
    SimApp plain;
    sim::SimBackend* sim = plain.sim;
    ASSERT_TRUE(plain.build(make_context()).ok());
    EXPECT_TRUE(sim->registered_ids.empty());
    EXPECT_FALSE(fs::exists(data_folder()));
}

TEST_F(SingleInstance, ApplicationsOfOneProcessShareItsLock)
{
    // As tests run one shell after another in one process, the first one still
    // held (its update worker keeps a handle to it).
    std::optional<SimApp> first(std::in_place);
    first->builder.single_instance();
    auto one = first->build(make_context());
    ASSERT_TRUE(one.ok());

    SimApp second;
    second.builder.single_instance();
    auto two = second.build(make_context());
    ASSERT_TRUE(two.ok());
    EXPECT_FALSE(two->second_start().has_value());

    one = Error("gone");
    first.reset();
    EXPECT_TRUE(lock_held(lock_file()));
}

struct Arrival {
    const char* name;
    bool before_the_loop;  // while the copy still starts, before its window exists
    bool main_open;        // else only another window is open
};

TEST_F(SingleInstance, ALaterStartBringsTheMainWindowForward)
{
    const Activation launched{"launcher-42_TIME1234", "token-7"};
    const Arrival arrivals[] = {
        {"while it runs", false, true},
        {"while it still starts", true, true},
        {"when the main window is closed", false, false},
    };
    for (const auto& each : arrivals) {
        SCOPED_TRACE(each.name);
        SimApp fixture;
        fixture.builder.single_instance();
        sim::SimBackend* sim = fixture.sim;
        auto app = fixture.build(make_context({window_settings("main", true), window_settings("other", true)}));
        ASSERT_TRUE(app.ok()) << app.error_message();
        if (each.before_the_loop)
            sim->host()->activated(launched);

        sim->set_scenario([&](sim::SimBackend& backend) {
            const std::string forward_label = each.main_open ? "main" : "other";
            if (!each.main_open)
                backend.user_close("main");
            if (!each.before_the_loop) {
                backend.user_minimize(forward_label, true);
                backend.activate_from_another_start(launched);
            }
            sim::SimWindow* forward = backend.window(forward_label);
            ASSERT_NE(forward, nullptr);
            EXPECT_EQ(forward->brought_to_front, std::vector<Activation>{launched});
            EXPECT_FALSE(forward->minimized);
            EXPECT_TRUE(forward->focused);
            if (each.main_open) {
                EXPECT_TRUE(backend.window("other")->brought_to_front.empty());
            }
        });
        if (each.before_the_loop) {
            // Made by the loop at its start, the window comes forward after it.
            EXPECT_TRUE(sim->created_windows().empty());
        }
        (void)app->run([](AppHandle&, const RunEvent&) {});
    }
}

TEST_F(SingleInstance, AnActivationThatComesWhileTheCopyQuitsIsDropped)
{
    SimApp fixture;
    fixture.builder.single_instance();
    sim::SimBackend* sim = fixture.sim;
    auto app = fixture.build(make_context({window_settings("main", true)}));
    ASSERT_TRUE(app.ok());
    (void)app->run([](AppHandle& handle, const RunEvent& event) {
        if (event.kind == RunEvent::Kind::ExitRequested)
            handle.core()->activated(Activation{});
    });
    EXPECT_TRUE(sim->window("main")->brought_to_front.empty());
}

} // namespace
} // namespace qm::platform

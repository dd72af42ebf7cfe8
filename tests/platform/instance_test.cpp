// One running copy per user, on the simulated platform: what a start decides from
// its place on the session bus and from the lock on the data folder, what a start
// that ends initialises (nothing), and how the running copy answers later starts.

#include "platform/core.h"
#include "platform/instance.h"
#include "sim_fixture.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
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
const detail::InstanceTimings SHORT{
    .answer_wait = 300ms, .lock_wait = 300ms, .ending_wait = 150ms, .retry_interval = 10ms};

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
    // The test's data folder is not the account's own: its name carries a tag.
    std::string bus_name() const
    {
        return detail::instance_bus_name(IDENTIFIER, data_folder(), detail::account_home_folder());
    }
    fs::path lock_file() const { return data_folder() / std::string(detail::INSTANCE_LOCK_FILE); }

    testing::PrivateUserFolders folders;
    const test::TempDir& temp = folders.temp;
};

enum class Lock { Free, Held, HeldThenLetGo };
enum class Folder { Usable, Uncreatable, Unknown };
enum class Outcome { Runs, HandedOver, Refused };

// Who else holds a name on the bus, besides the running copy's own.
enum class Others { None, AQuittingCopy };

// What the other copy does at the moment the start asks the bus about a name.
enum class AtTheLook {
    Nothing,
    HolderEnds,         // the copy that answered the activation ends: its name goes
    QuitEnds,           // the quitting copy ends: its quitting name and its lock go together
    QuitEndsNameFirst,  // ... its quitting name goes, its lock a moment later
    QuitEndsLockFirst,  // ... its lock goes; the bus still shows its quitting name
};

struct Case {
    const char* name;
    std::vector<BusName> bus;  // what the bus answers, one registration after the other
    Lock lock;
    Folder folder;
    Outcome outcome;
    const char* reason = "";   // part of a refusal's reason
    int registrations = 1;
    bool unregistered = false;
    Others others = Others::None;
    AtTheLook at_the_look = AtTheLook::Nothing;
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
        {"a bus that does not answer, the folder free", {BusName::BusSilent}, Lock::Free, Folder::Usable,
         Outcome::Runs},
        {"a bus that does not answer, and a copy holds the folder", {BusName::BusSilent}, Lock::Held,
         Folder::Usable, Outcome::Refused, "the session bus does not answer", 1, true},
        {"a bus that would not give the name, the folder free", {BusName::NotTaken}, Lock::Free, Folder::Usable,
         Outcome::Runs},
        {"a bus that would not give the name, and a copy holds the folder", {BusName::NotTaken}, Lock::Held,
         Folder::Usable, Outcome::Refused, "the session bus would not give this start the application's name", 1,
         true},
        {"a copy that quits on this bus holds the folder", {BusName::Owned}, Lock::Held, Folder::Usable,
         Outcome::Refused, "Quillmoor is still quitting", 1, true, Others::AQuittingCopy},
        {"a copy took the activation as it began to quit, then let go of the folder",
         {BusName::HandedOver, BusName::Owned}, Lock::HeldThenLetGo, Folder::Usable, Outcome::Runs, "", 2, false,
         Others::AQuittingCopy},
        {"a copy took the activation as it began to quit and never let go of its name",
         std::vector<BusName>(100, BusName::HandedOver), Lock::Held, Folder::Usable, Outcome::Refused,
         "Quillmoor is still quitting", 0, false, Others::AQuittingCopy},
        // The holder goes while the start asks it.
        {"the running copy went away while asked (killed, crashed)", {BusName::HolderGone, BusName::Owned},
         Lock::Free, Folder::Usable, Outcome::Runs, "", 2},
        {"one holder after another went away while asked",
         {BusName::HolderGone, BusName::NotAnswered, BusName::HolderGone, BusName::Owned}, Lock::Free,
         Folder::Usable, Outcome::Runs, "", 4},
        {"the copy that answered has ended by the time the start looks", {BusName::HandedOver, BusName::Owned},
         Lock::Free, Folder::Usable, Outcome::Runs, "", 2, false, Others::None, AtTheLook::HolderEnds},
        {"a start that waited for a quitting copy's folder gave up while asked",
         {BusName::NotAnswered, BusName::NotAnswered, BusName::HolderGone, BusName::Owned}, Lock::Held,
         Folder::Usable, Outcome::Refused, "Quillmoor is still quitting", 4, true, Others::AQuittingCopy},
        // The quit ends at the moment the start looks at the quitting name.
        {"the quit ends between the last lock attempt and the look", {BusName::Owned}, Lock::Held, Folder::Usable,
         Outcome::Runs, "", 1, false, Others::AQuittingCopy, AtTheLook::QuitEnds},
        {"the quitting name goes first, the lock a moment later", {BusName::Owned}, Lock::Held, Folder::Usable,
         Outcome::Runs, "", 1, false, Others::AQuittingCopy, AtTheLook::QuitEndsNameFirst},
        {"the lock goes first, the quitting name a moment later", {BusName::Owned}, Lock::Held, Folder::Usable,
         Outcome::Runs, "", 1, false, Others::AQuittingCopy, AtTheLook::QuitEndsLockFirst},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        fs::remove_all(temp.path() / "data");
        sim::SimBackend backend;
        backend.bus_answers.assign(each.bus.begin(), each.bus.end());
        const std::string quitting = detail::quitting_bus_name(bus_name());
        if (each.others == Others::AQuittingCopy)
            backend.names_of_others.insert(quitting);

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
        backend.on_name_asked = [&](const std::string& asked) {
            const bool own_name = asked == bus_name();
            if (each.at_the_look == AtTheLook::HolderEnds && own_name)
                backend.names_of_others.erase(asked);
            if (own_name || !backend.names_of_others.contains(quitting))
                return;
            switch (each.at_the_look) {
            case AtTheLook::QuitEnds:
                backend.names_of_others.erase(quitting);
                other->let_go();
                break;
            case AtTheLook::QuitEndsNameFirst:
                backend.names_of_others.erase(quitting);
                letting_go = std::thread([&] {
                    std::this_thread::sleep_for(30ms);
                    other->let_go();
                });
                break;
            case AtTheLook::QuitEndsLockFirst:
                other->let_go();
                break;
            default:
                break;
            }
        };

        auto claim = detail::claim_instance(backend, "Quillmoor", IDENTIFIER, folder, SHORT);
        if (letting_go.joinable())
            letting_go.join();

        // A start that runs on a bus that gave it the name holds it.
        const bool given_the_name = each.bus.back() == BusName::Owned;
        switch (each.outcome) {
        case Outcome::Runs:
            EXPECT_FALSE(claim.second_start.has_value()) << claim.second_start->reason;
            EXPECT_EQ(backend.holds_name, given_the_name);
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
            EXPECT_FALSE(backend.holds_name);
            break;
        }
        if (each.registrations > 0) {
            EXPECT_EQ(backend.registered_ids.size(), size_t(each.registrations));
        }
        const std::string expected_name = each.folder == Folder::Unknown ? std::string(IDENTIFIER) : bus_name();
        for (const auto& id : backend.registered_ids)
            EXPECT_EQ(id, expected_name);
        // A refused start that took the name gives it back.
        EXPECT_EQ(backend.unregister_count, each.unregistered ? 1 : 0);
    }
}

// Whether `name` keeps the bus's rules: elements of [A-Za-z0-9_-] that do not start
// with a digit, at least two, at most 255 characters in all.
bool valid_bus_name(const std::string& name)
{
    if (name.empty() || name.size() > 255 || name.find('.') == std::string::npos)
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('.', start);
        std::string element = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (element.empty() || std::isdigit(static_cast<unsigned char>(element[0])))
            return false;
        for (char c : element)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
                return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

TEST_F(SingleInstance, EachDataFolderHasANameOfItsOwnOnTheBus)
{
    const fs::path home = temp.path() / "account-home";
    const fs::path own_folder = home / ".local" / "share" / IDENTIFIER;
    const fs::path other_folder = temp.path() / "elsewhere" / IDENTIFIER;
    fs::create_directories(own_folder);
    fs::create_directories(other_folder);
    // The account's home reached through a link, as HOME may name it.
    fs::create_directory_symlink(home, temp.path() / "linked-home");
    auto name = [&](const Result<fs::path>& folder, std::optional<fs::path> account_home = std::nullopt) {
        return detail::instance_bus_name(IDENTIFIER, folder, account_home ? account_home : home);
    };

    EXPECT_EQ(name(own_folder), IDENTIFIER);
    EXPECT_EQ(name(temp.path() / "linked-home" / ".local" / "share" / IDENTIFIER), IDENTIFIER);
    EXPECT_EQ(name(own_folder / "." ), IDENTIFIER);
    EXPECT_EQ(name(Error("cannot find the home folder of the current user")), IDENTIFIER);

    const std::string other = name(other_folder);
    EXPECT_TRUE(other.starts_with(std::string(IDENTIFIER) + ".")) << other;
    EXPECT_TRUE(valid_bus_name(other)) << other;
    EXPECT_EQ(name(temp.path() / "elsewhere" / ".." / "elsewhere" / IDENTIFIER), other);
    EXPECT_NE(name(temp.path() / "third" / IDENTIFIER), other);
    // The default folder is the one below the account's home: the same place below
    // another home is another folder.
    const fs::path other_home = temp.path() / "other-home";
    fs::create_directories(other_home / ".local" / "share" / IDENTIFIER);
    EXPECT_NE(name(other_home / ".local" / "share" / IDENTIFIER), IDENTIFIER);
    EXPECT_EQ(name(other_home / ".local" / "share" / IDENTIFIER, other_home), IDENTIFIER);
    EXPECT_TRUE(valid_bus_name(detail::quitting_bus_name(other)));
    EXPECT_TRUE(valid_bus_name(detail::quitting_bus_name(IDENTIFIER)));
}

// HOME set for a start (a test's, a sandbox's) does not make its folder the user's
// own: the home is the one the system's user database gives.
TEST_F(SingleInstance, TheDefaultDataFolderIsBelowTheAccountsHomeWhateverHomeSays)
{
    const passwd* account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    const fs::path account_home = account->pw_dir;
    const fs::path other_home = temp.path() / "other-home";
    test::ScopedEnv home("HOME", other_home.string());
    test::ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);

    EXPECT_EQ(detail::account_home_folder(), std::optional<fs::path>(account_home));
    EXPECT_EQ(detail::instance_bus_name(IDENTIFIER, account_home / ".local" / "share" / IDENTIFIER,
                                        detail::account_home_folder()),
              IDENTIFIER);
    // A start with that HOME and no XDG_DATA_HOME keeps its data below HOME, under a
    // name of that folder's own.
    SimApp fixture;
    fixture.builder.single_instance();
    sim::SimBackend* sim = fixture.sim;
    auto app = fixture.build(make_context());
    ASSERT_TRUE(app.ok()) << app.error_message();
    const fs::path folder = other_home / ".local" / "share" / IDENTIFIER;
    auto used = app->handle().app_data_dir();
    ASSERT_TRUE(used.ok()) << used.error_message();
    EXPECT_EQ(*used, folder);
    ASSERT_EQ(sim->registered_ids.size(), 1u);
    EXPECT_NE(sim->registered_ids[0], IDENTIFIER);
    EXPECT_EQ(sim->registered_ids[0], detail::instance_bus_name(IDENTIFIER, folder, account_home));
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
        EXPECT_EQ(sim->registered_ids, std::vector<std::string>{bus_name()});
        EXPECT_TRUE(lock_held(lock_file()));

        sim->set_scenario([&](sim::SimBackend& backend) {
            EXPECT_EQ(backend.unregister_count, 0);
            EXPECT_TRUE(backend.held_until_exit.empty());
            backend.request_quit();
            // The name goes as the quit begins, the quitting name taken in its place;
            // the lock stays with the application.
            EXPECT_GE(backend.unregister_count, 1);
            EXPECT_EQ(backend.held_until_exit, std::vector<std::string>{detail::quitting_bus_name(bus_name())});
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

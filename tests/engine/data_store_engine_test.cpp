// What the shipped shell keeps of a site across real restarts. Each start is a
// process of its own (data_store_shell) against the local sites; between two starts
// the shell and every engine process it started are gone, unless a test starts one
// while another runs. A start quits as a user quits: Ctrl+Q or SIGTERM.
//
// The page on the base host gets a cookie with Max-Age and a session cookie from
// its server, stores an item in localStorage and sets one more cookie with Max-Age
// from script just before the quit. The next start shows what came back: the
// Cookie header the server receives, and the item (JSON, null if none).
//
// One shell runs per user: a start while another runs (on a session bus of the
// test's own, or with none) must end without a web engine of its own, bring the
// running one forward or say why not, and lose nothing the running one stored.

#include "engine/engine_support.h"
#include "platform/core.h"
#include "platform/instance.h"
#include "support/namespaces.h"
#include "support/x_desktop.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace qm;
using namespace qm::test::engine;
namespace fs = std::filesystem;

namespace {

constexpr const char* BUNDLE = "com.quillmoor.desktop";
constexpr const char* BASE_PAGE = "https://app.quillmoor.com/";
constexpr const char* LAUNCH_PAGE = "https://quillmoor.com/launch";
// data_store_shell's exit status when it cannot have the read-only folder asked for.
constexpr int NO_READ_ONLY_STATUS = 77;
// How the shell's abort on a failed build begins.
constexpr std::string_view BUILD_FAILURE = "error while building the desktop shell";

struct Start {
    std::string step;                          // "write", "read" or "share"
    std::vector<std::string> window_options;   // --incognito, --data-directory DIR, --window LABEL[:incognito]
    std::string page = BASE_PAGE;              // where the window "main" lands
    std::string quit = "sigterm";              // or "ctrl-q", or "none": runs until ended
    std::optional<fs::path> read_only = {};    // a folder shown read-only to this start alone
    int linger_ms = 0;                         // the process lasts this long after the quit
};

struct Outcome {
    int status = -1;          // exit status, or -1 when it did not end by itself
    std::string result;       // what the step answered
    std::string error_output;
    bool engine_ended = false;  // every process of the start is gone
    std::chrono::milliseconds took{};  // from its launch to its end
};

// A start under way.
struct Running {
    pid_t pid = -1;
    std::filesystem::path result;
    std::filesystem::path errors;
    std::chrono::steady_clock::time_point launched;
};

std::string read_text(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every process below `root` (and `root`), as /proc shows them now.
std::set<pid_t> process_tree(pid_t root)
{
    std::multimap<pid_t, pid_t> children;
    for (auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_text(entry.path() / "stat");
        size_t end_of_name = stat.rfind(')');
        if (end_of_name == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(end_of_name + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        children.emplace(parent, std::stoi(name));
    }
    std::set<pid_t> tree { root };
    std::vector<pid_t> queue { root };
    while (!queue.empty()) {
        pid_t pid = queue.back();
        queue.pop_back();
        auto [first, last] = children.equal_range(pid);
        for (auto it = first; it != last; ++it)
            if (tree.insert(it->second).second)
                queue.push_back(it->second);
    }
    return tree;
}

// Gone: reaped when it was ours (the test adopts orphans), else no longer there.
bool gone(pid_t pid)
{
    waitpid(pid, nullptr, WNOHANG);
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Ended, and not reaped yet (its parent's wait still gets its status).
bool has_ended(pid_t pid)
{
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t end_of_name = stat.rfind(')');
    return end_of_name == std::string::npos || stat.substr(end_of_name + 2, 1) == "Z";
}

// Polls until `condition` holds (false after 25 s).
bool wait_until(const std::function<bool()>& condition)
{
    for (auto deadline = std::chrono::steady_clock::now() + 25s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms))
        if (condition())
            return true;
    return false;
}

class DataStoreEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Engine processes left behind by a start come back to the test, which
        // waits for them before the next start.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    void SetUp() override
    {
        root = bench().root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root);
        for (auto folder : { "home", "data", "cache", "config" })
            fs::create_directories(root / folder);
        // Not the first start: the window opens at the base URL.
        fs::create_directories(app_data());
        std::ofstream(app_data() / ".first-run-done") << "1";

        sites.server(APP).route("/", { .status = 200,
                                       .headers = { { "Content-Type", "text/html; charset=utf-8" },
                                                    { "Cache-Control", "no-store" },
                                                    { "Set-Cookie", "kept=1; Max-Age=86400; Path=/; Secure" },
                                                    { "Set-Cookie", "session=1; Path=/; Secure" } },
                                       .body = "<!doctype html><title>app</title>" });
        sites.page(SITE, "/launch", "<!doctype html><title>launch</title>");
        for (auto host : { APP, SITE }) {
            fs::path pem = root / (std::string(host) + ".pem");
            std::ofstream(pem) << sites.server(host).certificate_pem();
            trusted.push_back(std::string(host) + "=" + pem.string());
        }
    }

    fs::path app_data() const { return root / "data" / BUNDLE; }
    fs::path app_cache() const { return root / "cache" / BUNDLE; }

    // One start of the shell, to its end and the end of its engine processes.
    Outcome start(const Start& how, std::map<std::string, std::string> environment = {})
    {
        return finish(launch(how, std::move(environment)));
    }

    Running launch(const Start& how, std::map<std::string, std::string> environment = {})
    {
        for (auto [name, folder] : { std::pair { "HOME", "home" }, { "XDG_DATA_HOME", "data" },
                                     { "XDG_CACHE_HOME", "cache" }, { "XDG_CONFIG_HOME", "config" } })
            environment.try_emplace(name, (root / folder).string());
        // The update service checks a feed that nobody serves.
        environment.try_emplace("ORQ_UPDATE_FEED",
                                "https://127.0.0.1:" + std::to_string(test::closed_local_port()) + "/latest.json");
        Running running;
        running.result = root / ("result-" + std::to_string(++m_starts));
        running.errors = root / ("stderr-" + std::to_string(m_starts));
        std::vector<std::string> arguments { DATA_STORE_SHELL, "--proxy", sites.proxy().url(), "--page", how.page,
                                             "--step", how.step, "--result", running.result.string(), "--quit",
                                             how.quit };
        for (auto& trust : trusted)
            arguments.insert(arguments.end(), { "--trust", trust });
        arguments.insert(arguments.end(), how.window_options.begin(), how.window_options.end());
        if (how.read_only)
            arguments.insert(arguments.end(), { "--read-only", how.read_only->string() });
        arguments.insert(arguments.end(), { "--linger-ms", std::to_string(how.linger_ms) });
        running.launched = std::chrono::steady_clock::now();
        running.pid = spawn(arguments, environment, running.errors);
        return running;
    }

    // Waits for the start to end by itself, then for its engine processes.
    Outcome finish(const Running& running)
    {
        Outcome outcome;
        std::set<pid_t> seen { running.pid };
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + 90s;
        while (waitpid(running.pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(running.pid, SIGKILL);
                waitpid(running.pid, &status, 0);
                break;
            }
            seen.merge(process_tree(running.pid));
            std::this_thread::sleep_for(50ms);
        }
        outcome.took
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - running.launched);
        if (WIFEXITED(status))
            outcome.status = WEXITSTATUS(status);
        // The engine's own processes; a session bus that the desktop libraries
        // started for the display lives as long as the display does.
        std::map<pid_t, std::string> names;
        std::set<pid_t> engine;
        for (pid_t each : seen) {
            names[each] = read_text("/proc/" + std::to_string(each) + "/comm");
            if (names[each].starts_with("WebKit"))
                engine.insert(each);
        }
        auto left = still_running_after(engine, 20s);
        outcome.engine_ended = left.empty();
        for (pid_t each : left)
            outcome.error_output += "still running: " + std::to_string(each) + " " + names[each] + "\n";
        outcome.result = read_text(running.result);
        outcome.error_output = read_text(running.errors) + outcome.error_output;
        return outcome;
    }

    static pid_t spawn(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& overrides,
                       const fs::path& errors)
    {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            if (!overrides.contains(text.substr(0, text.find('='))))
                environment.push_back(text);
        }
        for (auto& [name, value] : overrides)
            environment.push_back(name + "=" + value);
        auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> result;
            for (auto& text : texts)
                result.push_back(text.data());
            result.push_back(nullptr);
            return result;
        };
        std::vector<std::string> argument_texts = arguments;
        auto argv = pointers(argument_texts);
        auto envp = pointers(environment);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    // Waits for the processes to be gone; answers those still there at the limit.
    static std::vector<pid_t> still_running_after(const std::set<pid_t>& pids, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<pid_t> left(pids.begin(), pids.end());
        while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
            std::erase_if(left, gone);
            std::this_thread::sleep_for(20ms);
        }
        return left;
    }

    // The Cookie header of the last request for the base page: "" when it had none,
    // "no request" when the page was not asked for.
    std::string cookies_sent()
    {
        auto requests = sites.requests(APP, "/");
        return requests.empty() ? "no request" : requests.back().header("Cookie").value_or("");
    }

    // Waits until a start that runs on has answered its step; the answer.
    static std::string answer_of(const Running& running)
    {
        std::string answer;
        wait_until([&] { return !(answer = read_text(running.result)).empty(); });
        return answer;
    }

    // The shell's own files in its folders (the web engine's store left out), with
    // the time each last changed.
    std::map<fs::path, fs::file_time_type> shell_files() const
    {
        std::map<fs::path, fs::file_time_type> files;
        for (auto& folder : { app_data(), app_cache() })
            for (auto& entry : fs::directory_iterator(folder))
                if (entry.path().filename() != "WebKit")
                    files[entry.path()] = entry.last_write_time();
        return files;
    }

    // Files below `folder`, as paths relative to it.
    static std::vector<std::string> files_below(const fs::path& folder)
    {
        std::vector<std::string> files;
        std::error_code ignored;
        for (auto& entry : fs::recursive_directory_iterator(folder, ignored))
            if (!entry.is_directory())
                files.push_back(fs::relative(entry.path(), folder).string());
        return files;
    }

    Sites sites;
    fs::path root;
    std::vector<std::string> trusted;

private:
    int m_starts = 0;
};

// A start that went as planned: ended by its quit, every engine process gone.
void expect_clean_end(const Outcome& outcome)
{
    EXPECT_EQ(outcome.status, 0) << outcome.error_output;
    EXPECT_TRUE(outcome.engine_ended) << "an engine process outlived the shell\n" << outcome.error_output;
}

// The lines of a start's standard error that begin with `prefix`.
std::vector<std::string> lines_said(const Outcome& outcome, std::string_view prefix)
{
    std::istringstream lines(outcome.error_output);
    std::vector<std::string> said;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix))
            said.push_back(line);
    return said;
}

// The share step's answer: each window's document.cookie by its label.
std::map<std::string, std::string> cookies_by_window(const std::string& result)
{
    std::istringstream lines(result);
    std::map<std::string, std::string> cookies;
    for (std::string line; std::getline(lines, line);)
        if (auto colon = line.find(": "); colon != std::string::npos)
            cookies[line.substr(0, colon)] = line.substr(colon + 2);
    return cookies;
}

struct Restart {
    const char* name;
    bool own_folder;  // the window names its own data folder
    const char* quit;
};

TEST_F(DataStoreEngine, CookiesAndLocalStorageOutliveARestart)
{
    const Restart cases[] = {
        { "application store, Ctrl+Q", false, "ctrl-q" },
        { "application store, SIGTERM", false, "sigterm" },
        { "the window's own folder", true, "sigterm" },
    };
    fs::path own = root / "own";
    for (auto& each : cases) {
        SCOPED_TRACE(each.name);
        std::vector<std::string> options;
        if (each.own_folder)
            options = { "--data-directory", own.string() };
        fs::path data = each.own_folder ? own : app_data() / "WebKit";
        fs::path cache = each.own_folder ? own / "cache" : app_cache() / "WebKit";
        fs::path unused = each.own_folder ? app_data() / "WebKit" : own;
        for (auto& folder : { own, app_data() / "WebKit", app_cache() / "WebKit" })
            fs::remove_all(folder);

        sites.server(APP).clear_requests();
        auto first = start({ .step = "write", .window_options = options, .quit = each.quit });
        expect_clean_end(first);
        EXPECT_EQ(first.result, R"("written")");
        EXPECT_TRUE(fs::exists(data / "cookies.sqlite")) << data;
        EXPECT_TRUE(fs::is_directory(cache)) << cache;

        sites.server(APP).clear_requests();
        auto second = start({ .step = "read", .window_options = options });
        expect_clean_end(second);
        // Both cookies with a lifetime come back, the one from the server and the one
        // the page set just before the quit; the session cookie ended with the
        // process. The page still has its item.
        EXPECT_EQ(cookies_sent(), "kept=1; late=1");
        EXPECT_EQ(second.result, R"("yes")");
        EXPECT_FALSE(fs::exists(unused)) << unused;
    }
    // The application's data sits beside the shell's own files, named by the bundle
    // identifier; nothing goes to folders named after the program.
    EXPECT_TRUE(fs::exists(app_data() / ".first-run-done"));
    EXPECT_TRUE(fs::exists(app_data() / ".window-state.json"));
    for (auto folder : { root / "data" / "Quillmoor", root / "cache" / "Quillmoor", root / "data" / "webkitgtk",
                         root / "cache" / "webkitgtk" })
        EXPECT_FALSE(fs::exists(folder)) << folder;
}

TEST_F(DataStoreEngine, IncognitoKeepsNothingAndWritesNothing)
{
    auto before_data = files_below(root / "data");
    auto first = start({ .step = "write", .window_options = { "--incognito" } });
    expect_clean_end(first);
    EXPECT_EQ(first.result, R"("written")");

    sites.server(APP).clear_requests();
    auto second = start({ .step = "read", .window_options = { "--incognito" } });
    expect_clean_end(second);
    EXPECT_EQ(cookies_sent(), "");
    EXPECT_EQ(second.result, "null");

    // Only the shell's own small files appeared (the window state, the lock of the
    // running shell, and the fetch component's cookie jar among the caches); no web
    // data at all.
    auto after_data = files_below(root / "data");
    std::set<std::string> added(after_data.begin(), after_data.end());
    for (auto& file : before_data)
        added.erase(file);
    EXPECT_EQ(added,
              (std::set<std::string> { std::string(BUNDLE) + "/.window-state.json", std::string(BUNDLE) + "/.lock" }));
    EXPECT_FALSE(fs::exists(app_cache() / "WebKit"));
    for (auto& file : files_below(root / "cache"))
        EXPECT_TRUE(file == std::string(BUNDLE) + "/.cookies" || file.starts_with("mesa_shader_cache")
                    || file.starts_with("fontconfig"))
            << file;
}

TEST_F(DataStoreEngine, UncreatableFolderStartsWithAStoreInMemory)
{
    // The data folder lies under a regular file: nothing can be made there.
    fs::path blocked = root / "blocked";
    std::ofstream(blocked) << "not a folder";
    auto outcome = start({ .step = "read", .window_options = {}, .page = LAUNCH_PAGE },
                         { { "XDG_DATA_HOME", (blocked / "data").string() } });
    expect_clean_end(outcome);
    EXPECT_EQ(outcome.result, "null");

    // Said once, naming the folder.
    auto said = lines_said(outcome, "web view data: ");
    ASSERT_EQ(said.size(), 1u) << outcome.error_output;
    EXPECT_NE(said[0].find((blocked / "data" / BUNDLE / "WebKit").string()), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("kept in memory only"), std::string::npos) << said[0];
}

// The caches are disposable: when they cannot be had on disk the shell starts all
// the same, with the fetch component's cookies and the web view's store in memory,
// each said once; a jar that is there but cannot be written is left as it was.
TEST_F(DataStoreEngine, CachesThatCannotBeWrittenStartWithCookiesInMemory)
{
    struct Case {
        const char* name;
        fs::path caches;       // XDG_CACHE_HOME
        bool read_only;        // shown read-only to the shell (a private mount namespace)
        bool jar_there;        // the caches folder holds a jar already
        std::string jar_said;  // the fetch component's line, up to "; "
    };
    fs::path blocked = root / "blocked";
    std::ofstream(blocked) << "not a folder";
    const std::string jar_text = "app.quillmoor.com\tFALSE\t/\tTRUE\t4102444800\tkept\t1\n";
    // The cases that need a read-only mount come last: without one, the test stops there.
    const Case cases[] = {
        { "a file where the caches folder should be", blocked / "cache", false, false,
          "cannot create \"" + (blocked / "cache" / BUNDLE).string() + "\": Not a directory" },
        { "read-only caches", root / "cache", true, false,
          "cannot create \"" + app_cache().string() + "\": Read-only file system" },
        { "read-only caches that hold a jar", root / "cache", true, true,
          "cannot write \"" + (app_cache() / ".cookies").string() + "\": Read-only file system" },
    };
    for (auto& each : cases) {
        SCOPED_TRACE(each.name);
        fs::remove_all(app_cache());
        if (each.jar_there) {
            fs::create_directories(app_cache());
            std::ofstream(app_cache() / ".cookies") << jar_text;
        }
        Start how { .step = "write", .window_options = {} };
        if (each.read_only)
            how.read_only = each.caches;
        auto outcome = start(how, { { "XDG_CACHE_HOME", each.caches.string() } });
        if (outcome.status == NO_READ_ONLY_STATUS) {
            QM_SKIP_WITHOUT_NAMESPACES("a read-only mount for the shell: " + outcome.error_output);
        }

        expect_clean_end(outcome);
        EXPECT_EQ(outcome.result, R"("written")") << "the page showed and ran";
        EXPECT_TRUE(lines_said(outcome, BUILD_FAILURE).empty()) << outcome.error_output;
        auto jar_said = lines_said(outcome, "http cookie jar: ");
        ASSERT_EQ(jar_said.size(), 1u) << outcome.error_output;
        EXPECT_EQ(jar_said[0], "http cookie jar: " + each.jar_said
                                   + "; the fetch component's cookies are kept in memory only until the shell quits");
        auto web_said = lines_said(outcome, "web view data: ");
        ASSERT_EQ(web_said.size(), 1u) << outcome.error_output;
        EXPECT_NE(web_said[0].find("\"" + (each.caches / BUNDLE / "WebKit").string() + "\""), std::string::npos)
            << web_said[0];
        if (each.jar_there) {
            EXPECT_EQ(read_text(app_cache() / ".cookies"), jar_text) << "the jar was written over";
        }
    }
}

// An incognito window never sees what the main window's store holds, on disk or in
// memory in place of folders that cannot be made, while the windows that use the
// application's store, and those the main window's pages open, share it. The
// incognito windows share one store of their own.
TEST_F(DataStoreEngine, IncognitoWindowsNeverShareTheApplicationsStore)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        const char* page;          // where every window lands
        size_t in_memory_said;     // lines saying the store is in memory
    };
    fs::path blocked = root / "blocked";
    std::ofstream(blocked) << "not a folder";
    const Case cases[] = {
        { "the store on disk", {}, BASE_PAGE, 0 },
        // Without its data folder the shell cannot know it ran before: a first run.
        { "the store in memory: its folders cannot be made", { { "XDG_DATA_HOME", (blocked / "data").string() } },
          LAUNCH_PAGE, 1 },
    };
    for (auto& each : cases) {
        SCOPED_TRACE(each.name);
        fs::remove_all(app_data() / "WebKit");
        auto outcome = start({ .step = "share",
                               .window_options = { "--window", "shared", "--window", "private:incognito", "--window",
                                                   "private-2:incognito" },
                               .page = each.page },
                             each.environment);
        expect_clean_end(outcome);
        auto cookies = cookies_by_window(outcome.result);
        ASSERT_EQ(cookies.size(), 5u) << outcome.result;
        auto has = [&](const std::string& label, const std::string& cookie) {
            return (cookies[label] + ";").find(cookie + ";") != std::string::npos;
        };
        for (auto label : { "main", "signin-0", "shared" }) {
            EXPECT_TRUE(has(label, "signedin=alice")) << label << ": " << cookies[label];
            EXPECT_FALSE(has(label, "incognito=1")) << label << ": " << cookies[label];
        }
        for (auto label : { "private", "private-2" }) {
            EXPECT_FALSE(has(label, "signedin=alice")) << label << ": " << cookies[label];
            EXPECT_TRUE(has(label, "incognito=1")) << label << ": " << cookies[label];
        }
        EXPECT_EQ(lines_said(outcome, "web view data: ").size(), each.in_memory_said) << outcome.error_output;
    }
}

// --- one running shell per user --------------------------------------------------------

// A start that found the shell running: ended by itself with `status`, without a web
// engine of its own or a step run, and, with a bus, without an update check.
void expect_ended_without_running(const Outcome& outcome, int status)
{
    EXPECT_EQ(outcome.status, status) << outcome.error_output;
    EXPECT_EQ(outcome.result, "") << "the second start ran its step";
    EXPECT_EQ(outcome.error_output.find("data_store_shell: web context"), std::string::npos) << outcome.error_output;
    EXPECT_EQ(outcome.error_output.find("orq-update"), std::string::npos) << outcome.error_output;
    std::printf("the second start ended after %lld ms\n", static_cast<long long>(outcome.took.count()));
}

class OneShell : public DataStoreEngine {
protected:
    void SetUp() override
    {
        DataStoreEngine::SetUp();
        bus = std::make_unique<test::SessionBus>(root);
        ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
        session = { { "DBUS_SESSION_BUS_ADDRESS", bus->address() } };
    }

    // What the first start stored is there for the next one: the item, and the
    // cookies with a lifetime.
    void expect_kept_by_a_later_start()
    {
        sites.server(APP).clear_requests();
        auto later = start({ .step = "read", .window_options = {} }, session);
        expect_clean_end(later);
        EXPECT_EQ(later.result, R"("yes")");
        EXPECT_EQ(cookies_sent(), "kept=1; late=1");
    }

    // Whether a process holds the shell's name on the bus.
    bool name_owned()
    {
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            bus->address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                 | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection)
            return false;
        // The test's data folder is not the account's own: the name carries its tag.
        const std::string name = platform::detail::instance_bus_name(BUNDLE, app_data(),
                                                                     platform::detail::account_home_folder());
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        g_object_unref(connection);
        return owned;
    }

    std::unique_ptr<test::SessionBus> bus;
    std::map<std::string, std::string> session;
};

TEST_F(OneShell, ASecondStartBringsTheFirstForwardAndEnds)
{
    auto first = launch({ .step = "write", .window_options = {}, .quit = "none" }, session);
    ASSERT_EQ(answer_of(first), R"("written")");
    test::XDesktop desktop(bench().display);
    test::XWindowId window = desktop.wait_for_window(first.pid, 25s);
    ASSERT_NE(window, 0u) << "the first start shows no window";
    // Minimized by the window manager, once it manages the window.
    ASSERT_TRUE(wait_until([&] { return desktop.state(window) == NormalState; }));
    desktop.minimize(window);
    ASSERT_TRUE(wait_until([&] { return desktop.state(window) == IconicState; }));
    auto files = shell_files();

    auto second = start({ .step = "read", .window_options = {} }, session);
    expect_ended_without_running(second, 0);
    // The first start's window is back, in front, with the focus.
    EXPECT_TRUE(wait_until([&] { return desktop.state(window) == NormalState; }));
    EXPECT_TRUE(wait_until([&] { return desktop.active_window() == window; }));
    EXPECT_EQ(shell_files(), files) << "the second start wrote in the shell's folders";

    kill(first.pid, SIGTERM);
    expect_clean_end(finish(first));
    expect_kept_by_a_later_start();
}

TEST_F(OneShell, OfTwoStartsAtOnceOneRuns)
{
    Running starts[] = { launch({ .step = "write", .window_options = {}, .quit = "none" }, session),
                         launch({ .step = "write", .window_options = {}, .quit = "none" }, session) };
    ASSERT_TRUE(wait_until([&] { return has_ended(starts[0].pid) || has_ended(starts[1].pid); }))
        << "both starts run";
    bool first_ended = has_ended(starts[0].pid);
    Running& ended = starts[first_ended ? 0 : 1];
    Running& runs = starts[first_ended ? 1 : 0];

    expect_ended_without_running(finish(ended), 0);
    EXPECT_EQ(answer_of(runs), R"("written")");
    kill(runs.pid, SIGTERM);
    expect_clean_end(finish(runs));
    expect_kept_by_a_later_start();
}

TEST_F(OneShell, AStartWhileTheFirstQuitsRunsOnceTheFirstIsGone)
{
    // The first start's process lasts a while after its quit, as one with more to
    // do at exit would; the next start comes in that time.
    auto first = launch({ .step = "write", .window_options = {}, .quit = "none", .linger_ms = 3000 }, session);
    ASSERT_EQ(answer_of(first), R"("written")");
    ASSERT_TRUE(name_owned());
    kill(first.pid, SIGTERM);
    // It gives its name back as it begins to quit.
    ASSERT_TRUE(wait_until([&] { return !name_owned(); })) << "the first start did not quit";
    ASSERT_FALSE(has_ended(first.pid)) << "the first start ended before the second came";

    sites.server(APP).clear_requests();
    auto second = launch({ .step = "read", .window_options = {} }, session);
    expect_clean_end(finish(first));
    auto outcome = finish(second);
    expect_clean_end(outcome);
    EXPECT_EQ(outcome.result, R"("yes")");
    EXPECT_EQ(cookies_sent(), "kept=1; late=1");
}

TEST_F(OneShell, WithoutABusASecondStartRefusesAndTheFirstRunsOn)
{
    session = { { "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string() } };
    auto first = launch({ .step = "write", .window_options = {}, .quit = "none" }, session);
    ASSERT_EQ(answer_of(first), R"("written")");
    auto files = shell_files();

    auto second = start({ .step = "read", .window_options = {} }, session);
    expect_ended_without_running(second, 1);
    // One line says why.
    EXPECT_EQ(std::count(second.error_output.begin(), second.error_output.end(), '\n'), 1) << second.error_output;
    EXPECT_NE(second.error_output.find("Quillmoor is running already"), std::string::npos) << second.error_output;
    EXPECT_NE(second.error_output.find("without a session bus"), std::string::npos) << second.error_output;
    EXPECT_EQ(shell_files(), files);

    test::XDesktop desktop(bench().display);
    test::XWindowId window = desktop.wait_for_window(first.pid, 25s);
    EXPECT_EQ(desktop.state(window), NormalState) << "the first start lost its window";
    EXPECT_FALSE(has_ended(first.pid));
    kill(first.pid, SIGTERM);
    expect_clean_end(finish(first));
    expect_kept_by_a_later_start();
}

// One running shell per data folder: a start with another HOME and data folder on the
// same bus runs beside the first, on a store of its own, and a later start on either
// folder brings forward the shell that runs on it, not the other one.
TEST_F(OneShell, EachDataFolderRunsItsOwnShell)
{
    auto elsewhere = session;
    elsewhere["HOME"] = (root / "home-2").string();
    elsewhere["XDG_DATA_HOME"] = (root / "data-2").string();
    fs::create_directories(root / "home-2");
    // Not a first run there either: the same page comes up.
    fs::create_directories(root / "data-2" / BUNDLE);
    std::ofstream(root / "data-2" / BUNDLE / ".first-run-done") << "1";

    auto first = launch({ .step = "write", .window_options = {}, .quit = "none" }, session);
    ASSERT_EQ(answer_of(first), R"("written")");
    auto second = launch({ .step = "write", .window_options = {}, .quit = "none" }, elsewhere);
    ASSERT_EQ(answer_of(second), R"("written")") << read_text(second.errors);
    EXPECT_TRUE(fs::exists(root / "data-2" / BUNDLE / "WebKit")) << "the second start has no store of its own";

    test::XDesktop desktop(bench().display);
    const std::pair<const Running*, const std::map<std::string, std::string>*> shells[]
        = { { &first, &session }, { &second, &elsewhere } };
    std::vector<test::XWindowId> windows;
    for (auto [shell, environment] : shells) {
        test::XWindowId window = desktop.wait_for_window(shell->pid, 25s);
        ASSERT_NE(window, 0u) << "a shell shows no window";
        ASSERT_TRUE(wait_until([&] { return desktop.state(window) == NormalState; }));
        desktop.minimize(window);
        ASSERT_TRUE(wait_until([&] { return desktop.state(window) == IconicState; }));
        windows.push_back(window);
    }
    for (size_t i = 0; i < windows.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "a later start on the first folder" : "a later start on the second folder");
        expect_ended_without_running(start({ .step = "read", .window_options = {} }, *shells[i].second), 0);
        EXPECT_TRUE(wait_until([&] { return desktop.state(windows[i]) == NormalState; }));
        if (i == 0) {
            EXPECT_EQ(desktop.state(windows[1]), IconicState) << "the other folder's shell came forward";
        }
    }

    for (auto [shell, environment] : shells) {
        kill(shell->pid, SIGTERM);
        expect_clean_end(finish(*shell));
    }
    expect_kept_by_a_later_start();
    auto later = start({ .step = "read", .window_options = {} }, elsewhere);
    expect_clean_end(later);
    EXPECT_EQ(later.result, R"("yes")");
}

} // namespace

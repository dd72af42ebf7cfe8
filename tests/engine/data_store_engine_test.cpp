// What the shipped shell keeps of a site across real restarts. Each start is a
// process of its own (data_store_shell) against the local sites; between two starts
// the shell and every engine process it started are gone. A start quits as a user
// quits: Ctrl+Q or SIGTERM.
//
// The page on the base host gets a cookie with Max-Age and a session cookie from
// its server, stores an item in localStorage and sets one more cookie with Max-Age
// from script just before the quit. The next start shows what came back: the
// Cookie header the server receives, and the item (JSON, null if none).

#include "engine/engine_support.h"
#include "support/namespaces.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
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
    std::string quit = "sigterm";
    std::optional<fs::path> read_only = {};    // a folder shown read-only to this start alone
};

struct Outcome {
    int status = -1;          // exit status, or -1 when it did not end by itself
    std::string result;       // what the step answered
    std::string error_output;
    bool engine_ended = false;  // every process of the start is gone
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
        for (auto [name, folder] : { std::pair { "HOME", "home" }, { "XDG_DATA_HOME", "data" },
                                     { "XDG_CACHE_HOME", "cache" }, { "XDG_CONFIG_HOME", "config" } })
            environment.try_emplace(name, (root / folder).string());
        // The update service checks a feed that nobody serves.
        environment.try_emplace("ORQ_UPDATE_FEED",
                                "https://127.0.0.1:" + std::to_string(test::closed_local_port()) + "/latest.json");
        fs::path result = root / ("result-" + std::to_string(++m_starts));
        fs::path errors = root / ("stderr-" + std::to_string(m_starts));
        std::vector<std::string> arguments { DATA_STORE_SHELL, "--proxy", sites.proxy().url(), "--page", how.page,
                                             "--step", how.step, "--result", result.string(), "--quit", how.quit };
        for (auto& trust : trusted)
            arguments.insert(arguments.end(), { "--trust", trust });
        arguments.insert(arguments.end(), how.window_options.begin(), how.window_options.end());
        if (how.read_only)
            arguments.insert(arguments.end(), { "--read-only", how.read_only->string() });

        pid_t pid = spawn(arguments, environment, errors);
        Outcome outcome;
        std::set<pid_t> seen { pid };
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + 90s;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            seen.merge(process_tree(pid));
            std::this_thread::sleep_for(50ms);
        }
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
        outcome.result = read_text(result);
        outcome.error_output = read_text(errors) + outcome.error_output;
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

    // Only the shell's own small files appeared (the window state, and the fetch
    // component's cookie jar among the caches); no web data at all.
    auto after_data = files_below(root / "data");
    std::set<std::string> added(after_data.begin(), after_data.end());
    for (auto& file : before_data)
        added.erase(file);
    EXPECT_EQ(added, (std::set<std::string> { std::string(BUNDLE) + "/.window-state.json" }));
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

} // namespace

// The page-facing HTTP fetch component through the command bridge of the simulated
// platform, against a local HTTPS server. Every connection is routed to that
// server, so the URLs can name the hosts the scopes talk about ("localhost" with
// no port) while nothing leaves 127.0.0.1.

#include "platform/components/cookie_jar.h"
#include "platform/components/http_component.h"
#include "platform/invoke.h"
#include "platform/sim_fixture.h"
#include "support/https_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The origin of every page call unless one is given; the grants below cover it.
constexpr std::string_view LOCAL = "qmshell://localhost";
// An origin outside the grants: its calls are refused by the access check before the component
// sees them.
constexpr std::string_view REMOTE = "https://app.example.com";
// Names the jar's folder under the cache home, as jar_file shows.
constexpr const char* IDENTIFIER = "com.example.quillmoor-test";

// Every fetch command is granted below, so a refusal in these tests comes from the component and
// not from the access check, except for the REMOTE call.
constexpr const char* COMMANDS[] = {"plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body",
                                    "plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body"};

context::ShellContext http_context()
{
    auto context = testing::make_context();
    for (const char* command : COMMANDS)
        context.tables.allowed[command].push_back(testing::local_grant("main", 1));
    context.tables.scopes[1] = context::CommandScope{{json{{"url", "https://localhost/*"}}},
                                                     {json{{"url", "https://localhost/private/*"}}}};
    // The cache is rebuilt after scopes were changed, so that checks see the entry set here.
    context.tables.build_scope_state_cache();
    return context;
}

// Wraps the settings in {clientConfig: {...}}; extra is merged in last and may replace a key or
// add one, such as headers or maxRedirections.
json client_config(std::string url, std::string method = "GET", json data = nullptr, json extra = json::object())
{
    json config = {{"method", method}, {"url", url}, {"headers", json::array()}, {"data", data}};
    config.update(extra);
    return {{"clientConfig", config}};
}

// Turns a JSON array of byte values back into text, so [104, 105] gives "hi".
std::string text_of(const json& bytes)
{
    std::string text;
    for (const auto& byte : bytes)
        text += static_cast<char>(byte.get<int>());
    return text;
}

class HttpFetch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder name holds the process id and the test name, so parallel runs and successive
        // tests do not share a jar.
        m_root = fs::temp_directory_path() / ("qm-http-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        ::setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
        // The proxy variables are cleared so that libcurl reaches the local server directly
        // instead of going through a proxy set in the environment.
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(proxy);
        // The server's certificate is written as the CA file that make_component hands the
        // component, so its HTTPS connections trust the local server.
        std::ofstream(m_root / "ca.pem") << m_server.certificate_pem();
    }
    void TearDown() override { fs::remove_all(m_root); }

    // The jar path the component uses under the XDG_CACHE_HOME that SetUp sets.
    fs::path jar_file() const { return m_root / "cache" / IDENTIFIER / ".cookies"; }

    std::shared_ptr<HttpComponent> make_component() const
    {
        return std::make_shared<HttpComponent>(
            HttpSettings{m_root / "ca.pem", {"::127.0.0.1:" + std::to_string(m_server.port())}});
    }

    // One run of an application with the component and a window "main"; the
    // scenario plays the page.
    void run(std::function<void()> scenario)
    {
        testing::SimApp app;
        app.builder.register_component(make_component());
        // A setup step that fails to build the "main" window turns into an error, which fails the
        // ASSERT on the build below.
        app.builder.setup([](AppHandle& handle) -> Result<void> {
            return WindowBuilder(handle, "main", AssetPath{"index.html"}).build().ok()
                       ? success()
                       : Result<void>(Error("no window"));
        });
        auto built = app.build(http_context());
        // On a failed build the ASSERT returns from run, so the scenario is never played.
        ASSERT_TRUE(built.ok()) << built.error_message();
        // m_sim and m_key are what call uses to send requests as the page in "main".
        m_sim = app.sim;
        m_key = built->handle().invoke_key();
        app.sim->set_scenario([scenario](sim::SimBackend&) { scenario(); });
        // Running the application is what plays the scenario set above; the event callback ignores
        // every event.
        built->run([](AppHandle&, const RunEvent&) {});
    }

    // A call from the page in "main", waited for: some answers come from a worker.
    IpcResponse call(std::string_view command, const json& arguments, std::string_view origin = LOCAL)
    {
        // The promise is shared with the callback, which may be called from a worker after this
        // frame has started waiting.
        auto answer = std::make_shared<std::promise<IpcResponse>>();
        auto future = answer->get_future();
        m_sim->host()->ipc_request(IpcRequest{"main", "main", std::string(command), std::string(origin), m_key,
                                              arguments.dump()},
                                   [answer](IpcResponse response) { answer->set_value(std::move(response)); });
        // After 30 seconds without an answer a default IpcResponse comes back; the refusal test
        // checks its answered flag.
        if (future.wait_for(30s) != std::future_status::ready)
            return IpcResponse{};
        return future.get();
    }

    // fetch, then fetch_send: the send's answer.
    IpcResponse send(const json& arguments)
    {
        // The fetch's answer body is the resource id as JSON text; it is parsed so the send
        // receives a number.
        auto rid = call("plugin:http|fetch", arguments);
        if (!rid.ok)
            return rid;
        return call("plugin:http|fetch_send", {{"rid", json::parse(rid.body)}});
    }

    bool server_saw(std::string_view path) const
    {
        // A prefix match on request targets, so "/private" also matches "/private/secret".
        for (const auto& request : m_server.requests())
            if (request.target.starts_with(path))
                return true;
        return false;
    }

    test::HttpsServer m_server;
    fs::path m_root;
    sim::SimBackend* m_sim = nullptr;
    std::string m_key;
};

TEST_F(HttpFetch, FetchSendAndReadBodyEndToEnd)
{
    m_server.route("/data", {.status = 200, .headers = {{"Content-Type", "text/plain"}, {"X-Reply", "yes"}},
                             .body = "hello"});
    run([this] {
        // The body [104, 105] is two bytes, which is why Content-Length is checked as "2" below.
        auto rid = call("plugin:http|fetch",
                        client_config("https://localhost/data?x=1#frag", "POST", json::array({104, 105}),
                                      {{"headers", json::array({json::array({"X-Test", "1"})})}}));
        ASSERT_TRUE(rid.ok) << rid.body;
        // Nothing reaches the server until fetch_send.
        EXPECT_TRUE(m_server.requests().empty()) << "fetch alone sends nothing";

        auto head = call("plugin:http|fetch_send", {{"rid", json::parse(rid.body)}});
        ASSERT_TRUE(head.ok) << head.body;
        json response = json::parse(head.body);
        EXPECT_EQ(response["status"], 200);
        EXPECT_EQ(response["statusText"], "OK");
        // The fragment is not part of the reported URL, and it is not sent either, as the target
        // check below shows.
        EXPECT_EQ(response["url"], "https://localhost/data?x=1");
        const json& headers = response["headers"];
        EXPECT_NE(std::find(headers.begin(), headers.end(), json::array({"X-Reply", "yes"})), headers.end()) << headers;

        // The response's own rid, not the one fetch gave, is what fetch_read_body takes.
        auto body = call("plugin:http|fetch_read_body", {{"rid", response["rid"]}});
        ASSERT_TRUE(body.ok) << body.body;
        EXPECT_EQ(text_of(json::parse(body.body)), "hello");
        // A second read of the same body is refused.
        auto again = call("plugin:http|fetch_read_body", {{"rid", response["rid"]}});
        EXPECT_FALSE(again.ok) << "a body is read once";

        auto requests = m_server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/data?x=1");
        EXPECT_EQ(requests[0].header("X-Test"), "1");
        EXPECT_EQ(requests[0].header("Content-Length"), "2");
        EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt) << "no form type is made up for the bytes";
    });
}

// A header goes as the page gave it, without the spaces around its value (as the page's
// own Headers take them off): a value of only spaces arrives empty, where libcurl would
// drop the header and, for Accept, its own default with it.
TEST_F(HttpFetch, HeaderValuesAreSentAsGiven)
{
    m_server.route("/data", {.status = 200, .body = "ok"});
    run([this] {
        json headers = json::array();
        // Covers a value of spaces only, a single space for Accept, an empty value, and inner
        // spaces and a tab that must survive while the outer ones go.
        for (auto [name, value] : {std::pair{"X-Blank", "   "}, {"Accept", " "}, {"X-Empty", ""}, {"X-Words", " a  b\t"}})
            headers.push_back(json::array({name, value}));
        auto rid = call("plugin:http|fetch",
                        client_config("https://localhost/data", "GET", nullptr, {{"headers", headers}}));
        ASSERT_TRUE(rid.ok) << rid.body;
        auto head = call("plugin:http|fetch_send", {{"rid", json::parse(rid.body)}});
        ASSERT_TRUE(head.ok) << head.body;

        auto requests = m_server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("X-Blank"), "");
        EXPECT_EQ(requests[0].header("X-Empty"), "");
        EXPECT_EQ(requests[0].header("X-Words"), "a  b");
        std::vector<std::string> accepts;
        for (const auto& [name, value] : requests[0].headers)
            if (name == "Accept")
                accepts.push_back(value);
        // Exactly one Accept header arrives, and it is empty.
        EXPECT_EQ(accepts, std::vector<std::string>{""}) << "the page's empty Accept alone, not libcurl's";
    });
}

TEST_F(HttpFetch, RequestsOutsideTheScopeOrMalformedAreRefusedBeforeAnythingIsSent)
{
    struct Case {
        json arguments;
        std::string message;
    };
    const std::string scope_text = "url not allowed on the configured scope: ";
    const Case cases[] = {
        {client_config("https://example.org/data"), scope_text + "https://example.org/data"},
        {client_config("https://localhost/private/x"), scope_text + "https://localhost/private/x"},  // deny wins
        {client_config("http://localhost/data"), scope_text + "http://localhost/data"},
        {client_config("https://localhost:8443/data"), scope_text + "https://localhost:8443/data"},
        {client_config("https://LOCALHOST/private/../private/y"), scope_text + "https://localhost/private/y"},
        {client_config("file:///etc/passwd"), "url scheme is not http or https: file:///etc/passwd"},
        {client_config("not a url"), "fetch: invalid url \"not a url\": relative URL without a base"},
        {json::object(), "fetch: expected {clientConfig: {method, url, headers, data}}"},
        {client_config("https://localhost/data", "POST", json::array({1, 256})),
         "fetch: \"data\" must be an array of bytes or null"},
        {client_config("https://localhost/data", "GET", json::array({1})), "fetch: a GET request cannot have a body"},
        {client_config("https://localhost/data", "GET", nullptr,
                       {{"headers", json::array({json::array({"X-A", "1\r\nX-Injected: 1"})})}}),
         "fetch: invalid value of header X-A"},
        {client_config("https://localhost/data", "TRACE"), "fetch: method TRACE is not allowed"},
    };
    run([&] {
        for (const Case& c : cases) {
            auto response = call("plugin:http|fetch", c.arguments);
            EXPECT_TRUE(response.answered);
            EXPECT_FALSE(response.ok) << c.arguments;
            EXPECT_EQ(response.body, c.message) << c.arguments;
        }
        // The same valid request from REMOTE is stopped by the access check, not by the component.
        auto remote = call("plugin:http|fetch", client_config("https://localhost/data"), REMOTE);
        EXPECT_EQ(remote.body, "Command plugin:http|fetch not allowed by ACL");
        // An id that fetch never returned is refused.
        auto unknown = call("plugin:http|fetch_send", {{"rid", 999}});
        EXPECT_FALSE(unknown.ok);
    });
    // Checked after the run: every refused request was stopped before any connection was made.
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(HttpFetch, RedirectsAreFollowedOnlyWithinTheScope)
{
    m_server.route("/moved", {.status = 302, .headers = {{"Location", "/data"}}});
    m_server.route("/data", {.status = 200, .body = "landed"});
    m_server.route("/to-private", {.status = 307, .headers = {{"Location", "https://localhost/private/secret"}}});
    m_server.route("/to-elsewhere", {.status = 301, .headers = {{"Location", "https://elsewhere.example/x"}}});
    m_server.route("/to-http", {.status = 302, .headers = {{"Location", "http://localhost/data"}}});
    m_server.route("/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
    run([this] {
        // The POST to /moved gets a 302 and goes on to /data, so the server sees two requests.
        auto followed = send(client_config("https://localhost/moved", "POST", json::array({1})));
        ASSERT_TRUE(followed.ok) << followed.body;
        EXPECT_EQ(json::parse(followed.body)["url"], "https://localhost/data");
        EXPECT_EQ(json::parse(followed.body)["status"], 200);
        auto requests = m_server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].method, "GET") << "a 302 after a POST continues as GET";

        const std::string scope_text = "url not allowed on the configured scope: ";
        // The scope is checked on every hop, so a redirect to a denied path, another host or plain
        // http is refused by URL, just as a first request would be.
        EXPECT_EQ(send(client_config("https://localhost/to-private")).body,
                  scope_text + "https://localhost/private/secret");
        EXPECT_EQ(send(client_config("https://localhost/to-elsewhere")).body,
                  scope_text + "https://elsewhere.example/x");
        EXPECT_EQ(send(client_config("https://localhost/to-http")).body,
                  scope_text + "http://localhost/data");
        // None of the refused hops reached the server.
        EXPECT_FALSE(server_saw("/private"));

        m_server.clear_requests();
        // With a limit of 3, the first request plus three followed redirects make the four
        // requests counted below, and the next redirect is refused.
        auto looping = send(client_config("https://localhost/loop", "GET", nullptr, {{"maxRedirections", 3}}));
        EXPECT_EQ(looping.body, "too many redirects (more than 3)");
        EXPECT_EQ(m_server.requests().size(), 4u);

        // With no redirect allowed, the 307 comes back as the response itself and its Location is
        // neither followed nor checked against the scope.
        auto unfollowed = send(client_config("https://localhost/to-private", "GET", nullptr, {{"maxRedirections", 0}}));
        ASSERT_TRUE(unfollowed.ok) << unfollowed.body;
        EXPECT_EQ(json::parse(unfollowed.body)["status"], 307);
    });
}

TEST_F(HttpFetch, CookiesAreKeptAcrossRequestsAndRunsInTheJar)
{
    m_server.route("/login", {.status = 302,
                              .headers = {{"Set-Cookie", "session=abc123; Path=/; Max-Age=3600"}, {"Location", "/data"}}});
    m_server.route("/data", {.status = 200, .body = "ok"});
    run([this] {
        // The jar file exists before any request is made.
        EXPECT_TRUE(fs::exists(jar_file())) << "the jar is made when the application is built";
        ASSERT_TRUE(send(client_config("https://localhost/login")).ok);
        auto requests = m_server.requests();
        ASSERT_EQ(requests.size(), 2u);
        // The cookie set on the 302 is sent on the hop that follows it in the same send.
        EXPECT_EQ(requests[1].header("Cookie"), "session=abc123") << "the redirect's hop carries the new cookie";
    });
    std::stringstream jar;
    jar << std::ifstream(jar_file()).rdbuf();
    EXPECT_NE(jar.str().find("abc123"), std::string::npos) << jar.str();
    // The jar holds session tokens, so the group must have no rights on it.
    EXPECT_EQ(fs::status(jar_file()).permissions() & fs::perms::group_all, fs::perms::none);

    m_server.clear_requests();
    // A new application run starts from the jar written by the previous one.
    run([this] { ASSERT_TRUE(send(client_config("https://localhost/data")).ok); });
    ASSERT_EQ(m_server.requests().size(), 1u);
    EXPECT_EQ(m_server.requests()[0].header("Cookie"), "session=abc123") << "the next run loads the jar";
}

TEST_F(HttpFetch, CancelEndsARunningSend)
{
    m_server.route("/slow", {.status = 200, .body = "late", .delay = 2s});
    run([this] {
        auto rid = call("plugin:http|fetch", client_config("https://localhost/slow"));
        ASSERT_TRUE(rid.ok);
        auto answer = std::make_shared<std::promise<IpcResponse>>();
        auto future = answer->get_future();
        // The send is issued without waiting, since call would block until its answer, and the
        // cancel must come while the send is still running.
        m_sim->host()->ipc_request(IpcRequest{"main", "main", "plugin:http|fetch_send", std::string(LOCAL), m_key,
                                              json{{"rid", json::parse(rid.body)}}.dump()},
                                   [answer](IpcResponse response) { answer->set_value(std::move(response)); });
        // Polled until the request reaches the server, so the cancel hits a send in progress
        // rather than one not yet started.
        while (!server_saw("/slow"))
            std::this_thread::sleep_for(10ms);
        auto cancelled = call("plugin:http|fetch_cancel", {{"rid", json::parse(rid.body)}});
        // The cancel itself answers null; the send's own answer carries the cancellation.
        EXPECT_EQ(cancelled.body, "null");
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(future.get().body, "request cancelled");
    });
}

// The rest of a line of standard error that says the cookies are kept in memory.
constexpr std::string_view IN_MEMORY = "; the fetch component's cookies are kept in memory only until the shell quits\n";

TEST_F(HttpFetch, AFolderThatCannotBeMadeKeepsTheCookiesInMemory)
{
    // A regular file as cache home makes creating the jar's folder fail with "Not a directory".
    std::ofstream(m_root / "not-a-folder") << "x";
    ::setenv("XDG_CACHE_HOME", (m_root / "not-a-folder").c_str(), 1);
    m_server.route("/login", {.status = 200, .headers = {{"Set-Cookie", "session=abc123; Path=/; Max-Age=3600"}}});
    m_server.route("/data", {.status = 200, .body = "ok"});

    ::testing::internal::CaptureStderr();
    run([this] {
        ASSERT_TRUE(send(client_config("https://localhost/login")).ok);
        ASSERT_TRUE(send(client_config("https://localhost/data")).ok);
    });
    std::string said = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(m_server.requests().size(), 2u);
    // The cookie set by the first request still reaches the second, held in memory.
    EXPECT_EQ(m_server.requests()[1].header("Cookie"), "session=abc123") << "the jar in memory keeps the cookie";
    // Exactly one line of standard error is written, naming the folder that could not be made.
    EXPECT_EQ(said, "http cookie jar: cannot create \"" + (m_root / "not-a-folder" / IDENTIFIER).string() +
                        "\": Not a directory" + std::string(IN_MEMORY));
    std::stringstream blocker;
    blocker << std::ifstream(m_root / "not-a-folder").rdbuf();
    // The file that blocked the folder is left as it was.
    EXPECT_EQ(blocker.str(), "x");
}

std::string jar_line(std::string_view name, std::string_view value)
{
    // A line of the tab-separated cookie file format for localhost, path "/", secure, with a fixed
    // non-zero expiry, so the cookie is persistent; an expiry of 0, as in the session test, makes
    // a session cookie.
    return "localhost\tFALSE\t/\tTRUE\t4102444800\t" + std::string(name) + "\t" + std::string(value);
}

// A Cookie header's pairs in name order: libcurl picks the order it sends them in.
std::string sorted_cookies(std::string header)
{
    std::vector<std::string> pairs;
    for (size_t start = 0; start < header.size();) {
        // Splits on "; ". For example, "b=2; a=1" becomes the pairs "b=2" and "a=1" and comes back
        // as "a=1; b=2"; an empty header gives an empty string.
        size_t end = std::min(header.find("; ", start), header.size());
        pairs.push_back(header.substr(start, end - start));
        // Steps past the two-character separator to the next pair.
        start = end + 2;
    }
    std::sort(pairs.begin(), pairs.end());
    std::string sorted;
    for (const auto& pair : pairs)
        sorted += (sorted.empty() ? "" : "; ") + pair;
    return sorted;
}

std::string file_text(const fs::path& file)
{
    std::stringstream text;
    // Read in binary mode, so CR bytes and NUL bytes are compared as written.
    text << std::ifstream(file, std::ios::binary).rdbuf();
    return text.str();
}

// A jar is loaded as far as it can be read, and written back at exit only when it
// was read in full: no jar that could not be read is replaced by what was read of it.
TEST_F(HttpFetch, AJarIsWrittenBackOnlyWhenItWasReadInFull)
{
    enum class Kept { Rewritten, Untouched };
    struct Case {
        const char* name;
        std::function<void(const fs::path& jar)> make;
        std::string cookies_sent;  // by the run's first request
        Kept kept;
        std::string said;          // what standard error says after the jar's path
    };
    auto write = [](std::string text) {
        // Returns a maker that writes the given bytes as the jar, unchanged.
        return [text](const fs::path& jar) { std::ofstream(jar, std::ios::binary) << text; };
    };
    const std::string a = jar_line("a", "1"), b = jar_line("b", "2");
    const Case cases[] = {
        {"libcurl's own format, with CRLF line ends, an empty value and no end to the last line",
         write("# Netscape HTTP Cookie File\r\n\r\n" + a + "\r\n#HttpOnly_" + b + "\n" +
               "localhost\tFALSE\t/\tTRUE\t4102444800\tc\t\n" + jar_line("d", "4")),
         "a=1; b=2; c=; d=4", Kept::Rewritten, ""},
        {"a line that is no cookie", write(a + "\nnot a cookie\n" + b + "\n"), "a=1; b=2", Kept::Untouched,
         "\" is malformed at line 2"},
        {"a NUL byte", write(a + "\n" + std::string("\0\0\0\n", 4) + b + "\n"), "a=1; b=2", Kept::Untouched,
         "\" is malformed at line 2"},
        {"larger than a jar", write(a + "\n" + std::string(MAX_COOKIE_JAR_SIZE, '#') + "\n"), "", Kept::Untouched,
         "\": larger than 16 MiB"},
        {"a folder in the jar's place", [](const fs::path& jar) { fs::create_directories(jar / "inside"); }, "",
         Kept::Untouched, "\": Is a directory"},
        {"a named pipe in the jar's place", [](const fs::path& jar) { ASSERT_EQ(::mkfifo(jar.c_str(), 0600), 0); },
         "", Kept::Untouched, "\": not a regular file"},
    };
    // Each run sets a fresh persistent cookie, so a rewritten jar must gain it.
    m_server.route("/data", {.status = 200, .headers = {{"Set-Cookie", "fresh=1; Path=/; Max-Age=3600"}}});
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Each case starts from an empty cache folder holding only what its maker puts in the
        // jar's place.
        fs::remove_all(m_root / "cache");
        fs::create_directories(jar_file().parent_path());
        each.make(jar_file());
        // A snapshot taken only for a regular file, to prove below that a refused jar is never
        // overwritten.
        std::string before = fs::is_regular_file(jar_file()) ? file_text(jar_file()) : "";
        m_server.clear_requests();

        ::testing::internal::CaptureStderr();
        run([this] {
            ASSERT_TRUE(send(client_config("https://localhost/data")).ok);
            ASSERT_TRUE(send(client_config("https://localhost/data")).ok);
        });
        std::string said = ::testing::internal::GetCapturedStderr();

        auto requests = m_server.requests();
        ASSERT_EQ(requests.size(), 2u);
        // The first request shows what was loaded from the jar; it is sorted because libcurl
        // chooses the order.
        EXPECT_EQ(sorted_cookies(requests[0].header("Cookie").value_or("")), each.cookies_sent);
        EXPECT_NE(requests[1].header("Cookie").value_or("").find("fresh=1"), std::string::npos)
            << "the run's own cookies are kept either way";
        if (each.kept == Kept::Rewritten) {
            EXPECT_EQ(said, "");
            std::string after = file_text(jar_file());
            for (const char* cookie : {"\ta\t1", "\tb\t2", "\tc\t", "\td\t4", "\tfresh\t1"})
                EXPECT_NE(after.find(cookie), std::string::npos) << cookie << " in\n" << after;
        } else {
            EXPECT_EQ(said.find("http cookie jar: "), 0u) << said;
            EXPECT_NE(said.find("\"" + jar_file().string() + each.said + std::string(IN_MEMORY)), std::string::npos)
                << said;
            // Exactly one line of standard error per refused jar.
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            if (fs::is_regular_file(jar_file()))
                EXPECT_TRUE(file_text(jar_file()) == before) << "the jar was written over";
            else
                EXPECT_FALSE(fs::is_regular_file(jar_file())) << "a file took the place of what was there";
        }
    }
}

// Session cookies end with the process, as in the web view's store: sent for the rest
// of the run, gone after a restart, also when a jar of an earlier build kept them.
TEST_F(HttpFetch, SessionCookiesEndWithTheProcess)
{
    fs::create_directories(jar_file().parent_path());
    // The jar mixes a persistent line, a line with expiry 0, and two Set-Cookie header lines, the
    // one with max-age persistent and the one without a session cookie.
    std::ofstream(jar_file()) << jar_line("kept", "1") << "\n"
                              << "localhost\tFALSE\t/\tTRUE\t0\told_session\t1\n"
                              << "Set-Cookie: header_session=1; Domain=localhost; Path=/\n"
                              << "Set-Cookie: header_kept=1; domain=localhost; path=/; max-age=3600\n";
    m_server.route("/login", {.status = 200,
                              .headers = {{"Set-Cookie", "sess=abc; Path=/"},
                                          {"Set-Cookie", "remember=1; Path=/; Max-Age=3600"}}});
    m_server.route("/data", {.status = 200, .body = "ok"});

    run([this] {
        ASSERT_TRUE(send(client_config("https://localhost/login")).ok);
        ASSERT_TRUE(send(client_config("https://localhost/data")).ok);
    });
    ASSERT_EQ(m_server.requests().size(), 2u);
    // The run's own session cookie sess is sent, while the jar's two session cookies were not
    // loaded.
    EXPECT_EQ(sorted_cookies(m_server.requests()[1].header("Cookie").value_or("")),
              "header_kept=1; kept=1; remember=1; sess=abc")
        << "the run's session cookie is sent; the earlier build's are not loaded";
    std::string jar = file_text(jar_file());
    // No session cookie, whether from this run or from the file, is written back.
    for (const char* session : {"\tsess\t", "\told_session\t", "header_session"})
        EXPECT_EQ(jar.find(session), std::string::npos) << session << " in\n" << jar;

    m_server.clear_requests();
    // In a new run the session cookie sess is gone and only the persistent ones remain.
    run([this] { ASSERT_TRUE(send(client_config("https://localhost/data")).ok); });
    ASSERT_EQ(m_server.requests().size(), 1u);
    EXPECT_EQ(sorted_cookies(m_server.requests()[0].header("Cookie").value_or("")),
              "header_kept=1; kept=1; remember=1");
}

// A shell killed while it wrote the jar left the new file beside it, cookies and all.
// The next start removes such files, and only those: the jar's own new files, by the
// exact name the write gives them, and not one that a write running at that moment
// (in another process) holds.
TEST_F(HttpFetch, NewFilesThatAKilledJarWriteLeftAreRemovedAtStart)
{
    const fs::path folder = jar_file().parent_path();
    fs::create_directories(folder);
    std::ofstream(jar_file()) << jar_line("kept", "1") << "\n";
    struct Case {
        const char* name;
        bool removed;
    };
    // Only ".cookies.new-" followed by exactly six letters or digits is removed; each near miss
    // below must stay byte for byte.
    const Case files[] = {
        {".cookies.new-Ab3xZ9", true},
        {".cookies.new-000000", true},
        {".cookies.new-zzzzzz", true},
        {".cookies.new-Ab3xZ", false},       // a letter short
        {".cookies.new-Ab3xZ90", false},     // a letter too many
        {".cookies.new-Ab3_Z9", false},      // not a letter or digit
        {".cookies.new-Ab3xZ9.bak", false},
        {".cookies.new-", false},
        {".cookies.NEW-Ab3xZ9", false},
        {".cookies.old-Ab3xZ9", false},
        {".cookies2.new-Ab3xZ9", false},     // another jar's
        {"x.cookies.new-Ab3xZ9", false},
        {".cookies-new-Ab3xZ9", false},
    };
    const std::string left = jar_line("left", "1") + "\n";
    for (const Case& file : files)
        std::ofstream(folder / file.name) << left;
    // Of the right name, but no file a write made: a folder, a link to the jar, a pipe.
    fs::create_directories(folder / ".cookies.new-Folder");
    fs::create_symlink(jar_file(), folder / ".cookies.new-LinkTo");
    ASSERT_EQ(::mkfifo((folder / ".cookies.new-Pipe00").c_str(), 0600), 0);
    // The new file of a write that runs holds its lock until its rename.
    std::ofstream(folder / ".cookies.new-Held00") << left;
    // flock locks belong to an open file description, so this separate open holds a lock that the
    // component's own attempt conflicts with, even in the same process.
    int held = ::open((folder / ".cookies.new-Held00").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    m_server.route("/data", {.status = 200, .body = "ok"});
    run([this] { ASSERT_TRUE(send(client_config("https://localhost/data")).ok); });
    ::close(held);

    for (const Case& file : files) {
        if (file.removed)
            EXPECT_FALSE(fs::exists(folder / file.name)) << file.name << " is left";
        else
            EXPECT_EQ(file_text(folder / file.name), left) << file.name << " was removed or changed";
    }
    EXPECT_TRUE(fs::is_directory(folder / ".cookies.new-Folder"));
    EXPECT_TRUE(fs::is_symlink(folder / ".cookies.new-LinkTo"));
    EXPECT_TRUE(fs::is_fifo(folder / ".cookies.new-Pipe00"));
    EXPECT_EQ(file_text(folder / ".cookies.new-Held00"), left) << "a write that runs lost its new file";
    ASSERT_EQ(m_server.requests().size(), 1u);
    // Cleaning the leftover files does not disturb loading the jar itself.
    EXPECT_EQ(m_server.requests()[0].header("Cookie"), "kept=1") << "the jar itself is loaded as before";
}

// What a run of the application in a child process said on standard error, and how
// the child ended.
struct ChildRun {
    // The raw waitpid status; -1 until a child has ended.
    int status = -1;
    std::string said;
};

class HttpFetchInChild : public HttpFetch {
protected:
    // The user the child runs as: root's override of file permissions would hide what
    // a user meets, so root's child becomes nobody.
    static uid_t child_user() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }
    // Matches child_user: the same id as the group for root's child, the test's own group
    // otherwise.
    static gid_t child_group() { return ::geteuid() == 0 ? 65534 : ::getegid(); }

    // One run in a forked child, set up by `prepare` first: a file size limit or a
    // lost privilege stays in the child. The child's failed expectations end it with
    // status 1.
    ChildRun run_in_child(std::function<void()> prepare, std::function<void()> scenario)
    {
        // The child's standard error goes to this file, for the parent to read once the child
        // ends.
        fs::path said = m_root / "child-stderr";
        m_server.wait_for_connections();
        // Flushed before fork, so that output still buffered is not printed a second time by the
        // child.
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid == 0) {
            // Exit code 2 means standard error could not be redirected, and 3 that privileges
            // could not be dropped, so they are told apart from a failed expectation.
            int fd = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0)
                ::_exit(2);
            // Supplementary groups and the group are dropped before the user, since after
            // setresuid the process could no longer change its groups.
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                     ::setresuid(65534, 65534, 65534) != 0))
                ::_exit(3);
            prepare();
            run(std::move(scenario));
            std::fflush(stdout);
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        // The parent waits for the child before reading its standard error.
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return {status, file_text(said)};
    }

    // Lets the child's user into the test's folders and gives it the jar's folder.
    void hand_folders_to_child()
    {
        for (const fs::path& folder : {m_root, m_root / "cache"})
            fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // The child must read the CA file to trust the local server.
        fs::permissions(m_root / "ca.pem", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // The child owns the jar's folder and the jar, so only the case's own changes keep it from
        // writing them.
        for (const fs::path& owned : {jar_file().parent_path(), jar_file()})
            ASSERT_EQ(::chown(owned.c_str(), child_user(), child_group()), 0) << std::strerror(errno);
    }

    void TearDown() override
    {
        std::error_code ignored;
        // A case may leave the folder read-only, which would stop remove_all; the error is ignored
        // when the folder is already gone.
        fs::permissions(jar_file().parent_path(), fs::perms::owner_all, ignored);
        HttpFetch::TearDown();
    }
};

// A jar far larger than the file size limit below, all persistent cookies of another
// site, so that the requests do not send them.
std::string large_jar()
{
    const std::string site = "other.example\tFALSE\t/\tTRUE\t4102444800\t";
    std::string jar = "# Netscape HTTP Cookie File\n\n#HttpOnly_" + site + "hidden\t1\n";
    for (int i = 0; i < 500; ++i)
        jar += site + "c" + std::to_string(i) + "\t" + std::string(64, char('a' + i % 26)) + "\n";
    return jar;
}

// The jar is replaced only by a new file written in full: when it cannot be, the old
// jar stays byte for byte, nothing is left beside it, and one line says why. A jar
// that is written holds every persistent cookie.
TEST_F(HttpFetchInChild, AJarThatCannotBeReplacedStaysByteForByte)
{
    const fs::path jar = jar_file();
    auto make_folder_read_only = [jar] {
        // Owner read and execute only: the jar can still be read, but no new file can be made in
        // its folder.
        fs::permissions(jar.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    };
    auto limit_file_size = [] {
        // A file size limit stands in for a full disk; ignored, SIGXFSZ turns into EFBIG.
        ::signal(SIGXFSZ, SIG_IGN);
        // A soft limit of 10,000 bytes with no hard limit applies only to this child.
        rlimit limit{10000, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    const std::string kept = "; the jar is left as it was, without this run's cookies\n";
    struct Case {
        const char* name;
        std::function<void()> before_start;  // in the child
        std::function<void()> during_run;    // in the child, after the requests
        std::string said;                    // empty: the jar is written
    };
    const Case cases[] = {
        {"written", [] {}, [] {}, ""},
        {"a folder that is not writable, with a jar that is", make_folder_read_only, [] {},
         "http cookie jar: cannot replace \"" + jar.string() + "\": its folder is not writable: Permission denied" +
             std::string(IN_MEMORY)},
        {"a folder made read-only during the run", [] {}, make_folder_read_only,
         "http cookie jar: cannot write \"" + jar.string() + "\": cannot make a new file beside it: Permission denied" +
             kept},
        {"a full disk at exit", limit_file_size, [] {},
         "http cookie jar: cannot write \"" + jar.string() + "\": cannot write a new file beside it: File too large" +
             kept},
    };
    m_server.route("/data", {.status = 200, .headers = {{"Set-Cookie", "fresh=1; Path=/; Max-Age=3600"}}});
    const std::string before = large_jar();
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        fs::remove_all(m_root / "cache");
        fs::create_directories(jar.parent_path());
        // Written as the test's user before the folder and the jar are handed to the child.
        std::ofstream(jar, std::ios::binary) << before;
        ASSERT_NO_FATAL_FAILURE(hand_folders_to_child());
        m_server.clear_requests();

        ChildRun child = run_in_child(each.before_start, [&] {
            ASSERT_TRUE(send(client_config("https://localhost/data")).ok);
            ASSERT_TRUE(send(client_config("https://localhost/data")).ok);
            // Run after both requests, so only the write at exit meets the read-only folder.
            each.during_run();
        });
        // Restored so that the next case's remove_all and the checks here can read and delete the
        // folder.
        fs::permissions(jar.parent_path(), fs::perms::owner_all);

        // A zero exit also means that the child's own expectations held.
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << "status " << child.status;
        EXPECT_EQ(child.said, each.said);
        ASSERT_EQ(m_server.requests().size(), 2u);
        // The second request carries only fresh=1, since every cookie of the large jar belongs to
        // another site.
        EXPECT_EQ(m_server.requests()[1].header("Cookie"), "fresh=1") << "the run's cookies are kept either way";
        std::vector<fs::path> in_folder(fs::directory_iterator(jar.parent_path()), fs::directory_iterator());
        // The folder holds the jar alone, so no half-written new file was left beside it.
        EXPECT_EQ(in_folder, std::vector<fs::path>{jar}) << "nothing is left beside the jar";
        std::string after = file_text(jar);
        if (!each.said.empty()) {
            EXPECT_TRUE(after == before) << "the jar was changed: " << after.size() << " bytes of " << before.size();
            continue;
        }
        std::istringstream lines(before);
        for (std::string line; std::getline(lines, line);) {
            // A line starting with "# " is the file header, while "#HttpOnly_" lines are cookies
            // and must survive the rewrite too.
            bool cookie = !line.empty() && !line.starts_with("# ");
            EXPECT_TRUE(!cookie || after.find(line + "\n") != std::string::npos) << line;
        }
        // The written jar also gains the run's own persistent cookie.
        EXPECT_NE(after.find("\tfresh\t1\n"), std::string::npos) << after;
    }
}

} // namespace
} // namespace qm::platform

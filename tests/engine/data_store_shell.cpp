// One start of the shipped shell for the data-store tests, in a process of its own
// so that the next start is a real restart: run_shell on the GTK backend and the
// shipped context, its web contexts pointed at the test's proxy, then the end of the
// process with the loop's status, as the shell's own entry does (end_process).
//
// Once the window "main" shows a page under --page, the step runs in it:
//   write  stores an item in localStorage (the page's server sets the cookies);
//   read   writes the item (JSON: a string, or null) to --result;
//   share  once the windows of --window show the page too, sets the cookie
//          "signedin=alice" in "main", "incognito=1" in the first incognito window,
//          opens a sign-in popup from "main" at about:blank, and writes each
//          window's document.cookie to --result, a line "label: cookies" each.
// Then the shell quits as a user makes it: Ctrl+Q (--quit ctrl-q) or SIGTERM; with
// --quit none it runs on until the test ends it. Each web context it makes is said on
// standard error ("data_store_shell: web context"). --linger-ms holds the process
// that long once the shell has quit, as an exit with more to do would.
//
// --window LABEL[:incognito] adds a window that the platform opens at start at
// --page, keeping its data in the application's store (or incognito). --read-only
// DIR shows DIR read-only to this start alone (a private mount namespace: root);
// when that cannot be had the program says why and ends with NO_READ_ONLY_STATUS.
//
// data_store_shell --proxy URL --trust HOST=PEM... --page PREFIX --step write|read|share
//                  --result FILE [--quit ctrl-q|sigterm|none] [--linger-ms N] [--incognito]
//                  [--data-directory DIR] [--window LABEL[:incognito]]... [--read-only DIR]

#include "context/context_thread.h"
#include "context/generated_context.h"
#include "engine/engine_support.h"
#include "lib/run.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/testing.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

using namespace qm;
using namespace qm::test::engine;

namespace {

constexpr int NO_READ_ONLY_STATUS = 77;
constexpr std::string_view INCOGNITO_SUFFIX = ":incognito";

struct ExtraWindow {
    std::string label;
    bool incognito = false;
};

struct Options {
    std::string proxy;
    std::map<std::string, std::string> trusted;  // host -> certificate PEM
    std::string page;
    std::string step;
    std::string result;
    std::string quit = "sigterm";
    bool incognito = false;
    std::optional<std::string> data_directory;
    std::vector<ExtraWindow> windows;
    std::optional<std::string> read_only;
    int linger_ms = 0;
};

[[noreturn]] void usage(const std::string& problem)
{
    std::fprintf(stderr, "data_store_shell: %s\n", problem.c_str());
    std::exit(2);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        usage("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--incognito") {
            options.incognito = true;
            continue;
        }
        if (i + 1 >= argc)
            usage(name + " needs a value");
        std::string value = argv[++i];
        if (name == "--proxy") {
            options.proxy = value;
        } else if (name == "--trust") {
            auto equals = value.find('=');
            if (equals == std::string::npos)
                usage("--trust takes HOST=PEM");
            options.trusted[value.substr(0, equals)] = read_file(value.substr(equals + 1));
        } else if (name == "--page") {
            options.page = value;
        } else if (name == "--step") {
            options.step = value;
        } else if (name == "--result") {
            options.result = value;
        } else if (name == "--quit") {
            options.quit = value;
        } else if (name == "--data-directory") {
            options.data_directory = value;
        } else if (name == "--window") {
            bool incognito = value.ends_with(INCOGNITO_SUFFIX);
            if (incognito)
                value.resize(value.size() - INCOGNITO_SUFFIX.size());
            options.windows.push_back({ value, incognito });
        } else if (name == "--read-only") {
            options.read_only = value;
        } else if (name == "--linger-ms") {
            options.linger_ms = std::stoi(value);
        } else {
            usage("unknown option " + name);
        }
    }
    if (options.proxy.empty() || options.page.empty() || options.result.empty()
        || (options.step != "write" && options.step != "read" && options.step != "share"))
        usage("--proxy, --page, --result and --step write|read|share are required");
    return options;
}

void attach_to_test_sites(WebKitWebContext* context, const Options& options)
{
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(options.proxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    for (auto& [host, pem] : options.trusted) {
        GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, nullptr);
        webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
        g_object_unref(certificate);
    }
}

constexpr const char* WRITE_STEP
    = "localStorage.setItem('kept', 'yes'); document.cookie = 'late=1; Max-Age=86400; Path=/; Secure'; return 'written';";
constexpr const char* READ_STEP = "return localStorage.getItem('kept');";

// Shows `folder` read-only to this process and its children alone: the folder
// bound over itself, read-only, in a mount namespace of their own. Answers why not
// when it cannot.
std::string make_read_only(const std::string& folder)
{
    auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
    if (unshare(CLONE_NEWNS) != 0)
        return failed("unshare(CLONE_NEWNS)");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making mounts private");
    if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return failed("mount --bind");
    if (mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return failed("mount -o remount,bind,ro");
    return "";
}

bool shows_page(const std::string& label, const Options& options)
{
    return wait_until([&] {
        WebKitWebView* view = platform::gtk::testing::web_view(label);
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && std::string(uri).starts_with(options.page) && !webkit_web_view_is_loading(view);
    });
}

// The share step: which window sees which cookie.
std::string share_cookies(const Options& options)
{
    for (auto& window : options.windows)
        if (!shows_page(window.label, options))
            return "no answer: the window " + window.label + " did not show the page";
    using platform::gtk::testing::web_view;
    (void)run_js(web_view("main"), "document.cookie = 'signedin=alice; Path=/; Secure'; return true;");
    for (auto& window : options.windows) {
        if (window.incognito) {
            (void)run_js(web_view(window.label), "document.cookie = 'incognito=1; Path=/; Secure'; return true;");
            break;
        }
    }
    (void)run_js(web_view("main"), "window.open('about:blank'); return true;");
    if (!wait_until([] { return web_view("signin-0") && !webkit_web_view_is_loading(web_view("signin-0")); }))
        return "no answer: the popup did not open";

    std::vector<std::string> labels { "main", "signin-0" };
    for (auto& window : options.windows)
        labels.push_back(window.label);
    std::string answer;
    for (auto& label : labels)
        answer += label + ": " + run_js_string(web_view(label), "return document.cookie;").value_or("(no answer)") + "\n";
    return answer;
}

// Inside the shell's loop: the step, its answer, then the quit.
void run_step(const Options& options)
{
    bool shown = shows_page("main", options);
    std::optional<std::string> answer;
    if (shown && options.step == "share")
        answer = share_cookies(options);
    else if (shown)
        answer = run_js(platform::gtk::testing::web_view("main"), options.step == "write" ? WRITE_STEP : READ_STEP);
    std::ofstream(options.result) << (answer ? *answer : "no answer: the page did not show");

    if (options.quit == "ctrl-q")
        press_key(platform::gtk::testing::gtk_window("main"), GDK_KEY_q, GDK_CONTROL_MASK);
    else if (options.quit == "sigterm")
        kill(getpid(), SIGTERM);
}

} // namespace

int main(int argc, char** argv)
{
    Options options = parse(argc, argv);
    if (options.read_only) {
        if (auto problem = make_read_only(*options.read_only); !problem.empty()) {
            std::fprintf(stderr, "data_store_shell: cannot show %s read-only: %s\n", options.read_only->c_str(),
                         problem.c_str());
            return NO_READ_ONLY_STATUS;
        }
    }
    platform::gtk::testing::set_web_context_observer([&](WebKitWebContext* context) {
        std::fprintf(stderr, "data_store_shell: web context\n");
        attach_to_test_sites(context, options);
    });

    context::ShellContext context = context::build_context_on_thread(
        [] { return generated::build_context(generated::embedded_asset_table()); });
    for (auto& window : context.config.app.windows) {
        if (window.label != "main")
            continue;
        window.incognito = options.incognito;
        window.data_directory = options.data_directory;
    }
    auto page = base::Url::parse(options.page);
    if (!page)
        usage("--page: " + page.error_message());
    for (auto& extra : options.windows) {
        context::WindowSettings window;
        window.label = extra.label;
        window.url = *page;
        window.incognito = extra.incognito;
        context.config.app.windows.push_back(std::move(window));
    }

    auto backend = platform::gtk::make_backend();
    (void)backend->post([&] { run_step(options); });
    int status = shell::run_shell(std::move(context), std::move(backend));
    std::this_thread::sleep_for(std::chrono::milliseconds(options.linger_ms));
    shell::end_process(status);
}

// One start of the shipped shell for the data-store tests, in a process of its own
// so that the next start is a real restart: run_shell on the GTK backend and the
// shipped context, its web contexts pointed at the test's proxy, then
// std::exit with the loop's status, as the shell's own entry does.
//
// Once the window "main" shows a page under --page, the step runs in it:
//   write  stores an item in localStorage (the page's server sets the cookies);
//   read   writes the item (JSON: a string, or null) to --result.
// Then the shell quits as a user makes it: Ctrl+Q (--quit ctrl-q) or SIGTERM; with
// --quit none it runs on until the test ends it. Each web context it makes is said on
// standard error ("data_store_shell: web context"). --linger-ms holds the process
// that long once the shell has quit, as an exit with more to do would.
//
// data_store_shell --proxy URL --trust HOST=PEM... --page PREFIX --step write|read
//                  --result FILE [--quit ctrl-q|sigterm|none] [--linger-ms N] [--incognito]
//                  [--data-directory DIR]

#include "context/context_thread.h"
#include "context/generated_context.h"
#include "engine/engine_support.h"
#include "lib/run.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/testing.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace qm;
using namespace qm::test::engine;

namespace {

struct Options {
    std::string proxy;
    std::map<std::string, std::string> trusted;  // host -> certificate PEM
    std::string page;
    std::string step;
    std::string result;
    std::string quit = "sigterm";
    bool incognito = false;
    std::optional<std::string> data_directory;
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
        } else if (name == "--linger-ms") {
            options.linger_ms = std::stoi(value);
        } else {
            usage("unknown option " + name);
        }
    }
    if (options.proxy.empty() || options.page.empty() || options.result.empty()
        || (options.step != "write" && options.step != "read"))
        usage("--proxy, --page, --result and --step write|read are required");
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

// Inside the shell's loop: the step, its answer, then the quit.
void run_step(const Options& options)
{
    bool shown = wait_until([&] {
        WebKitWebView* view = platform::gtk::testing::web_view("main");
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && std::string(uri).starts_with(options.page) && !webkit_web_view_is_loading(view);
    });
    std::optional<std::string> answer;
    if (shown)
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

    auto backend = platform::gtk::make_backend();
    (void)backend->post([&] { run_step(options); });
    int status = shell::run_shell(std::move(context), std::move(backend));
    std::this_thread::sleep_for(std::chrono::milliseconds(options.linger_ms));
    std::exit(status);
}

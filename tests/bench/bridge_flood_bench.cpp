// What a flood of dropped bridge calls costs the UI process, run by hand (never by
// ctest). The shell as it ships (run_shell on the GTK backend, the shipped context)
// under a private Xvfb, with the window "main" on the embedded loading page. The
// page sends N calls the bridge drops by each way in: fetches with a wrong key,
// script messages with a wrong key in the page's own session, script messages in
// a session nobody opened. The resident memory of this process (the UI process)
// is read before, after each way, and once the page is left.
//
//   bridge_flood_bench [--calls N] [--batch N]     (defaults: 100000, 1000)
//
// Target: once the page is left, back within 20 MB of where it started.

#include "context/context_thread.h"
#include "context/generated_context.h"
#include "engine/dropped_calls.h"
#include "engine/engine_support.h"
#include "lib/run.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/testing.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace qm;
using namespace qm::test::engine;

namespace {

constexpr double TARGET_MB = 20;

struct Options {
    long calls = 100000;
    long batch = 1000;
};

Options parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        long value = std::atol(argv[i + 1]);
        if (name == "--calls" && value > 0)
            options.calls = value;
        else if (name == "--batch" && value > 0)
            options.batch = value;
        else
            std::fprintf(stderr, "bridge_flood_bench: ignored %s %s\n", argv[i], argv[i + 1]);
    }
    return options;
}

double resident_mb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void report(const char* phase, double mb, double start)
{
    std::printf("%-34s %8.1f MB  (%+.1f MB)\n", phase, mb, mb - start);
    std::fflush(stdout);
}

// The measurement, inside the shell's loop once "main" shows its page.
int measure(const Options& options)
{
    WebKitWebView* view = platform::gtk::testing::web_view("main");
    if (!view || !wait_for_page(view, "qmshell://localhost/")) {
        std::fprintf(stderr, "bridge_flood_bench: the loading page did not come\n");
        return 1;
    }
    // The page object's own session, as a page that uses the bridge has one.
    (void)run_js(view, "try { await window.__QM_BRIDGE__.invoke('orq_update_status'); } catch (e) {} return 1;");
    settle(2s);
    double start = resident_mb();
    std::printf("%ld dropped calls by each way in, batches of %ld\n", options.calls, options.batch);
    report("start", start, start);

    for (const char* way : { "fetch", "message", "unknown" }) {
        auto seen = run_js(view, dropped_calls_script(way, options.calls, options.batch), 3600s);
        auto held = platform::gtk::testing::bridge_holdings();
        std::string phase = std::string("after ") + way;
        report(phase.c_str(), resident_mb(), start);
        std::printf("    the page saw %s; held: %zu calls, %zu sessions\n", seen.value_or("(no result)").c_str(),
                    held.parked_calls, held.sessions);
    }

    webkit_web_view_load_uri(view, "about:blank");
    wait_for_page(view, "about:blank");
    settle(3s);
    double left = resident_mb();
    report("page left", left, start);
    auto held = platform::gtk::testing::bridge_holdings();
    std::printf("    held: %zu calls, %zu sessions\n", held.parked_calls, held.sessions);
    bool met = left - start <= TARGET_MB;
    std::printf("target: within %.0f MB of the start once the page is left: %s\n", TARGET_MB, met ? "met" : "MISSED");
    return met ? 0 : 2;
}

// Fresh folders for the shell's files, as a first run would have.
void prepare_environment(const std::filesystem::path& root)
{
    auto set = [](const char* name, const std::filesystem::path& value) {
        std::filesystem::create_directories(value);
        setenv(name, value.c_str(), 1);
    };
    set("HOME", root / "home");
    set("XDG_DATA_HOME", root / "data");
    set("XDG_CONFIG_HOME", root / "config");
    set("XDG_CACHE_HOME", root / "cache");
    set("XDG_RUNTIME_DIR", root / "runtime");
    chmod((root / "runtime").c_str(), 0700);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The update service's check is refused at once instead of reaching its feed.
    std::string feed = "https://127.0.0.1:" + std::to_string(test::closed_local_port()) + "/latest.json";
    setenv("ORQ_UPDATE_FEED", feed.c_str(), 1);
}

} // namespace

int main(int argc, char** argv)
{
    Options options = parse_options(argc, argv);
    test::XServer x_server;
    if (x_server.display().empty()) {
        std::fprintf(stderr, "bridge_flood_bench: Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", x_server.display().c_str(), 1);
    test::TempDir root;
    prepare_environment(root.path());

    context::ShellContext context = context::build_context_on_thread(
        [] { return generated::build_context(generated::embedded_asset_table()); });
    for (auto& window : context.config.app.windows)
        if (window.label == "main")
            window.url = context::AssetPath { "index.html" };

    auto backend = platform::gtk::make_backend();
    int result = 1;
    (void)backend->post([&] {
        if (wait_until([] { return platform::gtk::testing::web_view("main") != nullptr; }))
            result = measure(options);
        kill(getpid(), SIGTERM);
    });
    (void)shell::run_shell(std::move(context), std::move(backend));
    return result;
}

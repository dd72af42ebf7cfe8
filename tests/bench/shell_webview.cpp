// The shell as it ships (run_shell on the GTK backend, the shipped context), with
// one change: the window "main" shows the embedded loading page, so the shell and
// the bare web view load the same bytes through a custom scheme and nothing leaves
// the machine. The driver points the update service's feed at a closed local port.
// Only attach_probe and the bare script message (the same in both programs) are
// added, through the backend's test hook.

#include "bench/probe.h"
#include "context/context_thread.h"
#include "context/generated_context.h"
#include "lib/run.h"
#include "platform/backend.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/testing.h"
#include "orq_update/status.h"

#include <string>

using namespace qm;

int main()
{
    bench::mark("main");
    platform::gtk::testing::set_web_view_observer([](WebKitWebView* view, const std::string& label) {
        if (label != "main")
            return;
        std::string bridge = "window." + std::string(platform::BRIDGE_PAGE_OBJECT);
        std::string command = std::string(orq_update::STATUS_COMMAND);
        // The bare script message again, in the shell's own page: timed block by block
        // beside the bridge, it gives the bridge's cost under the same conditions.
        bench::attach_probe(view, { { "bridge-invoke", "() => " + bridge + ".invoke('" + command + "')" },
                                    bench::script_message_round_trip(view) });
    });

    // As the shipped program starts: the bus connection is made while the context builds.
    auto backend = platform::gtk::make_backend();
    backend->start_bus_connection();
    context::ShellContext context = context::build_context_on_thread(
        [] { return generated::build_context(generated::embedded_asset_table()); });
    for (auto& window : context.config.app.windows)
        if (window.label == "main")
            window.url = context::AssetPath { "index.html" };
    bench::mark("context");
    return shell::run_shell(std::move(context), std::move(backend));
}

// The process entry: the shell on real windows. Everything else happens in `run`,
// which never returns; the process ends with the event loop's exit status.

#include "lib/run.h"
#include "platform/gtk/gtk_backend.h"

namespace {

[[noreturn]] void app_main()
{
    qm::shell::run(qm::platform::gtk::make_backend());
}

void hold_quit_signals_from_the_start(int, char**, char**)
{
    qm::platform::gtk::hold_quit_signals();
}

// Run by the dynamic loader before any library's initialisers. WebKit's start a
// thread (its memory scavenger) that would otherwise not block the signals and
// would take a SIGTERM that comes before the loop runs with the default action:
// the process would end by the signal with nothing saved. Held from here on, a
// SIGTERM (a session that ends) or a SIGINT quits the shell as its menu does,
// whenever it comes.
[[gnu::used, gnu::section(".preinit_array")]] void (*hold_quit_signals_entry)(int, char**, char**)
    = hold_quit_signals_from_the_start;

} // namespace

int main()
{
    app_main();
}

// The process entry: the shell on real windows. Everything else happens in `run`,
// which never returns; the process ends with the event loop's exit status.

#include "lib/run.h"
#include "platform/gtk/gtk_backend.h"

namespace {

[[noreturn]] void app_main()
{
    qm::shell::run(qm::platform::gtk::make_backend());
}

} // namespace

int main()
{
    app_main();
}

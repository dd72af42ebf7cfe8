// The process entry: the shell on real windows. Everything else happens in `run`,
// which never returns; the process ends with the event loop's exit status.
//
// Nothing here blocks or catches a signal. Until the event loop runs, nothing is
// shown and nothing is half-written, so SIGTERM and SIGINT end a start by their
// default action, as they end any program, however long the start waits (for a
// session bus that does not answer, say). Once the loop runs, the backend catches
// them and the shell quits as from its menu. A mask set here would be inherited by
// every thread and every process started meanwhile (see gtk_backend.cpp).

#include "lib/run.h"
#include "platform/gtk/gtk_backend.h"

int main()
{
    qm::shell::run(qm::platform::gtk::make_backend());
}

#pragma once
// The real backend: GTK 3 windows with a WebKitGTK web view each.

#include "platform/backend.h"

#include <memory>

namespace qm::platform::gtk {

std::unique_ptr<Backend> make_backend();

// Makes SIGINT and SIGTERM wait, blocked in the calling thread and in every thread
// started from it, until a backend's loop runs and quits on them. A backend holds
// them from its creation on; the shell's process entry holds them from before the
// libraries' initialisers run (src/main/main.cpp), so that a quit signal ends the
// shell the same way whenever it comes.
void hold_quit_signals();

} // namespace qm::platform::gtk

#pragma once
// The real backend: GTK 3 windows with a WebKitGTK web view each.

#include "platform/backend.h"

#include <memory>

namespace qm::platform::gtk {

// Catches SIGINT and SIGTERM from the moment its loop runs (a quit, as from the
// menu) until it is destroyed; before that they keep their default action. It never
// blocks them: a block would pass to every thread and process started meanwhile.
std::unique_ptr<Backend> make_backend();

} // namespace qm::platform::gtk

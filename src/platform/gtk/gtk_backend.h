#pragma once
// The real backend: GTK 3 windows with a WebKitGTK web view each.

#include "platform/backend.h"

#include <memory>

namespace qm::platform::gtk {

std::unique_ptr<Backend> make_backend();

} // namespace qm::platform::gtk

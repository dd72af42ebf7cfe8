#pragma once
// The update service: a background worker that checks the feed, downloads and
// verifies new versions, keeps the newest one ready, reports it to the page, and
// installs it when the application exits.

#include "platform/app.h"
#include "platform/invoke.h"

#include <memory>

namespace qm::orq_update {

struct Ready;

// The registered pending-update state, or null when the service never started.
std::shared_ptr<Ready> try_ready_state(const platform::AppHandle& app);

// Registers Ready (once) and starts the detached worker thread "orq-update".
void start_update_worker(const platform::AppHandle& app);

// The shell's command handler: answers "orq_update_status"; false for any other name.
bool handle_invoke(platform::Invoke& call);

// The exit step: installs a waiting update, reporting on standard error.
void install_pending_update(const platform::AppHandle& app);

} // namespace qm::orq_update

#pragma once
// The update worker: one check cycle at once, then one every six hours measured from
// the end of the previous cycle, for as long as the process lives.

#include "base/result.h"
#include "platform/app.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace qm::orq_update {

inline constexpr std::chrono::seconds CHECK_PERIOD{21600};

// Sleeps the whole period even when the system interrupts the sleep.
void sleep_full_period(std::chrono::seconds period);

using Sleeper = std::function<void(std::chrono::seconds)>;

// One cycle: check the feed (or ORQ_UPDATE_FEED), download and verify a new version,
// keep it in Ready, announce it. An error is the cycle's failure text.
Result<void> check_and_download(const platform::AppHandle& app);

// Runs cycles, printing one line per failed cycle, sleeping between them. Runs
// forever when `cycles` is empty (the worker thread's body).
void update_worker_loop(const platform::AppHandle& app, const Sleeper& sleep = sleep_full_period,
                        std::optional<std::size_t> cycles = std::nullopt);

// start_update_worker (orq_update.h) with the pause between cycles chosen by the
// caller: the thread runs update_worker_loop(app, sleep) forever.
void start_update_worker(const platform::AppHandle& app, Sleeper sleep);

} // namespace qm::orq_update

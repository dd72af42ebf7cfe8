#pragma once
// The pending-update state shared by the worker (stores), the status command (reads)
// and the exit step (takes). The lock is held only to compare, copy, store or take
// (and, at exit, for the whole install) — never during network work.

#include "platform/updater/updater.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace qm::orq_update {

struct PendingUpdate {
    platform::updater::UpdateOffer offer;
    std::vector<uint8_t> bytes;  // the verified archive
};

struct Ready {
    std::mutex lock;
    std::optional<PendingUpdate> pending;
};

} // namespace qm::orq_update

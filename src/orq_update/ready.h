#pragma once
// The pending-update state shared by the worker (stores), the status command (reads)
// and the exit step (takes). The lock is held only to compare, copy, store or take
// (and, at exit, for the whole install) — never during network work.

#include "base/byte_buffer.h"
#include "platform/updater/updater.h"

#include <mutex>
#include <optional>

namespace qm::orq_update {

struct PendingUpdate {
    platform::updater::UpdateOffer offer;
    base::ByteBuffer bytes;  // the verified archive
};

struct Ready {
    std::mutex lock;
    std::optional<PendingUpdate> pending;
};

} // namespace qm::orq_update

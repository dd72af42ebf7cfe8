#pragma once
// What the page learns of the update service: the status record, its JSON form, and
// the event that announces a stored update.

#include "base/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm::orq_update {

inline constexpr std::string_view UPDATE_EVENT = "orq-update";
inline constexpr std::string_view STATUS_COMMAND = "orq_update_status";

struct UpdateStatus {
    std::string state;                   // "none" or "ready"
    std::optional<std::string> version;  // set when "ready"
};

// {"state":"none","version":null} / {"state":"ready","version":"1.5.0"}
void serialize_update_status(const UpdateStatus& status, std::string& out);

struct EventArgs {
    std::string event;
    std::string payload;  // JSON text
};
Result<EventArgs> make_update_event_args(std::string_view event, const UpdateStatus& status);

} // namespace qm::orq_update

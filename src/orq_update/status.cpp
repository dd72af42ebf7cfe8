/*
 * Answers the page's status command and builds the update event's payload from the shared
 * pending-update state. current_status reads Ready under its lock. serialize_update_status writes
 * the record as one JSON object, and both handle_invoke and make_update_event_args use it, so the
 * command's answer and the event have the same shape.
 */
#include "orq_update/status.h"

#include "orq_update/orq_update.h"
#include "orq_update/ready.h"

#include <nlohmann/json.hpp>

namespace qm::orq_update {

namespace {

void write_json_string(std::string_view text, std::string& out)
{
    // dump(-1) gives compact text with no newlines, ensure_ascii false keeps non-ASCII characters
    // as UTF-8, and the replace handler puts a replacement character in place of invalid UTF-8
    // instead of throwing.
    out += nlohmann::json(text).dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

UpdateStatus current_status(const platform::AppHandle& app)
{
    auto ready = try_ready_state(app);
    if (!ready)
        return {"none", std::nullopt};
    std::lock_guard guard(ready->lock);
    if (!ready->pending)
        return {"none", std::nullopt};
    return {"ready", ready->pending->offer.version};
}

} // namespace

void serialize_update_status(const UpdateStatus& status, std::string& out)
{
    out += "{";
    write_json_string("state", out);
    out += ":";
    write_json_string(status.state, out);
    out += ",";
    write_json_string("version", out);
    out += ":";
    if (status.version)
        write_json_string(*status.version, out);
    else
        out += "null";
    out += "}";
}

Result<EventArgs> make_update_event_args(std::string_view event, const UpdateStatus& status)
{
    EventArgs args{std::string(event), {}};
    args.payload.reserve(128);
    serialize_update_status(status, args.payload);
    return args;
}

bool handle_invoke(platform::Invoke& call)
{
    if (call.command != STATUS_COMMAND)
        return false;
    std::string body;
    body.reserve(128);
    serialize_update_status(current_status(call.app), body);
    call.responder.resolve(std::move(body));
    return true;
}

} // namespace qm::orq_update

/*
 * Keeps each window's size, position and modes in a JSON file in the app data folder. initialize
 * removes new files left by writers that have ended, then loads the file. on_window_created
 * restores or seeds each tracked window's record, and the Moved and Resized events keep it
 * current. Exit, or the save command, refreshes the records from live windows and writes the file
 * through a rename. map_lock guards the map and the tracked set; restore_in_progress is held for a
 * whole restore, and the event handlers only try it, so they drop events while a restore runs. Any
 * flaw in the file yields an empty map.
 */
#include "platform/components/window_state.h"

#include "platform/app.h"
#include "platform/invoke.h"
#include "platform/window.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <unistd.h>

namespace qm::platform {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Both parts depend on this order: record_members takes an array record by position in it, and
// read_record reads its results by the same indices.
constexpr const char* MEMBER_NAMES[10] = {
    "width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen",
};

// nlohmann keeps the last of two equal keys; the file counts as malformed instead.
std::optional<Json> parse_rejecting_repeated_members(std::string_view text)
{
    // There is one key set per open object, stacked by nesting, so a key is checked only against
    // its siblings; {"a":{"x":1},"b":{"x":2}} passes, {"a":1,"a":2} does not.
    std::vector<std::set<std::string>> keys_per_object;
    bool repeated = false;
    // The callback returns true in every case, so nothing is filtered out; it only records
    // repeats.
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            keys_per_object.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!keys_per_object.empty())
                keys_per_object.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!keys_per_object.empty() && !keys_per_object.back().insert(parsed.get<std::string>()).second)
                repeated = true;
            break;
        default:
            break;
        }
        return true;
    };
    // With exceptions off, a syntax error gives a discarded value instead of throwing.
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (value.is_discarded() || repeated)
        return std::nullopt;
    return value;
}

template <typename Int>
std::optional<Int> read_integer(const Json& value)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<uint64_t>();
        // Numbers too large are refused, not wrapped; 4294967296 read as uint32_t yields nullopt.
        if (number > uint64_t(std::numeric_limits<Int>::max()))
            return std::nullopt;
        return Int(number);
    }
    // This branch sees only negative integers, because the unsigned case returned above; for
    // uint32_t the minimum is 0, so -1 is refused.
    if (value.is_number_integer()) {
        auto number = value.get<int64_t>();
        if (number < int64_t(std::numeric_limits<Int>::min()) || number > int64_t(std::numeric_limits<Int>::max()))
            return std::nullopt;
        return Int(number);
    }
    return std::nullopt;
}

std::optional<bool> read_flag(const Json& value)
{
    if (!value.is_boolean())
        return std::nullopt;
    return value.get<bool>();
}

// The ten members in file order, from an object (by name) or an array (by position).
std::optional<std::vector<const Json*>> record_members(const Json& value)
{
    std::vector<const Json*> members;
    // An array must hold exactly ten entries. An object may carry extra members, which are
    // ignored, but every named one must be present.
    if (value.is_array()) {
        if (value.size() != 10)
            return std::nullopt;
        for (auto& member : value)
            members.push_back(&member);
        return members;
    }
    if (!value.is_object())
        return std::nullopt;
    for (auto* name : MEMBER_NAMES) {
        auto found = value.find(name);
        if (found == value.end())
            return std::nullopt;
        members.push_back(&*found);
    }
    return members;
}

std::optional<WindowStateRecord> read_record(const Json& value)
{
    auto members = record_members(value);
    if (!members)
        return std::nullopt;
    auto& m = *members;
    auto width = read_integer<uint32_t>(*m[0]);
    auto height = read_integer<uint32_t>(*m[1]);
    auto x = read_integer<int32_t>(*m[2]);
    auto y = read_integer<int32_t>(*m[3]);
    auto prev_x = read_integer<int32_t>(*m[4]);
    auto prev_y = read_integer<int32_t>(*m[5]);
    auto maximized = read_flag(*m[6]);
    auto visible = read_flag(*m[7]);
    auto decorated = read_flag(*m[8]);
    auto fullscreen = read_flag(*m[9]);
    // A single member of the wrong type or out of range fails the whole record.
    if (!width || !height || !x || !y || !prev_x || !prev_y || !maximized || !visible || !decorated || !fullscreen)
        return std::nullopt;
    return WindowStateRecord{*width, *height, *x, *y, *prev_x, *prev_y, *maximized, *visible, *decorated, *fullscreen};
}

std::optional<std::string> read_file(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    // Only a stream failure counts; an empty file gives an empty string, which then parses to an
    // empty map.
    if (file.bad())
        return std::nullopt;
    return std::move(content).str();
}

// The new file a write of `path` makes beside it, named for the writing process.
constexpr std::string_view NEW_FILE_MARK = ".tmp-";

// The process whose write of `path` made the file `name`, when it is such a file.
std::optional<pid_t> writer_of(const std::string& name, const std::filesystem::path& path)
{
    // For path "state.json" the prefix is "state.json.tmp-". A leading '0' is refused, and
    // to_string of a positive pid never writes one, so "state.json.tmp-0123" is not taken.
    const std::string prefix = path.filename().string() + std::string(NEW_FILE_MARK);
    if (!name.starts_with(prefix) || name.size() == prefix.size() || name[prefix.size()] == '0')
        return std::nullopt;
    pid_t pid = 0;
    const char* digits = name.data() + prefix.size();
    const char* end = name.data() + name.size();
    // The digits must run to the end of the name and give a positive pid; "12x", or a value too
    // large for pid_t, fails.
    auto [stopped, error] = std::from_chars(digits, end, pid);
    if (error != std::errc() || stopped != end || pid <= 0)
        return std::nullopt;
    return pid;
}

// A shell killed while it wrote the state leaves its new file behind for good: the
// next start removes those of processes that have ended. One whose process runs may
// be written at this moment (or its number is another process's now): it stays.
void remove_abandoned_new_files(const std::filesystem::path& path)
{
    std::error_code error;
    for (std::filesystem::directory_iterator entry(path.parent_path(), error), end; !error && entry != end;
         entry.increment(error)) {
        auto writer = writer_of(entry->path().filename().string(), path);
        // This process's own file is skipped, because it may be writing it now.
        if (!writer || *writer == ::getpid())
            continue;
        std::error_code ignored;
        // is_regular_file follows links, so links are excluded by a separate test; directories and
        // links with a matching name are left.
        if (!entry->is_regular_file(ignored) || entry->is_symlink(ignored))
            continue;
        // Signal 0 only probes. The file is removed only when the process is known to be gone
        // (ESRCH); EPERM means it exists but belongs to another user.
        if (::kill(*writer, 0) == 0 || errno != ESRCH)
            continue;
        // A failed removal is ignored; initialize runs this sweep again on the next start.
        std::filesystem::remove(entry->path(), ignored);
    }
}

// Writes next to the target and renames over it, so a crash mid-write never leaves a
// torn file behind (which the reader would count as empty, losing the saved state).
Result<void> write_file_atomically(const std::filesystem::path& path, const std::string& content)
{
    auto temporary = path;
    // The name carries this process's id, so writer_of can tell a leftover apart from a write
    // still in progress.
    temporary += std::string(NEW_FILE_MARK) + std::to_string(::getpid());
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file)
            return Error("cannot write " + temporary.string());
        file << content;
        // Flushing before the check lets a failed write show in the stream state before the
        // rename.
        file.flush();
        if (!file) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return Error("cannot write " + temporary.string());
        }
    }
    std::error_code error;
    // The new file sits in the same folder as the target, so the rename replaces the old file in
    // one step.
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return Error("cannot write " + path.string() + ": " + error.message());
    }
    return success();
}

// The range is half-open: for a monitor at x 0 with width 1920, x 1919 is on it and x 1920 is not.
bool contains_corner(const Monitor& monitor, int64_t x, int64_t y)
{
    int64_t left = monitor.position.x;
    int64_t top = monitor.position.y;
    return x >= left && x < left + int64_t(monitor.size.width) && y >= top && y < top + int64_t(monitor.size.height);
}

bool any_corner_on(const Monitor& monitor, const WindowStateRecord& record)
{
    int64_t x = record.x, y = record.y;
    // The sums are taken in 64 bits because int32 x plus uint32 width can exceed the int32 range;
    // 2147483647 + 100 stays exact.
    int64_t right = x + int64_t(record.width), bottom = y + int64_t(record.height);
    // The test uses the record's x and y, and not prev_x/prev_y.
    return contains_corner(monitor, x, y) || contains_corner(monitor, right, y) || contains_corner(monitor, x, bottom)
        || contains_corner(monitor, right, bottom);
}

// An unreadable answer counts as false wherever the rules test a window's mode.
bool answer_or_false(const Result<bool>& answer) { return answer.ok() && answer.value(); }

} // namespace

WindowStateMap parse_window_state_file(std::string_view text)
{
    // Bad JSON, a repeated key, a top level that is not an object, or a single bad record all give
    // an empty map, which drops every window.
    auto document = parse_rejecting_repeated_members(text);
    if (!document || !document->is_object())
        return {};
    WindowStateMap map;
    for (auto& [label, value] : document->items()) {
        auto record = read_record(value);
        if (!record)
            return {};
        map.emplace(label, *record);
    }
    return map;
}

std::string serialize_window_state_file(const WindowStateMap& map)
{
    // ordered_json keeps the members in the order written below, which is the MEMBER_NAMES order.
    // The labels follow the map's own iteration order.
    OrderedJson document = OrderedJson::object();
    for (auto& [label, record] : map) {
        OrderedJson entry = OrderedJson::object();
        entry["width"] = record.width;
        entry["height"] = record.height;
        entry["x"] = record.x;
        entry["y"] = record.y;
        entry["prev_x"] = record.prev_x;
        entry["prev_y"] = record.prev_y;
        entry["maximized"] = record.maximized;
        entry["visible"] = record.visible;
        entry["decorated"] = record.decorated;
        entry["fullscreen"] = record.fullscreen;
        document[label] = std::move(entry);
    }
    // With replace, invalid UTF-8 in a label is substituted instead of throwing during the exit
    // save.
    return document.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

struct WindowStateComponent::State {
    WindowStateSettings settings;
    std::mutex map_lock;
    WindowStateMap map;
    // Held for a whole restore; the Moved and Resized handlers only try it.
    std::mutex restore_in_progress;
    // The labels that passed is_tracked_label when their window was created; events for any other
    // window are ignored.
    std::set<std::string> tracked;
};

WindowStateComponent::WindowStateComponent(WindowStateSettings settings)
    : m_state(std::make_unique<State>())
{
    m_state->settings = std::move(settings);
}

WindowStateComponent::~WindowStateComponent() = default;

namespace {

bool is_tracked_label(const WindowStateSettings& settings, std::string_view label)
{
    for (auto& denied : settings.denylist)
        if (denied == label)
            return false;
    // The denylist wins over the filter, and with no filter every label that is not denied is
    // tracked.
    return !settings.filter || settings.filter(label);
}

// Brings a record up to date from the live window, reading only what the flags cover.
Result<void> update_record(WindowStateRecord& record, const Window& window, StateFlags flags)
{
    bool size = has_flag(flags, StateFlags::Size);
    bool position = has_flag(flags, StateFlags::Position);
    bool maximized_now = false;
    bool minimized_now = false;
    // The maximized state is read even when only size or position is wanted, because those are
    // stored only while the window is neither maximized nor minimized.
    if (size || position || has_flag(flags, StateFlags::Maximized))
        maximized_now = QM_TRY(window.is_maximized());
    if (size || position)
        minimized_now = QM_TRY(window.is_minimized());
    if (has_flag(flags, StateFlags::Maximized))
        record.maximized = maximized_now;
    if (has_flag(flags, StateFlags::Fullscreen))
        record.fullscreen = QM_TRY(window.is_fullscreen());
    if (has_flag(flags, StateFlags::Decorations))
        record.decorated = QM_TRY(window.is_decorated());
    if (has_flag(flags, StateFlags::Visible))
        record.visible = QM_TRY(window.is_visible());
    if (size && !maximized_now && !minimized_now) {
        auto inner = QM_TRY(window.inner_size());
        // A zero inner size is never stored, so the previous size stays.
        if (inner.width > 0 && inner.height > 0) {
            record.width = inner.width;
            record.height = inner.height;
        }
    }
    if (position && !maximized_now && !minimized_now) {
        auto outer = QM_TRY(window.outer_position());
        record.x = outer.x;
        record.y = outer.y;
    }
    return success();
}

Result<void> apply_record(const WindowStateRecord& record, const Window& window, StateFlags flags)
{
    if (has_flag(flags, StateFlags::Decorations))
        QM_TRY_VOID(window.set_decorations(record.decorated));
    if (has_flag(flags, StateFlags::Position)) {
        auto monitors = QM_TRY(window.available_monitors());
        // A maximized window is placed at prev_x/prev_y, the position held before its last
        // recorded move.
        PhysicalPosition target = record.maximized ? PhysicalPosition{record.prev_x, record.prev_y}
                                                   : PhysicalPosition{record.x, record.y};
        // The position is set once for each monitor that has one of the record's corners. When no
        // monitor does, the window stays where the system put it.
        for (auto& monitor : monitors)
            if (any_corner_on(monitor, record))
                QM_TRY_VOID(window.set_outer_position(target));
    }
    // Size is set after position and before maximize, so a maximized window keeps its stored size
    // for when it is unmaximized.
    if (has_flag(flags, StateFlags::Size))
        QM_TRY_VOID(window.set_inner_size({record.width, record.height}));
    if (has_flag(flags, StateFlags::Maximized) && record.maximized)
        QM_TRY_VOID(window.maximize());
    if (has_flag(flags, StateFlags::Fullscreen))
        QM_TRY_VOID(window.set_fullscreen(record.fullscreen));
    if (has_flag(flags, StateFlags::Visible) && record.visible) {
        QM_TRY_VOID(window.show());
        QM_TRY_VOID(window.set_focus());
    }
    return success();
}

// Applies the saved record, or records the live values when nothing (or only the
// default record) was saved.
Result<void> restore(WindowStateComponent::State& state, const Window& window, StateFlags flags)
{
    // Window operations may report events synchronously; the map's lock is never held
    // across them, and the events skip themselves while a restore is in progress.
    std::lock_guard restoring(state.restore_in_progress);
    std::optional<WindowStateRecord> saved;
    {
        std::lock_guard guard(state.map_lock);
        if (auto found = state.map.find(window.label()); found != state.map.end())
            saved = found->second;
    }
    // A default record, such as one seeded by on_window_created, counts as nothing saved, so live
    // values replace it.
    if (saved && *saved != WindowStateRecord{})
        return apply_record(*saved, window, flags);

    // The record starts from defaults, so members that the flags do not cover keep their default
    // values.
    WindowStateRecord live;
    QM_TRY_VOID(update_record(live, window, flags));
    {
        std::lock_guard guard(state.map_lock);
        state.map[window.label()] = live;
    }
    if (has_flag(flags, StateFlags::Visible)) {
        QM_TRY_VOID(window.show());
        QM_TRY_VOID(window.set_focus());
    }
    return success();
}
} // namespace

Result<void> WindowStateComponent::initialize(AppHandle& app)
{
    auto folder = app.app_data_dir();
    if (!folder.ok())
        return success();
    const auto path = folder.value() / m_state->settings.filename;
    remove_abandoned_new_files(path);
    if (auto text = read_file(path))
        m_state->map = parse_window_state_file(*text);
    return success();
}

void WindowStateComponent::on_window_created(Window& window)
{
    auto& state = *m_state;
    if (!is_tracked_label(state.settings, window.label()))
        return;
    // Windows listed in skip_initial_state are not restored; they get only a default record below.
    bool skip_restore = false;
    for (auto& label : state.settings.skip_initial_state)
        skip_restore |= label == window.label();
    if (!skip_restore)
        (void)restore(state, window, state.settings.flags);
    {
        std::lock_guard guard(state.map_lock);
        // try_emplace keeps any record that was loaded or just stored by restore; it adds a
        // default record only for a new label.
        state.map.try_emplace(window.label(), WindowStateRecord{});
        state.tracked.insert(window.label());
    }
}

void WindowStateComponent::on_window_event(Window& window, const WindowEvent& event)
{
    auto& state = *m_state;
    {
        std::lock_guard guard(state.map_lock);
        if (!state.tracked.contains(window.label()))
            return;
    }
    auto flags = state.settings.flags;
    switch (event.kind) {
    case WindowEvent::Kind::Moved: {
        if (!has_flag(flags, StateFlags::Position))
            return;
        // While a restore holds this lock, the event is dropped.
        std::unique_lock restoring(state.restore_in_progress, std::try_to_lock);
        if (!restoring.owns_lock() || answer_or_false(window.is_minimized()))
            return;
        std::lock_guard guard(state.map_lock);
        auto& record = state.map[window.label()];
        // The old position is kept because apply_record places a maximized window at
        // prev_x/prev_y.
        record.prev_x = record.x;
        record.prev_y = record.y;
        record.x = event.position.x;
        record.y = event.position.y;
        return;
    }
    case WindowEvent::Kind::Resized: {
        if (!has_flag(flags, StateFlags::Size))
            return;
        std::unique_lock restoring(state.restore_in_progress, std::try_to_lock);
        if (!restoring.owns_lock() || answer_or_false(window.is_minimized()))
            return;
        // The size of a decorated, resizable, maximized window is not recorded, so the record
        // keeps the last size it had before the window was maximized. Any error while reading
        // counts as false here.
        bool counts_as_maximized = answer_or_false(window.is_decorated()) && answer_or_false(window.is_resizable())
            && answer_or_false(window.is_maximized());
        if (counts_as_maximized)
            return;
        std::lock_guard guard(state.map_lock);
        auto& record = state.map[window.label()];
        record.width = event.size.width;
        record.height = event.size.height;
        return;
    }
    case WindowEvent::Kind::CloseRequested: {
        std::lock_guard guard(state.map_lock);
        (void)update_record(state.map[window.label()], window, flags);
        return;
    }
    default:
        return;
    }
}

void WindowStateComponent::on_run_event(AppHandle& app, const RunEvent& event)
{
    if (event.kind == RunEvent::Kind::Exit)
        (void)save(app, m_state->settings.flags);
}

Result<void> WindowStateComponent::save(AppHandle& app, StateFlags flags)
{
    // With no data folder the save fails before any record is touched.
    auto folder = QM_TRY(app.app_data_dir());
    std::string content;
    {
        std::lock_guard guard(m_state->map_lock);
        for (auto& [label, record] : m_state->map) {
            // A label with no live window keeps its stored record, so the state of closed windows
            // is still written.
            auto window = app.get_window(label);
            if (!window)
                continue;
            // One failing window ends the save with nothing written, though the records before it
            // may already be updated.
            QM_TRY_VOID(update_record(record, *window, flags));
        }
        content = serialize_window_state_file(m_state->map);
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return Error("cannot create " + folder.string() + ": " + error.message());
    return write_file_atomically(folder / m_state->settings.filename, content);
}

bool WindowStateComponent::invoke(std::string_view command, Invoke& call)
{
    auto flags_from = [&](const char* key) {
        auto& arguments = call.arguments;
        // The flags are masked to All. A missing, negative or non-numeric value falls back to the
        // configured flags.
        if (arguments.is_object() && arguments.contains(key) && arguments[key].is_number_unsigned())
            return StateFlags(arguments[key].get<uint32_t>() & uint32_t(StateFlags::All));
        return m_state->settings.flags;
    };
    if (command == "filename") {
        // The name is answered as a JSON string.
        call.responder.resolve(Json(m_state->settings.filename).dump());
        return true;
    }
    if (command == "save_window_state") {
        auto saved = save(call.app, flags_from("flags"));
        if (saved.ok())
            call.responder.resolve("null");
        else
            call.responder.reject(saved.error_message());
        return true;
    }
    if (command == "restore_state") {
        auto& arguments = call.arguments;
        if (!arguments.is_object() || !arguments.contains("label") || !arguments["label"].is_string()) {
            call.responder.reject("invalid args: missing `label`");
            return true;
        }
        auto window = call.app.get_window(arguments["label"].get<std::string>());
        if (!window) {
            call.responder.reject("window not found");
            return true;
        }
        auto restored = restore(*m_state, *window, flags_from("flags"));
        if (restored.ok())
            call.responder.resolve("null");
        else
            call.responder.reject(restored.error_message());
        return true;
    }
    return false;
}

Result<void> save_window_state(AppHandle& app, StateFlags flags)
{
    // Looks up the registered component for code that holds only the app, and fails when the
    // component is absent.
    auto component = app.component<WindowStateComponent>();
    if (!component)
        return Error("the window-state component is not registered");
    return component->save(app, flags);
}

} // namespace qm::platform

#pragma once
// Remembers window size, position and mode between runs in a JSON file in the
// application-support folder.

#include "base/result.h"
#include "platform/component.h"
#include "platform/types.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// Which parts of a window's state are recorded and restored.
enum class StateFlags : uint32_t {
    Size = 1,
    Position = 2,
    Maximized = 4,
    Visible = 8,
    Decorations = 16,
    Fullscreen = 32,
    All = 63,
};
constexpr StateFlags operator|(StateFlags a, StateFlags b) { return StateFlags(uint32_t(a) | uint32_t(b)); }
constexpr bool has_flag(StateFlags set, StateFlags flag) { return (uint32_t(set) & uint32_t(flag)) != 0; }

struct WindowStateRecord {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t prev_x = 0;
    int32_t prev_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    bool operator==(const WindowStateRecord&) const = default;
};

using WindowStateMap = std::map<std::string, WindowStateRecord>;

// The file's format: reading gives an empty map for anything malformed; writing is
// two-space-indented JSON without a final newline ("{}" when empty).
WindowStateMap parse_window_state_file(std::string_view text);
std::string serialize_window_state_file(const WindowStateMap& map);

struct WindowStateSettings {
    std::string filename = ".window-state.json";
    StateFlags flags = StateFlags::All;
    std::function<bool(std::string_view label)> filter;  // null: every window
    std::vector<std::string> denylist;
    std::vector<std::string> skip_initial_state;
};

class WindowStateComponent final : public Component {
public:
    explicit WindowStateComponent(WindowStateSettings settings);
    ~WindowStateComponent() override;

    std::string_view name() const override { return "window-state"; }
    Result<void> initialize(AppHandle& app) override;
    void on_window_created(Window& window) override;
    void on_window_event(Window& window, const WindowEvent& event) override;
    void on_run_event(AppHandle& app, const RunEvent& event) override;
    bool invoke(std::string_view command, Invoke& call) override;

    // Brings every tracked live window's record up to date and writes the file.
    Result<void> save(AppHandle& app, StateFlags flags);

    struct State;  // opaque: the map, its lock and the restore-in-progress lock

private:
    std::unique_ptr<State> m_state;
};

// Saves through the registered window-state component; an error when none is registered.
Result<void> save_window_state(AppHandle& app, StateFlags flags);

} // namespace qm::platform

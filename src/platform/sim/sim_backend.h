#pragma once
// An in-process simulated platform: windows without pixels, a loop that a test
// drives step by step, and a record of everything the core asked of it. Tests act
// as the user or the page (navigate, open a window, ask for the camera, call a
// command, choose a menu item, move or close a window) and then look at the records.

#include "platform/backend.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform::sim {

// The native window operations a test can make fail.
enum class SimOp {
    Navigate,
    Eval,
    Url,
    Title,
    Close,
    InnerSize,
    OuterPosition,
    ScaleFactor,
    IsMaximized,
    IsMinimized,
    IsVisible,
    IsDecorated,
    IsResizable,
    IsFullscreen,
    SetDecorations,
    SetOuterPosition,
    SetInnerSize,
    Maximize,
    SetFullscreen,
    Show,
    SetFocus,
    BringToFront,
};

// What the simulated platform knows of one window: how it was asked for, what its
// page did, and its geometry. Kept after the window is destroyed.
struct SimWindow {
    // From the WindowSpec the core handed over (the hooks only as present or not).
    std::string label;
    WindowUrl initial_url = AssetPath{};
    std::optional<std::string> title;
    LogicalSize requested_size;
    std::optional<LogicalSize> min_size;
    std::optional<LogicalSize> max_size;
    std::optional<LogicalPosition> requested_position;
    std::optional<std::string> user_agent;
    std::vector<std::string> main_frame_scripts;  // the builder's own scripts
    std::vector<std::string> page_scripts;        // bridge and components, at creation
    bool has_navigation_hook = false;
    bool has_new_window_hook = false;
    bool has_media_hook = false;
    bool had_features = false;            // built for a page's window request
    bool received_backend_objects = false;  // the request's opener and configuration reached it
    WindowSpec spec;                      // the full spec, hooks dropped

    // The page.
    std::optional<base::Url> url;             // current top-level URL (nullopt for an asset page)
    std::vector<std::string> navigations;     // every committed top-level URL, in order
    std::vector<std::string> evaluated_scripts;

    // Geometry and mode, physical pixels.
    PhysicalSize inner_size;
    PhysicalPosition outer_position;
    bool maximized = false;
    bool minimized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    bool resizable = true;
    bool focused = false;
    bool destroyed = false;
    std::vector<Activation> brought_to_front;  // every bring_to_front(), in order
    // The geometry to go back to when leaving maximized or full-screen mode.
    PhysicalSize restored_size;
    PhysicalPosition restored_position;

    // Pending failures per operation: the count of next calls that fail.
    std::map<SimOp, int> failures;
};

class SimBackend final : public Backend {
public:
    using Scenario = std::function<void(SimBackend&)>;

    static std::vector<Monitor> default_monitors();

    explicit SimBackend(std::vector<Monitor> monitors = default_monitors());
    ~SimBackend() override;

    // What run() does once the loop is ready (the setup hook ran and Ready reached
    // the handler); without one, run() just ends the application.
    void set_scenario(Scenario scenario) { m_scenario = std::move(scenario); }
    void set_monitors(std::vector<Monitor> monitors);

    // Runs every posted task, including those posted while draining.
    void drain();

    // --- the page and the user -------------------------------------------------
    // A top-level navigation in the window's page (a link, a form, a script): the
    // navigation hook decides; when allowed, the page changes. Answers the decision.
    bool navigate(const std::string& label, std::string_view url_text);
    // A page's window.open or target link.
    NewWindowResponse open_window(const std::string& label, std::string_view url_text,
                                  NewWindowFeatures features = {});
    MediaAnswer media_request(const std::string& label, MediaKind kind);
    // One request for both: the microphone's and the camera's answers combined
    // (deny when either denies, grant when both grant, otherwise ask the user).
    MediaAnswer media_request_audio_video(const std::string& label);
    // A command call from the window's page, answered before this returns (tasks
    // posted meanwhile are drained). `answered` false: dropped.
    IpcResponse invoke(const std::string& label, std::string_view origin, std::string_view command,
                       std::string_view args_json, std::string_view key);
    // Chooses a custom item of the current menu; false when the menu has no enabled
    // item with that id.
    bool choose_menu_item(const std::string& id);
    // Chooses a predefined item (Quit quits, Close Window closes the focused window).
    bool choose_predefined(PredefinedKind kind);
    void request_quit(int exit_code = 0);
    // A later start of the application handed over to this one.
    void activate_from_another_start(Activation activation = {});

    // Window actions of the user (each reports the window event the core would get).
    void user_move(const std::string& label, int32_t x, int32_t y);
    void user_resize(const std::string& label, uint32_t width, uint32_t height);
    void user_minimize(const std::string& label, bool minimized);
    void user_maximize(const std::string& label, bool maximized);
    void user_focus(const std::string& label, bool focused);
    void user_close(const std::string& label);  // CloseRequested, then the window is destroyed
    void page_close(const std::string& label);  // the page's window.close(): destroyed

    // --- failure injection -------------------------------------------------------
    void fail_next(const std::string& label, SimOp op, int times = 1);
    void fail_next_window_creation(std::string message = "simulated window creation failure");
    void fail_next_set_menu(std::string message = "simulated menu failure");
    void fail_open_with_system(bool fail) { m_fail_open = fail; }
    // What register_application() answers, oldest first; Owned once none are left.
    // Each answer also says who holds the name after it: another copy after
    // HandedOver and NotAnswered, this one after Owned, nobody after the others.
    std::deque<BusName> bus_answers;
    // The names other processes hold on the bus, as bus_name_owned() answers.
    std::set<std::string> names_of_others;
    // Runs as bus_name_owned() is asked about a name, before it answers: what other
    // processes do at the moment a start looks.
    std::function<void(const std::string& name)> on_name_asked;

    // --- records -------------------------------------------------------------------
    SimWindow* window(const std::string& label);           // newest window with the label
    const std::vector<std::unique_ptr<SimWindow>>& created_windows() const { return m_windows; }
    std::vector<std::string> opened_with_system;
    std::vector<std::string> closed_windows;
    std::vector<std::string> registered_ids;  // every register_application()
    int unregister_count = 0;
    bool holds_name = false;  // the last registration was Owned, and not let go of since
    std::vector<std::string> held_until_exit;  // every hold_name_until_exit()
    std::optional<Menu> menu;                               // the last menu set
    int set_menu_count = 0;
    bool quit_called = false;
    int exit_code = 0;
    bool ready = false;

    // Backend
    BusName register_application(const std::string& bus_name, Clock::time_point give_up_at) override;
    void unregister_application() override;
    void hold_name_until_exit(const std::string& name) override;
    bool bus_name_owned(const std::string& name, Clock::time_point give_up_at) override;
    Result<void> attach(BackendHost& host) override;
    Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec) override;
    Result<void> set_menu(const Menu& menu) override;
    Result<void> post(std::function<void()> task) override;
    int run() override;
    void quit(int exit_code) override;
    std::vector<Monitor> monitors() override;
    Result<void> open_with_system(const std::string& url) override;

    BackendHost* host() { return m_host; }

    // Used by the simulated windows: the same changes as the user's, without draining.
    enum class Mode { Maximized, Fullscreen };
    enum class Report { Yes, No };
    void set_mode(SimWindow& window, Mode mode, bool on, Report report = Report::Yes);
    void resize(SimWindow& window, PhysicalSize size);
    void focus(SimWindow& window, bool focused);
    void destroy_window(SimWindow& window);
    void commit_navigation(SimWindow& window, const base::Url& url);
    const Monitor* monitor_at(PhysicalPosition position) const;
    const Monitor* primary_monitor() const;
    void report(const std::string& label, const WindowEvent& event);

private:
    SimWindow* live(const std::string& label);
    SimWindow* focused_window();
    PhysicalSize clamp_size(const SimWindow& window, PhysicalSize size, double scale) const;

    BackendHost* m_host = nullptr;
    Scenario m_scenario;
    std::vector<Monitor> m_monitors;
    std::vector<std::unique_ptr<SimWindow>> m_windows;

    std::mutex m_tasks_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_loop_ended = false;

    std::optional<std::string> m_fail_create;
    std::optional<std::string> m_fail_menu;
    bool m_fail_open = false;
};

} // namespace qm::platform::sim

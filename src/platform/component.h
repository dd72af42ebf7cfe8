#pragma once
// A component adds commands, page scripts and behaviour to the application. The
// builder keeps components in registration order and initialises them at build.

#include "base/result.h"
#include "platform/events.h"

#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

class AppHandle;
class Window;
struct Invoke;

class Component {
public:
    virtual ~Component() = default;

    // The name under which pages reach its commands ("plugin:<name>|<command>").
    virtual std::string_view name() const = 0;

    // Called once when the application is built; an error fails the build.
    virtual Result<void> initialize(AppHandle&) { return success(); }

    // Scripts added to every web view at document start (top frame).
    virtual std::vector<std::string> page_scripts() const { return {}; }

    // A window was created (before it is shown to its page's hooks).
    virtual void on_window_created(Window&) {}
    virtual void on_window_event(Window&, const WindowEvent&) {}
    virtual void on_run_event(AppHandle&, const RunEvent&) {}

    // An admitted call of one of its commands (the part after "|" in `command`);
    // false when the component has no such command.
    virtual bool invoke(std::string_view command, Invoke& call) = 0;
};

} // namespace qm::platform

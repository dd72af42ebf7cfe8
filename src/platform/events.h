#pragma once
// Window events and run events as the platform reports them.

#include "platform/types.h"

namespace qm::platform {

struct WindowEvent {
    enum class Kind {
        CloseRequested,  // e.g. the close button; listeners do not cancel it
        Moved,           // new outer position in `position`
        Resized,         // new inner size in `size`
        Focused,         // `focused` tells which way
        Destroyed,
    };
    Kind kind;
    PhysicalPosition position{};
    PhysicalSize size{};
    bool focused = false;
};

struct RunEvent {
    enum class Kind {
        Ready,          // the loop runs; windows to create at start and the setup hook are done
        ExitRequested,  // the application is about to quit
        Exit,           // the loop is ending; the last event
        Other,
    };
    Kind kind;
    int exit_code = 0;
};

} // namespace qm::platform

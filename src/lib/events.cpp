/*
 * Hooks window and run events up to saving window state and installing a pending update, and keeps
 * popup windows out of the tracked state.
 */
#include "lib/events.h"

#include "lib/policy.h"
#include "lib/popup.h"
#include "orq_update/orq_update.h"
#include "platform/components/window_state.h"

namespace qm::shell {

void on_main_window_event(platform::Window& window, const platform::WindowEvent& event)
{
    // Every other event kind, and a close request from any other window, returns before the
    // application handle is fetched.
    if (event.kind != platform::WindowEvent::Kind::CloseRequested || window.label() != MAIN_WINDOW_LABEL)
        return;
    platform::AppHandle app = window.app();
    (void)platform::save_window_state(app, platform::StateFlags::All);
}

void on_run_event(platform::AppHandle& app, const platform::RunEvent& event)
{
    switch (event.kind) {
    case platform::RunEvent::Kind::ExitRequested:
        (void)platform::save_window_state(app, platform::StateFlags::All);
        break;
    case platform::RunEvent::Kind::Exit:
        orq_update::install_pending_update(app);
        break;
    default:
        break;
    }
}

bool window_state_filter(std::string_view label)
{
    // A prefix match, so every popup label is excluded whatever follows the prefix.
    return !label.starts_with(POPUP_LABEL_PREFIX);
}

} // namespace qm::shell

/*
 * Builds the application menu and routes clicks on its two custom items. build_app_menu assembles
 * four submenus in a fixed order, and the View menu depends on whether a base URL exists.
 * install_app_menu sets that menu on the application and, only with a base URL, registers a
 * listener that holds its own copy of the URL and forwards every menu event to on_menu_event. The
 * handler looks up "main" again at each event instead of keeping a handle to it.
 */
#include "lib/menu.h"

#include "context/shell_context.h"
#include "lib/policy.h"

namespace qm::shell {

namespace {

using platform::PredefinedKind;

platform::MenuItem custom(std::string_view id, std::string_view text, std::string_view accelerator)
{
    // The id is what on_menu_event later compares against event.id, so it must stay equal to
    // HOME_ITEM_ID or RELOAD_ITEM_ID.
    return platform::CustomItem{std::string(id), std::string(text), true, std::string(accelerator)};
}

platform::Submenu submenu(std::string title, std::vector<platform::MenuItem> items)
{
    return platform::Submenu{std::move(title), true, std::move(items)};
}

} // namespace

platform::Menu build_app_menu(std::string_view product_name, const BaseUrl& base)
{
    using platform::predefined;
    using platform::separator;

    // About with an about record whose fields are all unset: the platform fills in
    // the application's own.
    platform::MenuItem about = platform::PredefinedItem{PredefinedKind::About, platform::AboutMetadata{}};
    platform::Submenu app_menu = submenu(std::string(product_name),
        {about, separator(), predefined(PredefinedKind::Hide), predefined(PredefinedKind::HideOthers),
         predefined(PredefinedKind::ShowAll), separator(), predefined(PredefinedKind::Quit)});

    platform::Submenu edit_menu = submenu("Edit",
        {predefined(PredefinedKind::Undo), predefined(PredefinedKind::Redo), separator(),
         predefined(PredefinedKind::Cut), predefined(PredefinedKind::Copy), predefined(PredefinedKind::Paste),
         predefined(PredefinedKind::SelectAll)});

    platform::MenuItem reload = custom(RELOAD_ITEM_ID, "Reload", RELOAD_ACCELERATOR);
    platform::MenuItem home = custom(HOME_ITEM_ID, "Home", HOME_ACCELERATOR);
    platform::MenuItem fullscreen = predefined(PredefinedKind::Fullscreen);
    // Without a base, View holds only Fullscreen, so no event with the home or reload id can arise
    // and no listener is needed.
    platform::Submenu view_menu = base ? submenu("View", {home, reload, separator(), fullscreen})
                                       : submenu("View", {fullscreen});

    platform::Submenu window_menu = submenu("Window",
        {predefined(PredefinedKind::Minimize), predefined(PredefinedKind::Maximize), separator(),
         predefined(PredefinedKind::CloseWindow)});

    return platform::Menu{{std::move(app_menu), std::move(edit_menu), std::move(view_menu), std::move(window_menu)}};
}

Result<void> install_app_menu(const platform::AppHandle& app, const BaseUrl& base)
{
    // A failing set_menu returns its error here, before any listener is registered.
    QM_TRY_VOID(app.set_menu(build_app_menu(app.context().package.name, base)));
    if (base)
        register_menu_event_hook(app, *base);
    return success();
}

void register_menu_event_hook(const platform::AppHandle& app, base::Url base)
{
    // The URL is moved into the closure, so the listener does not depend on the caller's copy
    // living on.
    app.add_menu_event_listener([base = std::move(base)](platform::AppHandle& app, const platform::MenuEvent& event) {
        on_menu_event(app, base, event);
    });
}

void on_menu_event(const platform::AppHandle& app, const base::Url& base, const platform::MenuEvent& event)
{
    // Looked up by label on each click, so a "main" that was closed and opened again is still
    // found, and a closed one makes the click do nothing.
    auto main = app.get_window(MAIN_WINDOW_LABEL);
    if (!main)
        return;
    if (event.id == HOME_ITEM_ID)
        (void)navigate_webview(*main, base);
    else if (event.id == RELOAD_ITEM_ID)
        (void)main->eval(RELOAD_SCRIPT);
}

} // namespace qm::shell

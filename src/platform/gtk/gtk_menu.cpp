// The application menu as a GtkMenuBar at the top of every window, with the
// window's own accelerator group. Predefined items act on the window whose bar
// holds them (the window the user works in); custom items reach the core by id.

#include "platform/gtk/gtk_internal.h"

#include <cctype>

namespace qm::platform::gtk {

namespace {

struct ItemAction {
    std::weak_ptr<WindowState> state;
    std::variant<PredefinedKind, std::string> what;
};

// The label and default shortcut shown for one predefined kind. A key of 0 means the item gets no
// shortcut, because add_accelerator skips it.
struct PredefinedLook {
    PredefinedKind kind;
    const char* label;
    guint key;
    GdkModifierType mods;
};

// GTK's usual labels and shortcuts for the standard kinds.
constexpr PredefinedLook PREDEFINED[] = {
    { PredefinedKind::About, "About", 0, GdkModifierType(0) },
    { PredefinedKind::Hide, "Hide", GDK_KEY_h, GDK_CONTROL_MASK },
    { PredefinedKind::HideOthers, "Hide Others", GDK_KEY_h, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK) },
    { PredefinedKind::ShowAll, "Show All", 0, GdkModifierType(0) },
    { PredefinedKind::Quit, "Quit", GDK_KEY_q, GDK_CONTROL_MASK },
    { PredefinedKind::Undo, "Undo", GDK_KEY_z, GDK_CONTROL_MASK },
    { PredefinedKind::Redo, "Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK) },
    { PredefinedKind::Cut, "Cut", GDK_KEY_x, GDK_CONTROL_MASK },
    { PredefinedKind::Copy, "Copy", GDK_KEY_c, GDK_CONTROL_MASK },
    { PredefinedKind::Paste, "Paste", GDK_KEY_v, GDK_CONTROL_MASK },
    { PredefinedKind::SelectAll, "Select All", GDK_KEY_a, GDK_CONTROL_MASK },
    { PredefinedKind::Fullscreen, "Toggle Full Screen", GDK_KEY_F11, GdkModifierType(0) },
    { PredefinedKind::Minimize, "Minimize", GDK_KEY_m, GDK_CONTROL_MASK },
    { PredefinedKind::Maximize, "Maximize", 0, GdkModifierType(0) },
    { PredefinedKind::CloseWindow, "Close Window", GDK_KEY_w, GDK_CONTROL_MASK },
};

// Searches PREDEFINED in order and returns the first entry with this kind. It returns nullptr for
// a kind with no entry, such as Separator, and build_item then gives the item an empty label and
// no shortcut.
const PredefinedLook* look_of(PredefinedKind kind)
{
    for (auto& look : PREDEFINED)
        if (look.kind == kind)
            return &look;
    return nullptr;
}

// The keyval of an accelerator's key: a single character, or a key name in any
// case ("f11", "enter").
guint keyval_of(const std::string& key)
{
    // A single character is lower-cased before it is mapped, so "Q" and "q" both give GDK_KEY_q.
    // Shift comes only from the modifier flags, never from the letter's case.
    if (key.size() == 1)
        return gdk_unicode_to_keyval(static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(key[0]))));
    // Compared against the lower-cased text, so "Enter", "ENTER" and "enter" all give
    // GDK_KEY_Return.
    static constexpr std::pair<std::string_view, guint> NAMES[] = {
        { "enter", GDK_KEY_Return }, { "return", GDK_KEY_Return },   { "esc", GDK_KEY_Escape },
        { "escape", GDK_KEY_Escape }, { "space", GDK_KEY_space },    { "tab", GDK_KEY_Tab },
        { "backspace", GDK_KEY_BackSpace }, { "delete", GDK_KEY_Delete }, { "up", GDK_KEY_Up },
        { "down", GDK_KEY_Down },     { "left", GDK_KEY_Left },      { "right", GDK_KEY_Right },
        { "home", GDK_KEY_Home },     { "end", GDK_KEY_End },        { "pageup", GDK_KEY_Page_Up },
        { "pagedown", GDK_KEY_Page_Down }, { "plus", GDK_KEY_plus }, { "minus", GDK_KEY_minus },
    };
    std::string lower;
    for (char c : key)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto [name, keyval] : NAMES)
        if (lower == name)
            return keyval;
    // Function keys: GDK names them with a capital F, so "f11" becomes "F11" before the lookup.
    if (lower.size() >= 2 && lower[0] == 'f' && std::isdigit(static_cast<unsigned char>(lower[1]))) {
        std::string name = "F" + lower.substr(1);
        return gdk_keyval_from_name(name.c_str());
    }
    // Any other name is looked up with its case as given. GDK_KEY_VoidSymbol means the name is
    // unknown; it becomes 0, and add_accelerator then adds no shortcut.
    guint keyval = gdk_keyval_from_name(key.c_str());
    return keyval == GDK_KEY_VoidSymbol ? 0 : keyval;
}

// Opens a non-modal about dialog over the window whose menu was used. Fields missing from the
// metadata, or all of them when there is none, keep the dialog's own defaults.
void show_about(WindowState& state, const std::optional<AboutMetadata>& about)
{
    GtkWidget* dialog = gtk_about_dialog_new();
    auto* about_dialog = GTK_ABOUT_DIALOG(dialog);
    if (about) {
        if (about->name)
            gtk_about_dialog_set_program_name(about_dialog, about->name->c_str());
        if (about->version)
            gtk_about_dialog_set_version(about_dialog, about->version->c_str());
        if (about->copyright)
            gtk_about_dialog_set_copyright(about_dialog, about->copyright->c_str());
        if (about->comments)
            gtk_about_dialog_set_comments(about_dialog, about->comments->c_str());
        if (about->website)
            gtk_about_dialog_set_website(about_dialog, about->website->c_str());
    }
    if (state.window)
        gtk_window_set_transient_for(GTK_WINDOW(dialog), state.window);
    // Any response, closing included, destroys the dialog, so nothing else has to hold it or free
    // it.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

// Runs a WebKit editing command on this window's view. It does nothing once the view is gone.
void edit(WindowState& state, const char* command)
{
    if (state.view)
        webkit_web_view_execute_editing_command(state.view, command);
}

// Each kind acts on the window whose menu bar holds the item. The exceptions are HideOthers and
// ShowAll, which act on the other live windows, and Quit, which goes to the core.
void run_predefined(WindowState& state, PredefinedKind kind, const std::optional<AboutMetadata>& about)
{
    GtkBackend& backend = *state.backend;
    switch (kind) {
    case PredefinedKind::About:
        show_about(state, about);
        break;
    // Hide and Minimize both iconify only this window.
    case PredefinedKind::Hide:
    case PredefinedKind::Minimize:
        gtk_window_iconify(state.window);
        break;
    case PredefinedKind::HideOthers:
        // Iconifies every other live window that still has a GtkWindow, and leaves this one as it
        // is.
        for (auto& other : backend.live_windows())
            if (other.get() != &state && other->window)
                gtk_window_iconify(other->window);
        break;
    case PredefinedKind::ShowAll:
        // Windows still waiting for ready-to-show are skipped. Presenting them here would show a
        // page's new window before its page can be shown; on_ready_to_show shows them later.
        for (auto& other : backend.live_windows())
            if (other->window && !other->awaiting_ready_to_show) {
                gtk_window_deiconify(other->window);
                gtk_window_present(other->window);
            }
        break;
    case PredefinedKind::Quit:
        // Only asks the core to quit, with code 0. Whether the process ends is the core's
        // decision.
        backend.host().quit_requested(0);
        break;
    case PredefinedKind::Undo:
        edit(state, WEBKIT_EDITING_COMMAND_UNDO);
        break;
    case PredefinedKind::Redo:
        edit(state, WEBKIT_EDITING_COMMAND_REDO);
        break;
    case PredefinedKind::Cut:
        edit(state, WEBKIT_EDITING_COMMAND_CUT);
        break;
    case PredefinedKind::Copy:
        edit(state, WEBKIT_EDITING_COMMAND_COPY);
        break;
    case PredefinedKind::Paste:
        edit(state, WEBKIT_EDITING_COMMAND_PASTE);
        break;
    case PredefinedKind::SelectAll:
        edit(state, WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
    case PredefinedKind::Fullscreen:
        // Reads the window state last recorded from window-state-event, so a state change GDK has
        // not reported yet is not seen.
        if (state.gdk_state & GDK_WINDOW_STATE_FULLSCREEN)
            gtk_window_unfullscreen(state.window);
        else
            gtk_window_fullscreen(state.window);
        break;
    case PredefinedKind::Maximize:
        if (gtk_window_is_maximized(state.window))
            gtk_window_unmaximize(state.window);
        else
            gtk_window_maximize(state.window);
        break;
    case PredefinedKind::CloseWindow: {
        // As the close button does; not from inside the menu's own activation,
        // which belongs to the window that goes.
        auto* weak = new std::weak_ptr<WindowState>(state.shared_from_this());
        // The heap weak_ptr is freed by the destroy notify, whether or not the idle callback ran.
        // If the window is gone by then, lock fails and nothing happens.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) {
                if (auto target = static_cast<std::weak_ptr<WindowState>*>(data)->lock())
                    target->backend->close_window(*target);
                return G_SOURCE_REMOVE;
            },
            weak, [](gpointer data) { delete static_cast<std::weak_ptr<WindowState>*>(data); });
        break;
    }
    // build_item makes separators without an activation handler, so this case is not reached from
    // a menu item.
    case PredefinedKind::Separator:
        break;
    }
}

// What one item's activate handler carries. If predefined is set, run_predefined gets its kind and
// about metadata; otherwise custom_id goes to the core. The weak_ptr keeps the closure from
// holding the window state alive.
struct Activation {
    std::weak_ptr<WindowState> state;
    std::optional<PredefinedItem> predefined;
    std::string custom_id;
};

// Activations that arrive after the window state is released, or after its GtkWindow is cleared,
// are dropped.
void on_item_activate(GtkMenuItem*, gpointer data)
{
    auto* activation = static_cast<Activation*>(data);
    auto state = activation->state.lock();
    if (!state || !state->window)
        return;
    if (activation->predefined)
        run_predefined(*state, activation->predefined->kind, activation->predefined->about);
    else
        state->backend->host().menu_item_activated(activation->custom_id);
}

// Moves the activation to the heap for the handler's lifetime. The closure's destroy notify frees
// it when the handler goes, for example when install_menu_bar destroys the old bar and its items.
void connect_activation(GtkWidget* item, Activation activation)
{
    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new Activation(std::move(activation)),
                          [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
}

// Key 0 means no shortcut. That covers About, ShowAll, Maximize, and custom keys that keyval_of
// could not resolve.
void add_accelerator(GtkWidget* item, GtkAccelGroup* group, guint key, GdkModifierType mods)
{
    if (key != 0)
        gtk_widget_add_accelerator(item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
}

// Makes one menu item: a separator, a predefined item with its fixed label and shortcut, or a
// custom item with its own text, enabled state and optional parsed shortcut.
GtkWidget* build_item(WindowState& state, const MenuItem& item)
{
    if (auto* predefined = std::get_if<PredefinedItem>(&item)) {
        if (predefined->kind == PredefinedKind::Separator)
            return gtk_separator_menu_item_new();
        const PredefinedLook* look = look_of(predefined->kind);
        GtkWidget* widget = gtk_menu_item_new_with_label(look ? look->label : "");
        if (look)
            add_accelerator(widget, state.accel_group, look->key, look->mods);
        connect_activation(widget, Activation { state.shared_from_this(), *predefined, {} });
        return widget;
    }
    auto& custom = std::get<CustomItem>(item);
    GtkWidget* widget = gtk_menu_item_new_with_label(custom.text.c_str());
    // A custom item that is not enabled is greyed out and does not emit activate.
    gtk_widget_set_sensitive(widget, custom.enabled);
    if (custom.accelerator) {
        // A text that does not parse leaves the item without a shortcut.
        if (auto accelerator = parse_accelerator(*custom.accelerator)) {
            // Builds GDK modifier flags from the parsed flags, with Alt as GDK_MOD1_MASK. Example:
            // control and shift set with key "s" give CONTROL|SHIFT on GDK_KEY_s.
            guint mods = 0;
            if (accelerator->control)
                mods |= GDK_CONTROL_MASK;
            if (accelerator->shift)
                mods |= GDK_SHIFT_MASK;
            if (accelerator->alt)
                mods |= GDK_MOD1_MASK;
            if (accelerator->super)
                mods |= GDK_SUPER_MASK;
            add_accelerator(widget, state.accel_group, keyval_of(accelerator->key), GdkModifierType(mods));
        }
    }
    connect_activation(widget, Activation { state.shared_from_this(), std::nullopt, custom.id });
    return widget;
}

} // namespace

// The bar's natural height in logical pixels, or 0 with no bar. Callers add or subtract it to turn
// a web view size into a window size.
int menu_bar_height(const WindowState& state)
{
    if (!state.menu_bar)
        return 0;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(state.menu_bar, &minimum, &natural);
    return natural;
}

// Replaces the window's menu bar and accelerator group with ones built from menu. It does nothing
// until the window and its box exist. An empty menu leaves the window with neither a bar nor an
// accelerator group.
void install_menu_bar(WindowState& state, const Menu& menu, MenuBarFit fit)
{
    if (!state.window || !state.box)
        return;
    // Measured before the old bar is destroyed, so the resize below can compare the old height
    // with the new one.
    int before = menu_bar_height(state);
    if (state.menu_bar) {
        gtk_widget_destroy(state.menu_bar);
        state.menu_bar = nullptr;
    }
    // Detached from the window before it is released, so the old shortcuts stop working along with
    // the old bar.
    if (state.accel_group) {
        gtk_window_remove_accel_group(state.window, state.accel_group);
        g_object_unref(state.accel_group);
        state.accel_group = nullptr;
    }

    if (!menu.submenus.empty()) {
        state.accel_group = gtk_accel_group_new();
        gtk_window_add_accel_group(state.window, state.accel_group);
        GtkWidget* bar = gtk_menu_bar_new();
        for (auto& submenu : menu.submenus) {
            GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
            gtk_widget_set_sensitive(top, submenu.enabled);
            GtkWidget* items = gtk_menu_new();
            // Each submenu shares the window's group, so its items' shortcuts are shown and fire
            // while the window has focus.
            gtk_menu_set_accel_group(GTK_MENU(items), state.accel_group);
            for (auto& item : submenu.items)
                gtk_menu_shell_append(GTK_MENU_SHELL(items), build_item(state, item));
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
            gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
        }
        gtk_box_pack_start(GTK_BOX(state.box), bar, FALSE, FALSE, 0);
        // The web view is packed at the end. Moving the bar to index 0 keeps it above the view
        // whenever the bar is rebuilt.
        gtk_box_reorder_child(GTK_BOX(state.box), bar, 0);
        gtk_widget_show_all(bar);
        state.menu_bar = bar;
    }

    int after = menu_bar_height(state);
    // Grows or shrinks the window by the change in bar height, so the web view keeps its size.
    // Example: a 600-pixel window, with no bar before and a 28-pixel bar after, is resized to 628.
    if (fit == MenuBarFit::KeepWebViewSize && after != before) {
        int width = 0, height = 0;
        gtk_window_get_size(state.window, &width, &height);
        gtk_window_resize(state.window, std::max(1, width), std::max(1, height - before + after));
    }
}

} // namespace qm::platform::gtk

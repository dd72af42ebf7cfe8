#pragma once
// The application menu as plain values. The backend renders it; choosing a custom
// item reaches the menu-event listeners with the item's id.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::platform {

enum class PredefinedKind {
    About,
    Separator,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Fullscreen,
    Minimize,
    Maximize,
    CloseWindow,
};

// Fields of the about panel; unset fields are left to the platform.
struct AboutMetadata {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> copyright;
    std::optional<std::string> comments;
    std::optional<std::string> website;
    bool operator==(const AboutMetadata&) const = default;
};

struct PredefinedItem {
    PredefinedKind kind;
    std::optional<AboutMetadata> about;  // About only
    bool operator==(const PredefinedItem&) const = default;
};

struct CustomItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;  // e.g. "CmdOrCtrl+Shift+H"
    bool operator==(const CustomItem&) const = default;
};

using MenuItem = std::variant<PredefinedItem, CustomItem>;

struct Submenu {
    std::string title;
    bool enabled = true;
    std::vector<MenuItem> items;
    bool operator==(const Submenu&) const = default;
};

struct Menu {
    std::vector<Submenu> submenus;
    bool operator==(const Menu&) const = default;
};

inline MenuItem predefined(PredefinedKind kind) { return PredefinedItem{kind, std::nullopt}; }
inline MenuItem separator() { return PredefinedItem{PredefinedKind::Separator, std::nullopt}; }

// A parsed accelerator. "CmdOrCtrl" and "CommandOrControl" mean Control on this
// platform. A text that does not parse gives no accelerator (the item then has no
// shortcut; that is not an error).
struct Accelerator {
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    std::string key;  // lower-case single character ("h", "r") or a key name ("f11", "enter")
    bool operator==(const Accelerator&) const = default;
};
std::optional<Accelerator> parse_accelerator(std::string_view text);

struct MenuEvent {
    std::string id;
};

} // namespace qm::platform

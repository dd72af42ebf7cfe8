/*
 * Turns accelerator text such as "CmdOrCtrl+Shift+H" into an Accelerator value. parse_accelerator
 * splits the text on '+' and trims each token. Every token but the last must name a modifier, and
 * each modifier may appear only once. The last token is the key, resolved by key_named as a
 * printable character, a name from KEY_NAMES or F1 to F24. Any malformed text gives nullopt, with
 * no partial result.
 */
#include "platform/menu.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace qm::platform {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    // The byte goes through unsigned char before std::tolower, because passing a negative char
    // value to tolower is undefined behaviour.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

enum class Modifier { Control, Shift, Alt, Super };

// Matches lower-case names only; parse_accelerator lower-cases the token before calling it.
std::optional<Modifier> modifier_named(const std::string& name)
{
    // "CmdOrCtrl" is the Command key on macOS and Control everywhere else.
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control")
        return Modifier::Control;
    if (name == "shift")
        return Modifier::Shift;
    if (name == "alt" || name == "option")
        return Modifier::Alt;
    if (name == "super" || name == "cmd" || name == "command" || name == "meta")
        return Modifier::Super;
    return std::nullopt;
}

// Named keys and their spellings, as the key field holds them.
struct KeyName {
    std::string_view spelling;
    std::string_view key;
};
// Searched by the lower-cased spelling. Several spellings share one key: "return" and "enter" both
// give "enter", and "arrowup" gives "up".
constexpr std::array KEY_NAMES{
    KeyName{"enter", "enter"},       KeyName{"return", "enter"},     KeyName{"escape", "escape"},
    KeyName{"esc", "escape"},        KeyName{"space", "space"},      KeyName{"tab", "tab"},
    KeyName{"backspace", "backspace"}, KeyName{"delete", "delete"},  KeyName{"insert", "insert"},
    KeyName{"home", "home"},         KeyName{"end", "end"},          KeyName{"pageup", "pageup"},
    KeyName{"pagedown", "pagedown"}, KeyName{"up", "up"},            KeyName{"arrowup", "up"},
    KeyName{"down", "down"},         KeyName{"arrowdown", "down"},   KeyName{"left", "left"},
    KeyName{"arrowleft", "left"},    KeyName{"right", "right"},      KeyName{"arrowright", "right"},
    KeyName{"plus", "plus"},         KeyName{"minus", "-"},          KeyName{"equal", "="},
};

std::optional<std::string> key_named(std::string_view token)
{
    // A single printable ASCII character other than space and DEL is the key itself, lower-cased:
    // "H" gives "h". Case is kept only for this path, which is why the caller passes the raw
    // token.
    if (token.size() == 1) {
        unsigned char c = token.front();
        if (c > ' ' && c < 0x7f)
            return std::string(1, char(std::tolower(c)));
        return std::nullopt;
    }
    std::string name = lower(token);
    for (const auto& known : KEY_NAMES)
        if (known.spelling == name)
            return std::string(known.key);
    // F1 to F24.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
        std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        int number = std::stoi(name.substr(1));
        if (number >= 1 && number <= 24 && name[1] != '0')
            return name;
    }
    return std::nullopt;
}

} // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text)
{
    Accelerator accelerator;
    std::optional<std::string> key;
    size_t start = 0;
    // Uses <= so that a trailing '+' still yields a final empty token. For "Ctrl+", start becomes
    // 5, which equals the size, so the empty token fails. Empty text fails on its first pass in
    // the same way.
    while (start <= text.size()) {
        size_t end = text.find('+', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view token = base::trim_blanks(text.substr(start, end - start));
        // Past the last token, end is the size, so start becomes size + 1 and the loop ends.
        start = end + 1;
        if (token.empty())
            return std::nullopt;  // "", "Ctrl+", "Ctrl++R"
        // A token after the key fails: "H+Ctrl" sets the key from "H" and then rejects "Ctrl".
        if (key)
            return std::nullopt;  // the key must come last, and only once

        if (auto modifier = modifier_named(lower(token))) {
            bool* flag = nullptr;
            switch (*modifier) {
            case Modifier::Control: flag = &accelerator.control; break;
            case Modifier::Shift: flag = &accelerator.shift; break;
            case Modifier::Alt: flag = &accelerator.alt; break;
            case Modifier::Super: flag = &accelerator.super; break;
            }
            if (*flag)
                return std::nullopt;  // the same modifier twice
            *flag = true;
            continue;
        }
        // Tokens that are not modifiers are tried as the key. For "CmdOrCtrl+Shift+H" this gives
        // control and shift set and the key "h".
        key = key_named(token);
        if (!key)
            return std::nullopt;
    }
    if (!key)
        return std::nullopt;  // modifiers alone
    accelerator.key = std::move(*key);
    return accelerator;
}

} // namespace qm::platform

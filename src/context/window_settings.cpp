/*
 * Turns a JSON window description into WindowSettings. A static table maps every accepted spelling
 * of a key, camel case or hyphenated, to its field index. parse_window_settings makes one pass to
 * refuse a setting given under two spellings. A second pass dispatches each value through the
 * QM_WINDOW_SETTINGS_FIELDS list to the read_value overload for that member's type. Readers return
 * only "expected ..., found ..." text, and the caller prefixes the key as spelled. Keys with no
 * entry in the table are skipped. parse_color accepts hex strings, arrays and channel objects.
 */
#include "context/window_settings.h"

#include <cctype>
#include <limits>
#include <map>
#include <type_traits>

namespace qm::context {
namespace {

using nlohmann::json;

// What a reader reports: just "expected ..., found ..."; the caller adds the key.
using ReadResult = Result<void>;

std::string found_text(const json& value)
{
    return std::string("found ") + value.type_name();
}

// For example, expected("a string", 5) gives "expected a string, found number".
Error expected(std::string_view what, const json& value)
{
    return Error("expected " + std::string(what) + ", " + found_text(value));
}

ReadResult read_value(const json& value, bool& out)
{
    if (!value.is_boolean())
        return expected("true or false", value);
    out = value.get<bool>();
    return success();
}

ReadResult read_value(const json& value, double& out)
{
    if (!value.is_number())
        return expected("a number", value);
    out = value.get<double>();
    return success();
}

ReadResult read_value(const json& value, std::string& out)
{
    if (!value.is_string())
        return expected("a string", value);
    out = value.get<std::string>();
    return success();
}

// nlohmann stores non-negative whole numbers as unsigned and negative ones as signed, so both
// branches are needed. 4294967296 and -1 fail, and so does 3.0, because floats are neither kind.
Result<uint32_t> read_u32(const json& value)
{
    if (value.is_number_unsigned() && value.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
        return static_cast<uint32_t>(value.get<uint64_t>());
    if (value.is_number_integer() && value.get<int64_t>() >= 0
        && value.get<int64_t>() <= std::numeric_limits<uint32_t>::max())
        return static_cast<uint32_t>(value.get<int64_t>());
    return expected("a whole number from 0 to 4294967295", value);
}

Result<uint8_t> read_byte(const json& value)
{
    // Covers signed and unsigned whole numbers, so 255 passes while 256, -1 and 2.0 fail.
    if (value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<int64_t>() <= 255)
        return static_cast<uint8_t>(value.get<int64_t>());
    return expected("a whole number from 0 to 255", value);
}

// "scheme:" at the start marks a URL; a path among the assets has none.
bool starts_with_scheme(std::string_view text)
{
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    for (size_t i = 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ':')
            return true;
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

ReadResult read_value(const json& value, WindowUrl& out)
{
    if (!value.is_string())
        return expected("a URL or an asset path as a string", value);
    const std::string text = value.get<std::string>();
    if (!starts_with_scheme(text)) {
        out = AssetPath{text};
        return success();
    }
    // Meant as a URL: one that does not parse is a mistake, not an asset path.
    auto url = base::Url::parse(text);
    if (!url.ok())
        return Error("expected a valid URL, found \"" + text + "\" (" + url.error_message() + ")");
    out = std::move(url).value();
    return success();
}

// An object needs both "width" and "height", and any other keys in it are ignored. A bad dimension
// gives a message such as "width: expected a whole number from 0 to 4294967295, found string".
ReadResult read_value(const json& value, PreventOverflow& out)
{
    if (value.is_boolean()) {
        out = value.get<bool>();
        return success();
    }
    if (value.is_object() && value.contains("width") && value.contains("height")) {
        auto width = read_u32(value.at("width"));
        if (!width.ok())
            return Error("width: " + width.error_message());
        auto height = read_u32(value.at("height"));
        if (!height.ok())
            return Error("height: " + height.error_message());
        out = OverflowMargin{*width, *height};
        return success();
    }
    return expected("true, false or {\"width\", \"height\"}", value);
}

// Compares byte by byte with tolower, so only single-byte letters fold.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

ReadResult read_value(const json& value, TitleBarStyle& out)
{
    if (!value.is_string())
        return expected("a string", value);
    // Unknown styles fall back to a visible title bar rather than failing the window.
    out = TitleBarStyle::Visible;
    // No break: when several choices match, the last one in the table wins.
    for (const auto& choice : TITLE_BAR_STYLE_CHOICES) {
        if (equals_ignoring_case(value.get_ref<const std::string&>(), choice.text))
            out = choice.value;
    }
    return success();
}

// The exact text of one of the enum's choices.
template <typename Enum>
    requires std::is_enum_v<Enum>
ReadResult read_value(const json& value, Enum& out)
{
    std::string listed;
    const auto choices = choices_of<Enum>();
    for (size_t i = 0; i < choices.size(); ++i) {
        if (value.is_string() && value.get_ref<const std::string&>() == choices[i].text) {
            out = choices[i].value;
            return success();
        }
        listed += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ");
        listed += "\"" + std::string(choices[i].text) + "\"";
    }
    return expected(listed, value);
}

ReadResult read_value(const json& value, LogicalPoint& out)
{
    if (!value.is_object() || !value.contains("x") || !value.contains("y"))
        return expected("{\"x\", \"y\"}", value);
    // Both coordinates must be numbers. Integers and floats are both read as double.
    if (!value.at("x").is_number() || !value.at("y").is_number())
        return Error("expected numbers for x and y");
    out = LogicalPoint{value.at("x").get<double>(), value.at("y").get<double>()};
    return success();
}

ReadResult read_value(const json& value, Color& out)
{
    auto color = parse_color(value);
    if (!color.ok())
        return color.error();
    out = *color;
    return success();
}

// Declared ahead of its definition so the non-template readers that follow can call it.
template <typename T>
ReadResult read_value(const json& value, std::optional<T>& out);

// Every key is optional, and a missing one keeps WindowEffects' default. The result is built in a
// local and assigned only on full success, so `out` is unchanged after an error.
ReadResult read_value(const json& value, WindowEffects& out)
{
    if (!value.is_object())
        return expected("an object with \"effects\"", value);
    WindowEffects effects;
    if (auto list = value.find("effects"); list != value.end()) {
        if (!list->is_array())
            return Error("effects: " + expected("an array of strings", *list).message());
        for (const auto& effect : *list) {
            if (!effect.is_string())
                return Error("effects: " + expected("an array of strings", effect).message());
            effects.effects.push_back(effect.get<std::string>());
        }
    }
    if (auto state = value.find("state"); state != value.end()) {
        if (auto read = read_value(*state, effects.state); !read.ok())
            return Error("state: " + read.error_message());
    }
    if (auto radius = value.find("radius"); radius != value.end()) {
        if (auto read = read_value(*radius, effects.radius); !read.ok())
            return Error("radius: " + read.error_message());
    }
    if (auto color = value.find("color"); color != value.end()) {
        if (auto read = read_value(*color, effects.color); !read.ok())
            return Error("color: " + read.error_message());
    }
    out = std::move(effects);
    return success();
}

// Elements are written as they are read, so on failure at "[5]" the first five elements of `out`
// are already overwritten.
ReadResult read_value(const json& value, std::array<uint8_t, 16>& out)
{
    if (!value.is_array() || value.size() != 16)
        return expected("an array of 16 bytes", value);
    for (size_t i = 0; i < 16; ++i) {
        auto byte = read_byte(value[i]);
        if (!byte.ok())
            return Error("[" + std::to_string(i) + "]: " + byte.error_message());
        out[i] = *byte;
    }
    return success();
}

// null stands for a left-out optional value.
template <typename T>
ReadResult read_value(const json& value, std::optional<T>& out)
{
    if (value.is_null()) {
        out.reset();
        return success();
    }
    // Unlike the general branch, the text must parse as a URL; no asset-path fallback applies.
    if constexpr (std::is_same_v<T, base::Url>) {
        // Url has no empty state to read into.
        if (!value.is_string())
            return expected("a URL as a string or null", value);
        auto url = base::Url::parse(value.get<std::string>());
        if (!url.ok())
            return Error("expected an absolute URL, found \"" + value.get<std::string>() + "\" ("
                         + url.error_message() + ")");
        out = std::move(url).value();
        return success();
    } else {
        // Reads into a default-constructed value and assigns only on success, so a failed read
        // leaves `out` as it was.
        T inner{};
        if (auto read = read_value(value, inner); !read.ok())
            return read;
        out = std::move(inner);
        return success();
    }
}

struct KeyInfo {
    std::string_view key;
    size_t index; // in record order
};

// Maps every accepted spelling of a key to the key itself.
const std::map<std::string, KeyInfo, std::less<>>& spellings()
{
    static const auto table = [] {
        std::map<std::string, KeyInfo, std::less<>> map;
        const auto& keys = window_settings_keys();
        for (size_t i = 0; i < keys.size(); ++i) {
            map.emplace(std::string(keys[i]), KeyInfo{keys[i], i});
            if (auto alias = hyphenated_alias(keys[i]))
                map.emplace(*alias, KeyInfo{keys[i], i});
        }
        return map;
    }();
    return table;
}

} // namespace

const std::vector<std::string_view>& window_settings_keys()
{
// Expands each field entry to its key string. The vector's order is the field list's order, and
// the seen slots in parse_window_settings are indexed by it.
#define QM_WINDOW_KEY(member, key) key,
    static const std::vector<std::string_view> keys{QM_WINDOW_SETTINGS_FIELDS(QM_WINDOW_KEY)};
#undef QM_WINDOW_KEY
    return keys;
}

// "alwaysOnTop" becomes "always-on-top". A key with no capitals, and "windowClassname" by the
// explicit check, get no alias.
std::optional<std::string> hyphenated_alias(std::string_view key)
{
    if (key == "windowClassname")
        return std::nullopt;
    std::string alias;
    for (char c : key) {
        if (std::isupper(static_cast<unsigned char>(c))) {
            alias += '-';
            alias += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            alias += c;
        }
    }
    if (alias == key)
        return std::nullopt;
    return alias;
}

Result<WindowSettings> parse_window_settings(const nlohmann::json& description)
{
    if (!description.is_object())
        return Error("window description: expected an object, " + found_text(description));

    // A plain key and its hyphenated form name the same setting: both at once is a repeat.
    std::vector<std::string_view> seen(window_settings_keys().size());
    // Objects iterate in ascending byte order. Since '-' sorts before capitals, "skip-taskbar"
    // comes before "skipTaskbar" and is reported as the earlier spelling.
    for (const auto& [spelling, value] : description.items()) {
        auto found = spellings().find(spelling);
        if (found == spellings().end())
            continue;
        std::string_view& earlier = seen[found->second.index];
        if (!earlier.empty())
            return Error("duplicate key \"" + std::string(found->second.key) + "\" (given as \""
                         + std::string(earlier) + "\" and \"" + spelling + "\")");
        // Points into the static table, so the view stays valid beyond this loop.
        earlier = spellings().find(spelling)->first;
    }

    WindowSettings settings;
    // Runs only after the duplicate pass, so a repeated key is reported even when one of its
    // values would also fail to read.
    for (const auto& [spelling, value] : description.items()) {
        auto found = spellings().find(spelling);
        if (found == spellings().end())
            continue;
        const std::string_view key = found->second.key;
        ReadResult read = success();
// Expands to an if/else-if chain over every field, ending in the empty block below. Each branch
// picks the read_value overload by the member's type.
#define QM_WINDOW_READ(member, field_key)                \
    if (key == field_key)                                \
        read = read_value(value, settings.member);       \
    else
        QM_WINDOW_SETTINGS_FIELDS(QM_WINDOW_READ) {}
#undef QM_WINDOW_READ
        // Names the key as written, as `key "skip-taskbar": expected true or false, found string`.
        if (!read.ok())
            return Error("key \"" + spelling + "\": " + read.error_message());
    }
    return settings;
}

Result<Color> parse_color(const nlohmann::json& value)
{
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        // The count of characters after '#'. It is used only after hex_only has ensured there is
        // at least one.
        const size_t digits = text.size() - 1;
        const bool hex_only = text.size() > 1 && text[0] == '#'
            && text.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
        if (!hex_only || (digits != 3 && digits != 4 && digits != 6 && digits != 8))
            return Error("expected a colour \"#rgb\", \"#rgba\", \"#rrggbb\" or \"#rrggbbaa\", found \"" + text + "\"");
        // std::stoi with base 16 cannot fail here, since every character was checked as a hex
        // digit.
        auto nibble = [&](size_t i) { return static_cast<uint8_t>(std::stoi(text.substr(i, 1), nullptr, 16)); };
        auto pair = [&](size_t i) { return static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)); };
        Color color;
        // Short forms scale each digit by 17, so "#f80" becomes (255, 136, 0, 255), and a fourth
        // digit sets alpha the same way.
        if (digits <= 4) {
            color = {static_cast<uint8_t>(nibble(1) * 17), static_cast<uint8_t>(nibble(2) * 17),
                     static_cast<uint8_t>(nibble(3) * 17), 255};
            if (digits == 4)
                color.a = static_cast<uint8_t>(nibble(4) * 17);
        } else {
            // "#ff8800cc" becomes (255, 136, 0, 204). Six digits leave alpha at 255.
            color = {pair(1), pair(3), pair(5), 255};
            if (digits == 8)
                color.a = pair(7);
        }
        return color;
    }
    // Three entries leave alpha at 255. An entry out of 0..255 is reported by its index, as
    // "colour [2]: ...".
    if (value.is_array() && (value.size() == 3 || value.size() == 4)) {
        uint8_t channels[4] = {0, 0, 0, 255};
        for (size_t i = 0; i < value.size(); ++i) {
            auto byte = read_byte(value[i]);
            if (!byte.ok())
                return Error("colour [" + std::to_string(i) + "]: " + byte.error_message());
            channels[i] = *byte;
        }
        return Color{channels[0], channels[1], channels[2], channels[3]};
    }
    // "red", "green" and "blue" are required, while "alpha" defaults to 255. Other keys are
    // ignored.
    if (value.is_object()) {
        uint8_t channels[4] = {0, 0, 0, 255};
        const char* names[4] = {"red", "green", "blue", "alpha"};
        for (size_t i = 0; i < 4; ++i) {
            auto channel = value.find(names[i]);
            if (channel == value.end()) {
                if (i < 3)
                    return Error(std::string("colour: missing \"") + names[i] + "\"");
                continue;
            }
            auto byte = read_byte(*channel);
            if (!byte.ok())
                return Error(std::string("colour ") + names[i] + ": " + byte.error_message());
            channels[i] = *byte;
        }
        return Color{channels[0], channels[1], channels[2], channels[3]};
    }
    return expected("a colour (\"#rrggbbaa\", [r, g, b, a] or {\"red\", ...})", value);
}

} // namespace qm::context

/*
 * Turns values into C++ source text for generated files. Strings become escaped literals or
 * string_view expressions with an explicit length, doubles become exact literals, byte spans
 * become hex brace lists, JSON values become expressions that rebuild them, and window settings
 * become assignment statements. Private emit overloads handle the settings field types and call
 * one another. The optional overload is declared early so the effects overload can use it for its
 * members. The string outputs here go through one escaper.
 */
#include "cpp_emit.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace qm::gen {
namespace {

// Octal escapes always take three digits, so the next character cannot extend them.
void append_escaped(std::string& out, std::string_view text)
{
    // Each char is also read as unsigned, so bytes above 0x7f test as high values rather than
    // negative ones.
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f || c == '?') {
            // '?' is escaped too so that no two of them start a trigraph-like sequence.
            char escaped[5];
            // A newline (0x0a) becomes \012. The five-byte buffer fits the backslash, three digits
            // and the terminator.
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
}

std::string emit(bool value) { return value ? "true" : "false"; }
std::string emit(double value) { return cpp_double(value); }
// The wrapper gives the assigned field its own std::string built from the view.
std::string emit(const std::string& value) { return "std::string(" + cpp_string_view(value) + ")"; }

std::string emit(const base::Url& url)
{
    // A URL is carried as its href and parsed again when the generated code runs.
    return "qm::context::expect_built(qm::base::Url::parse(" + cpp_string_view(url.href()) + "))";
}

std::string emit(const context::WindowUrl& url)
{
    if (const auto* external = std::get_if<base::Url>(&url))
        return "qm::context::WindowUrl{" + emit(*external) + "}";
    return "qm::context::WindowUrl{qm::context::AssetPath{" + emit(std::get<context::AssetPath>(url).path) + "}}";
}

std::string emit(const context::Color& color)
{
    return "qm::context::Color{" + std::to_string(color.r) + ", " + std::to_string(color.g) + ", "
        + std::to_string(color.b) + ", " + std::to_string(color.a) + "}";
}

std::string emit(const context::LogicalPoint& point)
{
    return "qm::context::LogicalPoint{" + cpp_double(point.x) + ", " + cpp_double(point.y) + "}";
}

std::string emit(const context::PreventOverflow& overflow)
{
    if (const bool* flag = std::get_if<bool>(&overflow))
        return std::string("qm::context::PreventOverflow{") + emit(*flag) + "}";
    const auto& margin = std::get<context::OverflowMargin>(overflow);
    // The u suffixes make the margin literals unsigned.
    return "qm::context::PreventOverflow{qm::context::OverflowMargin{" + std::to_string(margin.width) + "u, "
        + std::to_string(margin.height) + "u}}";
}

constexpr std::string_view cpp_type(context::Theme) { return "qm::context::Theme"; }
constexpr std::string_view cpp_type(context::TitleBarStyle) { return "qm::context::TitleBarStyle"; }
constexpr std::string_view cpp_type(context::BackgroundThrottling) { return "qm::context::BackgroundThrottling"; }
constexpr std::string_view cpp_type(context::ScrollBarStyle) { return "qm::context::ScrollBarStyle"; }
constexpr std::string_view cpp_type(context::EffectState) { return "qm::context::EffectState"; }

template <typename Enum>
    requires std::is_enum_v<Enum>
std::string emit(Enum value)
{
    // The value is looked up in the choices_of list to print its enumerator name, such as
    // Theme::X.
    for (const auto& choice : context::choices_of<Enum>()) {
        if (choice.value == value)
            return std::string(cpp_type(value)) + "::" + std::string(choice.name);
    }
    // A value missing from the list falls back to its number in braces, for example Theme{7}.
    return std::string(cpp_type(value)) + "{" + std::to_string(static_cast<int>(value)) + "}";
}

std::string emit(const std::array<uint8_t, 16>& bytes)
{
    return "std::array<uint8_t, 16>" + cpp_byte_list(bytes);
}

// Declared ahead so the WindowEffects overload below can resolve emit on its optional members.
template <typename T>
std::string emit(const std::optional<T>& value);

std::string emit(const context::WindowEffects& effects)
{
    std::string list = "std::vector<std::string>{";
    for (size_t i = 0; i < effects.effects.size(); ++i)
        list += (i ? ", " : "") + emit(effects.effects[i]);
    list += "}";
    return "qm::context::WindowEffects{" + list + ", " + emit(effects.state) + ", " + emit(effects.radius) + ", "
        + emit(effects.color) + "}";
}

template <typename T>
std::string emit(const std::optional<T>& value)
{
    if (!value)
        return "std::nullopt";
    return emit(*value);
}

} // namespace

// The explicit length keeps embedded NUL bytes: "a\0b" gives std::string_view("a\000b", 3), where
// the literal alone would stop at the NUL.
std::string cpp_string_view(std::string_view text)
{
    std::string out = "std::string_view(\"";
    append_escaped(out, text);
    out += "\", " + std::to_string(text.size()) + ")";
    return out;
}

std::string cpp_string_literal(std::string_view text)
{
    std::string out = "\"";
    append_escaped(out, text);
    out += "\"";
    return out;
}

std::string cpp_double(double value)
{
    char text[64];
    // Finite whole numbers with magnitude below 2^53 print in decimal with one fraction digit, so
    // 3 gives "3.0" and still reads as a double.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        std::snprintf(text, sizeof text, "%.1f", value);
        return text;
    }
    // Other values use the hex float form, which keeps every bit; 0.1 gives 0x1.999999999999ap-4.
    std::snprintf(text, sizeof text, "%a", value);
    return text;
}

// Bytes print sixteen to a line, each followed by a comma. Three bytes give "{\n    0x01, 0x02,
// 0x03,\n}", and an empty span gives "{}".
std::string cpp_byte_list(std::span<const uint8_t> bytes)
{
    std::string out = "{";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0)
            out += "\n    ";
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x,", bytes[i]);
        out += byte;
        if (i % 16 != 15 && i + 1 < bytes.size())
            out += ' ';
    }
    out += bytes.empty() ? "}" : "\n}";
    return out;
}

std::string cpp_json_expression(const nlohmann::json& value)
{
    using nlohmann::json;
    switch (value.type()) {
    case json::value_t::null:
        return "nlohmann::json(nullptr)";
    case json::value_t::boolean:
        return std::string("nlohmann::json(") + emit(value.get<bool>()) + ")";
    case json::value_t::number_integer: {
        const int64_t number = value.get<int64_t>();
        // The smallest value has no literal of its own: its magnitude does not fit.
        if (number == INT64_MIN)
            return "nlohmann::json(std::int64_t{-9223372036854775807LL - 1})";
        return "nlohmann::json(std::int64_t{" + std::to_string(number) + "LL})";
    }
    case json::value_t::number_unsigned:
        return "nlohmann::json(std::uint64_t{" + std::to_string(value.get<uint64_t>()) + "ULL})";
    case json::value_t::number_float:
        return "nlohmann::json(" + cpp_double(value.get<double>()) + ")";
    case json::value_t::string:
        return "nlohmann::json(std::string(" + cpp_string_view(value.get_ref<const std::string&>()) + "))";
    case json::value_t::array: {
        // Arrays and objects become immediately invoked lambdas, so each nested element is still a
        // single expression; the same layout recurses for nested values.
        std::string out = "[] {\n        nlohmann::json array = nlohmann::json::array();\n";
        for (const auto& element : value)
            out += "        array.push_back(" + cpp_json_expression(element) + ");\n";
        return out + "        return array;\n    }()";
    }
    case json::value_t::object: {
        // Built key by key; the object keeps its keys in ascending order whatever the insertion order.
        std::string out = "[] {\n        nlohmann::json object = nlohmann::json::object();\n";
        for (const auto& [key, element] : value.items())
            out += "        object.emplace(std::string(" + cpp_string_view(key) + "), " + cpp_json_expression(element)
                + ");\n";
        return out + "        return object;\n    }()";
    }
    // Binary and discarded values both fall through to a default-constructed json, which is null.
    case json::value_t::binary:
    case json::value_t::discarded:
        break;
    }
    return "nlohmann::json()";
}

std::string cpp_window_settings_statements(const context::WindowSettings& settings, std::string_view variable,
                                           std::string_view indent)
{
    std::string out;
// For each member/key pair that the field-list macro passes, one line "<indent><variable>.<member>
// = <expr>;" is appended. The key is not used here.
#define QM_WINDOW_EMIT(member, key) \
    out += std::string(indent) + std::string(variable) + "." #member " = " + emit(settings.member) + ";\n";
    QM_WINDOW_SETTINGS_FIELDS(QM_WINDOW_EMIT)
#undef QM_WINDOW_EMIT
    return out;
}

} // namespace qm::gen

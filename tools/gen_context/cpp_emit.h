#pragma once
// Turning values into C++ source text for the generated files.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/window_settings.h"

namespace qm::gen {

// A string literal that yields exactly these bytes, with its length given, so an
// embedded NUL or a following hex digit cannot change it: std::string_view("a\0b", 3).
std::string cpp_string_view(std::string_view text);
// A plain literal "..." for texts without NUL (for std::string and const char*).
std::string cpp_string_literal(std::string_view text);
// An exact double literal: 1440.0, or a hexadecimal float where decimal would round.
std::string cpp_double(double value);
// A brace list of the bytes, 16 a line: {0x1b, 0x2e, ...}.
std::string cpp_byte_list(std::span<const uint8_t> bytes);

// An expression that builds this JSON value at run time, key by key.
std::string cpp_json_expression(const nlohmann::json& value);

// Statements that fill the WindowSettings variable `variable` field by field;
// URLs go through qm::context::expect_built.
std::string cpp_window_settings_statements(const context::WindowSettings& settings, std::string_view variable,
                                           std::string_view indent);

} // namespace qm::gen

#pragma once
// Why a window label pattern of the access tables did not compile, and the
// report that ends the process when a built-in constant fails to convert while
// the context is being built.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "base/result.h"

namespace qm::context {

// Where in the source a call was made. std::source_location where the standard
// library offers it; compiler built-ins where it does not (clang 14 with
// libstdc++ 12, used for the fuzz builds).
struct SourcePosition {
    const char* file = "";
    std::uint32_t line = 0;
    std::uint32_t column = 0;

#if defined(__cpp_lib_source_location)
    constexpr SourcePosition() = default;
    constexpr SourcePosition(const char* file_name, std::uint32_t line_number, std::uint32_t column_number)
        : file(file_name), line(line_number), column(column_number)
    {
    }
    constexpr SourcePosition(const std::source_location& where)
        : file(where.file_name()), line(where.line()), column(where.column())
    {
    }
    static constexpr SourcePosition current(std::source_location where = std::source_location::current())
    {
        return SourcePosition(where);
    }
#else
    static constexpr SourcePosition current(const char* file_name = __builtin_FILE(),
                                            std::uint32_t line_number = __builtin_LINE(),
                                            std::uint32_t column_number = __builtin_COLUMN())
    {
        return {file_name, line_number, column_number};
    }
#endif
};

struct WindowPatternError {
    std::size_t pos = 0; // byte offset in the pattern text
    std::string msg;

    bool operator==(const WindowPatternError&) const = default;
};

// Writes the debug form: WindowPatternError { pos: 3, msg: "..." }.
void format_pattern_error(const WindowPatternError& error, std::ostream& out);
std::string format_pattern_error(const WindowPatternError& error);

// The debug form of an error value: Error { message: "..." }.
std::string debug_form(const Error& error);

// `text` in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

// Reports that a conversion expected to succeed failed, with the construction
// thread's name and the source position, then aborts the process: the context
// is built from constants checked when the shell was built, so this is a
// broken build, and nothing half-built may survive.
[[noreturn]] void report_construction_failure(std::string_view error_debug_form,
                                              SourcePosition where = SourcePosition::current());

// The value of a conversion that cannot fail with the shipped constants.
template <typename T>
T expect_built(Result<T> result, SourcePosition where = SourcePosition::current())
{
    if (!result.ok())
        report_construction_failure(debug_form(result.error()), where);
    return std::move(result).value();
}

} // namespace qm::context

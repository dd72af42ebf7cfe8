/*
 * Produces debug-style text for errors and ends the process when a conversion of built-in
 * constants fails. debug_quoted escapes the text, and both format_pattern_error overloads and
 * debug_form wrap it in a record-like form. report_construction_failure prints one message with
 * the thread label and source position to stderr, then aborts.
 */
#include "context/window_pattern_error.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "context/context_thread.h"

namespace qm::context {

std::string debug_quoted(std::string_view text)
{
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        case '\0': quoted += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
                quoted += escaped;
            } else {
                quoted += c;
            }
        }
    }
    quoted += '"';
    return quoted;
}

void format_pattern_error(const WindowPatternError& error, std::ostream& out)
{
    out << "WindowPatternError { pos: " << error.pos << ", msg: " << debug_quoted(error.msg) << " }";
}

// The string form runs the stream form into a string stream, so both always produce the same text.
std::string format_pattern_error(const WindowPatternError& error)
{
    std::ostringstream out;
    format_pattern_error(error, out);
    return out.str();
}

std::string debug_form(const Error& error)
{
    return "Error { message: " + debug_quoted(error.message()) + " }";
}

void report_construction_failure(std::string_view error_debug_form, SourcePosition where)
{
    const std::string thread = current_thread_label();
    // "%.*s" prints exactly the view's length, since a string_view need not end in a null byte.
    std::fprintf(stderr, "thread '%s' panicked at %s:%u:%u:\ncalled `Result::unwrap()` on an `Err` value: %.*s\n",
                 thread.c_str(), where.file, static_cast<unsigned>(where.line), static_cast<unsigned>(where.column),
                 static_cast<int>(error_debug_form.size()), error_debug_form.data());
    // Flushes before abort so the message is fully written before the process ends.
    std::fflush(stderr);
    std::abort();
}

} // namespace qm::context

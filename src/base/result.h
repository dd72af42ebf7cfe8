/*
 * Result<T> holds either a value or an Error in one variant; Result<void> holds only an optional
 * Error, and an empty one means success. Both convert implicitly from their payload, so a function
 * returns a plain value or Error(...) directly. QM_TRY and QM_TRY_VOID hand an error up to the
 * caller's own Result.
 */
#pragma once
// Errors are values: a Result holds either a value or an Error whose message is
// the text that travels upward (and is printed where a caller reports it).

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qm {

class Error {
public:
    explicit Error(std::string message) : m_message(std::move(message)) {}
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The asserts check only in builds without NDEBUG. Otherwise, reading the wrong side makes
    // std::get throw std::bad_variant_access.
    T& value() & { assert(ok()); return std::get<0>(m_state); }
    const T& value() const& { assert(ok()); return std::get<0>(m_state); }
    // The rvalue overload moves the value out, which QM_TRY relies on to yield the value without
    // copying.
    T&& value() && { assert(ok()); return std::get<0>(std::move(m_state)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(m_state); }
    const std::string& error_message() const { return error().message(); }

private:
    std::variant<T, Error> m_state;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { assert(!ok()); return *m_error; }
    const std::string& error_message() const { return error().message(); }

private:
    std::optional<Error> m_error;
};

inline Result<void> success() { return {}; }

} // namespace qm

// Propagates an error from an expression returning a Result; yields the value.
#define QM_TRY(expr)                                              \
    ({                                                            \
        auto _qm_try_result = (expr);                             \
        if (!_qm_try_result.ok()) return _qm_try_result.error();  \
        std::move(_qm_try_result).value();                        \
    })
// The do/while(0) makes the macro one statement, so it fits under an unbraced if. QM_TRY is a
// statement expression instead, a GCC and Clang extension, so that it can yield a value.
#define QM_TRY_VOID(expr)                                         \
    do {                                                          \
        auto _qm_try_result = (expr);                             \
        if (!_qm_try_result.ok()) return _qm_try_result.error();  \
    } while (0)

#pragma once
// Building the context on a thread of its own: the constructor of the embedded
// tables wants a bigger stack than the main thread can promise, and the main
// thread does nothing else meanwhile.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "context/shell_context.h"

namespace qm::context {

inline constexpr std::string_view CONTEXT_THREAD_NAME = "creating generated shell context";
inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Nothing
// when the thread ended without a context (the build threw). A thread that
// cannot be created is fatal: a message on standard error, then abort.
std::optional<ShellContext> try_build_on_context_thread(std::function<ShellContext()> build);

// As above; a thread that ends without a context writes one line on standard
// error and exits the process with status 101.
ShellContext build_context_on_thread(std::function<ShellContext()> build);

// The name of the calling thread as the shell knows it: the full context thread
// name on that thread, otherwise what the system holds (at most 15 bytes).
std::string current_thread_label();

} // namespace qm::context

/*
 * Runs the context build on a pthread with a larger stack and waits for it, passing the builder in
 * and the result out through a JoinPacket on the caller's stack; the packet outlives the thread
 * because the caller joins before returning. An exception from the builder leaves the result
 * empty, which build_context_on_thread turns into a process exit. The thread records its full name
 * in a thread-local label that current_thread_label prefers over the system name.
 */
#include "context/context_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qm::context {
namespace {

// The system keeps 15 bytes of a thread name; the shell's own reports use the full one.
thread_local std::string_view t_thread_label;

struct JoinPacket {
    std::function<ShellContext()> build;
    std::optional<ShellContext> result;
};

void* context_thread_main(void* argument)
{
    auto* packet = static_cast<JoinPacket*>(argument);
    t_thread_label = CONTEXT_THREAD_NAME;
    // Cut to 15 bytes because the system name buffer holds 16 including the terminating NUL.
    const std::string os_name(CONTEXT_THREAD_NAME.substr(0, 15));
    pthread_setname_np(pthread_self(), os_name.c_str());
    try {
        packet->result.emplace(packet->build());
    } catch (...) {
        // The slot stays empty; the waiting thread reports it.
    }
    return nullptr;
}

} // namespace

std::optional<ShellContext> try_build_on_context_thread(std::function<ShellContext()> build)
{
    JoinPacket packet{std::move(build), std::nullopt};

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int status = pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK_SIZE);
    pthread_t thread;
    // A failed stack-size setting skips creation and reaches the same abort as a failed create.
    if (status == 0)
        status = pthread_create(&thread, &attributes, context_thread_main, &packet);
    pthread_attr_destroy(&attributes);
    if (status != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(status));
        std::abort();
    }
    pthread_join(thread, nullptr);
    return std::move(packet.result);
}

ShellContext build_context_on_thread(std::function<ShellContext()> build)
{
    std::optional<ShellContext> context = try_build_on_context_thread(std::move(build));
    if (!context) {
        std::fputs("the generated context failed during its creation\n", stderr);
        std::exit(101);
    }
    return std::move(*context);
}

std::string current_thread_label()
{
    if (!t_thread_label.empty())
        return std::string(t_thread_label);
    // Sixteen bytes hold a 15-byte system name plus NUL; a failed call or an empty name yields
    // "<unnamed>".
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0')
        return name;
    return "<unnamed>";
}

} // namespace qm::context

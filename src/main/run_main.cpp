// `run` lives with the process entry, apart from run_shell: it is the one place that
// names the generated context, so one executable is built per configuration document
// (tests of the shell's start sequence hand run_shell contexts of their own).
#include "lib/run.h"

#include "context/context_thread.h"
#include "context/generated_context.h"

namespace qm::shell {

void run(std::unique_ptr<platform::Backend> backend)
{
    // The start claims its name on the session bus before anything else it does; the
    // connection is made meanwhile, while the context builds.
    backend->start_bus_connection();
    context::ShellContext context = context::build_context_on_thread(
        [] { return generated::build_context(generated::embedded_asset_table()); });
    run_shell_to_the_end(std::move(context), std::move(backend));
}

} // namespace qm::shell

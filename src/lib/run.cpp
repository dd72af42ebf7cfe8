#include "lib/run.h"

#include "lib/events.h"
#include "lib/setup.h"
#include "orq_update/orq_update.h"
#include "platform/components/http_component.h"
#include "platform/components/opener_component.h"
#include "platform/components/updater_component.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define QM_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QM_LEAK_CHECKED 1
#endif
#endif
#if QM_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace qm::shell {

namespace {

constexpr std::string_view UPDATER_SECTION = "updater";

// A sanitizer build reports leaks from an exit handler, which _exit skips: the
// check runs here instead (and ends the process when it finds one).
void check_for_leaks()
{
#if QM_LEAK_CHECKED
    __lsan_do_leak_check();
#endif
}

[[noreturn]] void fail_build(const Error& error)
{
    std::fprintf(stderr, "%.*s: %s\n", int(BUILD_FAILURE_MESSAGE.size()), BUILD_FAILURE_MESSAGE.data(),
                 error.message().c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace

bool updater_enabled(const context::ComponentSettings& settings)
{
    return settings.contains(std::string(UPDATER_SECTION));
}

platform::WindowStateSettings window_state_settings()
{
    platform::WindowStateSettings settings;
    settings.filename = std::string(WINDOW_STATE_FILE);
    settings.flags = platform::StateFlags::All;
    settings.filter = window_state_filter;
    return settings;
}

platform::AppBuilder shell_builder(bool updater_enabled)
{
    platform::AppBuilder builder;
    builder.single_instance();
    // When the update service is off the updater component does not exist at all.
    if (updater_enabled)
        builder.register_component(std::make_shared<platform::UpdaterComponent>());
    builder.invoke_handler(orq_update::handle_invoke);
    builder.register_component(std::make_shared<platform::HttpComponent>());
    builder.register_component(std::make_shared<platform::OpenerComponent>());
    builder.register_component(std::make_shared<platform::WindowStateComponent>(window_state_settings()));
    builder.setup(make_setup_hook(updater_enabled));
    builder.on_window_event(on_main_window_event);
    return builder;
}

Result<platform::App> build_shell(context::ShellContext context, std::unique_ptr<platform::Backend> backend)
{
    bool enabled = updater_enabled(context.config.components);
    return shell_builder(enabled).build(std::move(context), std::move(backend));
}

namespace {

platform::App build_or_fail(context::ShellContext context, std::unique_ptr<platform::Backend> backend)
{
    auto app = build_shell(std::move(context), std::move(backend));
    if (!app)
        fail_build(app.error());
    return std::move(app).value();
}

} // namespace

int run_shell(context::ShellContext context, std::unique_ptr<platform::Backend> backend)
{
    return build_or_fail(std::move(context), std::move(backend)).run(on_run_event);
}

void run_shell_to_the_end(context::ShellContext context, std::unique_ptr<platform::Backend> backend)
{
    // The application is never taken down: its backend keeps catching the quit
    // signals until the process is gone, so a second SIGTERM during the rest of the
    // exit (the leak check of a sanitizer build, say) changes nothing.
    platform::App app = build_or_fail(std::move(context), std::move(backend));
    end_process(app.run(on_run_event));
}

void end_process(int status)
{
    // When the loop has ended, everything the shell keeps is written: the run events
    // saved the window state, installed a waiting update and wrote the fetch
    // component's cookie jar, and the engine's processes write the site data
    // (cookies, local storage) themselves when this process goes, whichever way it
    // goes. What exit() would still do is run the exit handlers and static
    // destructors, and those tear down libraries that other threads may be using at
    // this very moment: the detached update worker can be inside libcurl loading the
    // system's certificate store (OpenSSL's clean-up frees it under its feet), which
    // nothing can interrupt or bound in time. So the process ends here, without them.
    std::fflush(nullptr);
    check_for_leaks();
    _exit(status);
}

} // namespace qm::shell

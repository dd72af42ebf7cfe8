/*
 * Runs the update service's background side. start_update_worker registers the shared Ready and
 * starts a detached thread that loops check_and_download, sleeping between cycles. Each cycle
 * builds an updater from the registered component, pointed at the ORQ_UPDATE_FEED address when
 * that is set, and checks for an offer. It skips a version already waiting, and otherwise
 * downloads the offer, stores it in Ready under the lock and tells the main window.
 * install_pending_update, the exit step, takes the stored update out of Ready and installs it with
 * the lock held, so no cycle can store a newer one meanwhile. Reports go to standard error.
 */
#include "orq_update/worker.h"

#include "base/url.h"
#include "orq_update/orq_update.h"
#include "orq_update/ready.h"
#include "orq_update/status.h"
#include "platform/components/updater_component.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <string>
#include <string_view>

namespace qm::orq_update {

namespace {

void print_line(const std::string& line)
{
    // One write per line so lines of different threads never interleave.
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Reads each sequence's length from its lead byte: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx
// three, 11110xxx four. It refuses bad lead or continuation bytes, cut-off sequences, overlong
// forms, surrogates and values above U+10FFFF. Example: C0 80 decodes to 0, which is under 0x80
// for two bytes, so it is refused as overlong.
bool is_valid_utf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        // 0x7F >> length keeps only the lead byte's payload bits: 0x1F (five bits) for length 2,
        // 0x0F for 3 and 0x07 for 4.
        uint32_t code_point = length == 1 ? byte : byte & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            auto continuation = static_cast<unsigned char>(text[i + k]);
            if ((continuation & 0xC0) != 0x80)
                return false;
            code_point = (code_point << 6) | (continuation & 0x3F);
        }
        bool overlong = (length == 2 && code_point < 0x80) || (length == 3 && code_point < 0x800)
            || (length == 4 && code_point < 0x10000);
        if (overlong || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// The feed override: unset, empty or not valid Unicode means none.
std::optional<std::string> feed_override()
{
    const char* value = std::getenv("ORQ_UPDATE_FEED");
    if (!value || !*value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

// Lets a cycle skip an offer whose version already waits. The lock is released before any download
// starts.
bool same_version_waiting(Ready& ready, const std::string& version)
{
    std::lock_guard guard(ready.lock);
    return ready.pending && ready.pending->offer.version == version;
}

// What the thread "orq-update" owns for its whole life.
struct WorkerStart {
    platform::AppHandle app;
    Sleeper sleep;
};

void* update_thread_main(void* argument)
{
    // Takes ownership of the block that start_update_worker allocated, so it is freed if the loop
    // ever returns.
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(argument));
    // Named from inside: a detached thread's id is not ours to use once it runs.
    pthread_setname_np(pthread_self(), "orq-update");
    update_worker_loop(start->app, start->sleep);
    return nullptr;
}

} // namespace

void sleep_full_period(std::chrono::seconds period)
{
    timespec remaining{static_cast<time_t>(period.count()), 0};
    // When a signal interrupts nanosleep, it writes the time still left into remaining, so the
    // loop resumes the wait instead of starting it again. Any other error ends the sleep early.
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

Result<void> check_and_download(const platform::AppHandle& app)
{
    auto component = app.component<platform::UpdaterComponent>();
    if (!component)
        return Error("the updater component is not registered");
    auto builder = component->make_updater();

    if (auto feed = feed_override()) {
        auto url = base::Url::parse(*feed);
        if (!url.ok())
            return Error("ORQ_UPDATE_FEED: " + url.error_message());
        QM_TRY_VOID(builder.set_endpoints({std::move(url).value()}));
    }

    auto updater = QM_TRY(builder.finish());
    auto offer = QM_TRY(updater.check());
    if (!offer)
        return success();

    auto ready = try_ready_state(app);
    if (!ready)
        return Error("the pending-update state is not registered");
    // An offer equal to the waiting version is not downloaded again. An offer with a different
    // version replaces the waiting one once it has been downloaded.
    if (same_version_waiting(*ready, offer->version))
        return success();

    auto bytes = QM_TRY(platform::updater::download(*offer, {}));
    std::string version = offer->version;
    {
        std::lock_guard guard(ready->lock);
        ready->pending = PendingUpdate{std::move(*offer), std::move(bytes)};
    }
    print_line("orq-update: " + version + " downloaded, installs on quit");

    auto args = make_update_event_args(UPDATE_EVENT, {"ready", version});
    // If the payload cannot be built or the emit fails, only the announcement is lost. The update
    // stays stored, and the status command still reports it.
    if (args.ok())
        (void)app.emit_to("main", args->event, std::move(args->payload));
    return success();
}

void update_worker_loop(const platform::AppHandle& app, const Sleeper& sleep, std::optional<std::size_t> cycles)
{
    // With cycles set to 2, cycle 0 runs and then sleeps, and cycle 1 runs. The break at done + 1
    // == 2 skips the trailing sleep, so tests do not wait after the last cycle.
    for (std::size_t done = 0; !cycles || done < *cycles; ++done) {
        auto cycle = check_and_download(app);
        if (!cycle.ok())
            print_line("orq-update: check failed: " + cycle.error_message());
        if (cycles && done + 1 == *cycles)
            break;
        sleep(CHECK_PERIOD);
    }
}

std::shared_ptr<Ready> try_ready_state(const platform::AppHandle& app)
{
    return app.try_state<Ready>();
}

void start_update_worker(const platform::AppHandle& app)
{
    start_update_worker(app, sleep_full_period);
}

void start_update_worker(const platform::AppHandle& app, Sleeper sleep)
{
    // Registered before the thread exists, so every cycle finds it; a second call
    // keeps the first Ready with whatever it holds.
    (void)app.manage(std::make_shared<Ready>());

    pthread_attr_t attributes;
    // If the attributes cannot be set up, no thread starts, and Ready stays registered but empty.
    if (pthread_attr_init(&attributes) != 0)
        return;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 2 * 1024 * 1024);
    // Owned by the new thread once pthread_create succeeds. It is deleted here only when creation
    // fails.
    auto* start = new WorkerStart{app, std::move(sleep)};
    pthread_t thread;
    if (pthread_create(&thread, &attributes, update_thread_main, start) != 0) {
        // The service then never checks; the status command answers "none".
        delete start;
    }
    pthread_attr_destroy(&attributes);
}

void install_pending_update(const platform::AppHandle& app)
{
    auto ready = try_ready_state(app);
    if (!ready)
        return;
    std::lock_guard guard(ready->lock);
    if (!ready->pending)
        return;
    // The update is moved out and the slot is cleared before installing, so a second call finds
    // nothing and returns.
    PendingUpdate update = std::move(*ready->pending);
    ready->pending.reset();

    auto component = app.component<platform::UpdaterComponent>();
    auto say = [](const std::string& text) { print_line("orq-update: " + text); };
    auto installed = component ? component->install(update.offer, update.bytes, say)
                               : Result<void>(Error("the updater component is not registered"));
    if (installed.ok())
        print_line("orq-update: " + update.offer.version + " installed");
    else
        print_line("orq-update: install failed: " + installed.error_message());
}

} // namespace qm::orq_update

#pragma once
// The update service end to end on the simulated platform: an application with the
// updater component (its feed on a local HTTPS server, its key a real minisign key),
// the shell's command handler, and the windows "main" and "signin-0" showing local
// pages. Releases are real signed archives served by the same server.

#include "orq_update/orq_update.h"
#include "orq_update/ready.h"
#include "orq_update/worker.h"
#include "platform/components/updater_component.h"
#include "platform/core.h"
#include "platform/sim/sim_backend.h"
#include "platform/window.h"
#include "support/https_server.h"
#include "support/minisign_tool.h"
#include "support/scoped_env.h"

#include "../platform/sim_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::orq_update::testing {

using platform::AppHandle;
using platform::sim::SimBackend;

inline constexpr std::string_view LOCAL = "qmshell://localhost";
inline constexpr std::string_view REMOTE = "https://app.example.com";
inline constexpr std::string_view FEED_PATH = "/qm-desktop/latest.json";
inline constexpr std::string_view RUNNING_VERSION = "1.0.1";

enum class UpdaterSetting { Enabled, Disabled };

// One key for the whole program: making keys runs the minisign tool.
inline const test::MinisignKey& signing_key()
{
    static const test::MinisignKey key;
    return key;
}

inline std::vector<uint8_t> to_bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

// Only while no worker thread is running a cycle (the worker reads the environment).
using test::ScopedEnv;

// Records the pauses the loop asks for instead of taking them.
struct RecordingSleeper {
    std::vector<std::chrono::seconds> pauses;
    Sleeper sleeper()
    {
        return [this](std::chrono::seconds period) { pauses.push_back(period); };
    }
};

class UpdateService : public ::testing::Test {
protected:
    // No test inherits a feed override from the environment it runs in.
    ScopedEnv no_override{"ORQ_UPDATE_FEED", std::nullopt};
    test::HttpsServer server;
    platform::testing::SimApp fixture;
    // The updater component's limits; a test may lower them before run().
    platform::updater::UpdaterLimits limits;

    std::string feed_url() const { return server.url(FEED_PATH); }
    static std::string release_path(std::string_view version)
    {
        return "/releases/app-" + std::string(version) + ".tar.gz";
    }

    // The feed offers `version`; its archive is served with a signature made over
    // `signed_bytes` (the archive itself unless given).
    void offer(std::string_view version, const std::vector<uint8_t>& archive,
               std::optional<std::vector<uint8_t>> signed_bytes = std::nullopt)
    {
        const std::string path = release_path(version);
        server.route(std::string(FEED_PATH), feed_answer(version, signed_bytes ? *signed_bytes : archive, server.url(path)));
        server.route(path, {.status = 200, .body = std::string(archive.begin(), archive.end())});
    }
    // The feed's answer offering `version` at `download_url`, signed over `signed_bytes`.
    static test::CannedResponse feed_answer(std::string_view version, const std::vector<uint8_t>& signed_bytes,
                                            const std::string& download_url)
    {
        nlohmann::json manifest = {{"version", std::string(version)},
                                   {"notes", "notes of " + std::string(version)},
                                   {"url", download_url},
                                   {"signature", signing_key().sign(signed_bytes)}};
        return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = manifest.dump()};
    }
    void answer_feed(int status) { server.route(std::string(FEED_PATH), {.status = status}); }

    // How many times the archive of `version` was fetched.
    size_t downloads_of(std::string_view version) const
    {
        size_t count = 0;
        for (const auto& request : server.requests())
            count += request.target == release_path(version);
        return count;
    }
    std::vector<std::string> requested_targets() const
    {
        std::vector<std::string> targets;
        for (const auto& request : server.requests())
            targets.push_back(request.target);
        return targets;
    }

    context::ShellContext update_context()
    {
        auto context = platform::testing::make_context();
        context.package.version = base::SemVer::parse(RUNNING_VERSION).value();
        // The executable that the test archives' bundles hold.
        context.config.main_binary_name = "example";
        context.config.components["updater"] = {{"endpoints", {feed_url()}},
                                                {"pubkey", signing_key().pubkey_b64()},
                                                {"dangerousAcceptInvalidCerts", true},
                                                {"windows", {{"installMode", "passive"}}}};
        // Local pages of any window may listen, so that the event's target is what
        // keeps it from "signin-0".
        for (const char* command : {"plugin:event|listen", "plugin:event|unlisten"})
            context.tables.allowed[command].push_back(platform::testing::local_grant("*"));
        context.tables.build_scope_state_cache();
        return context;
    }

    // Builds and runs the application; `scenario` runs on the main thread once the
    // loop is ready. With the updater enabled the component is registered (Ready is
    // not: start_update_worker or the test registers it).
    void run(UpdaterSetting updater, std::function<void(AppHandle, SimBackend&)> scenario)
    {
        if (updater == UpdaterSetting::Enabled)
            fixture.builder.register_component(std::make_shared<platform::UpdaterComponent>(limits));
        fixture.builder.invoke_handler(handle_invoke);
        fixture.builder.setup([](AppHandle& app) -> Result<void> {
            QM_TRY_VOID(platform::WindowBuilder(app, "main", platform::AssetPath{"index.html"}).build());
            QM_TRY_VOID(platform::WindowBuilder(app, "signin-0", platform::AssetPath{"index.html"}).build());
            return success();
        });
        auto app = fixture.build(update_context());
        ASSERT_TRUE(app.ok()) << app.error_message();
        AppHandle handle = app->handle();
        fixture.sim->set_scenario([handle, scenario](SimBackend& sim) { scenario(handle, sim); });
        app->run({});
    }
};

// The version waiting in Ready with its archive, if any.
struct Waiting {
    std::string version;
    std::vector<uint8_t> archive;
};
inline std::optional<Waiting> waiting_update(const AppHandle& app)
{
    auto ready = try_ready_state(app);
    if (!ready)
        return std::nullopt;
    std::lock_guard guard(ready->lock);
    if (!ready->pending)
        return std::nullopt;
    const auto& bytes = ready->pending->bytes;
    return Waiting{ready->pending->offer.version, {bytes.begin(), bytes.end()}};
}

// Expects `version` with exactly `archive` waiting in Ready.
inline void expect_waiting(const AppHandle& app, std::string_view version, const std::vector<uint8_t>& archive)
{
    auto waiting = waiting_update(app);
    ASSERT_TRUE(waiting) << "nothing waits";
    EXPECT_EQ(waiting->version, version);
    EXPECT_EQ(waiting->archive, archive);
}

// The status command as the page at `origin` in `window` sees it: the answer's body.
inline std::string ask_status(SimBackend& sim, const AppHandle& app,
                              std::string_view origin = LOCAL, std::string_view window = "main",
                              std::string_view command = "orq_update_status", std::string_view args = "")
{
    auto response = sim.invoke(std::string(window), origin, command, args, app.invoke_key());
    if (!response.answered)
        return "<unanswered>";
    return (response.ok ? "" : "failed: ") + response.body;
}

// A page registers handler `id` for "orq-update"; answers the bridge's body.
inline std::string listen_for_updates(SimBackend& sim, const AppHandle& app,
                                      std::string_view window, std::string_view origin, uint64_t id)
{
    nlohmann::json args = {{"event", "orq-update"}, {"handler", id}};
    auto response = sim.invoke(std::string(window), origin, "plugin:event|listen", args.dump(), app.invoke_key());
    return (response.ok ? "" : "failed: ") + response.body;
}

// The script that hands "orq-update" for `version` to a page's handler `id`.
inline std::string update_delivery(uint64_t id, std::string_view version)
{
    nlohmann::json payload = {{"state", "ready"}, {"version", std::string(version)}};
    return platform::detail::event_dispatch_script("orq-update", {id}, payload.dump());
}

// What `body` wrote to standard error.
inline std::string captured_stderr(const std::function<void()>& body)
{
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
}

} // namespace qm::orq_update::testing

#pragma once
// Runs the shell on the simulated platform: the shipped context (or a variation of
// it), per-test application folders, and the loop driven by a scenario.

#include "context/context_thread.h"
#include "context/generated_context.h"
#include "lib/events.h"
#include "lib/popup.h"
#include "lib/run.h"
#include "platform/core.h"
#include "platform/sim/sim_backend.h"
#include "test_urls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qm::shell::test {

namespace fs = std::filesystem;
namespace sim = platform::sim;

inline context::ShellContext shipped_context()
{
    return context::build_context_on_thread(
        [] { return generated::build_context(generated::embedded_asset_table()); });
}

// Most tests need no update worker: the shipped context without its "updater" section.
inline context::ShellContext context_without_updater()
{
    context::ShellContext context = shipped_context();
    context.config.components.erase("updater");
    return context;
}

inline context::WindowSettings& main_settings(context::ShellContext& context)
{
    for (auto& window : context.config.app.windows)
        if (window.label == "main")
            return window;
    ADD_FAILURE() << "the context has no main window";
    return context.config.app.windows.front();
}

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class ShellOnSim : public ::testing::Test {
protected:
    using Scenario = std::function<void(sim::SimBackend&, platform::AppHandle&)>;

    void SetUp() override
    {
        // A death test's child runs SetUp again but never reaches TearDown: its
        // folder goes inside the parent's, which the parent's TearDown removes. The
        // variable is set only from here to TearDown, so only such a child sees it.
        const char* parent_root = std::getenv(k_parent_root_variable);
        fs::path base = parent_root ? fs::path(parent_root) : fs::path(::testing::TempDir());
        std::string pattern = (base / "qm-shell-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        setenv(k_parent_root_variable, m_root.c_str(), 1);
        setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
        unsetenv("ORQ_UPDATE_FEED");
        POPUP_COUNTER = 0;
    }

    void TearDown() override
    {
        handle.reset();
        app.reset();
        unsetenv(k_parent_root_variable);
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    const fs::path& root() const { return m_root; }
    // The application-support folder of the shipped identifier.
    fs::path app_folder() const { return m_root / "data" / "com.quillmoor.desktop"; }
    fs::path marker() const { return app_folder() / ".first-run-done"; }
    fs::path state_file() const { return app_folder() / ".window-state.json"; }

    // Builds the shell on a fresh simulated platform and runs its loop; `scenario`
    // runs once the loop is ready. Fatal start-up errors are recorded instead of
    // ending the test program.
    int run(context::ShellContext context, Scenario scenario = {})
    {
        handle.reset();
        app.reset();
        fatal_messages.clear();
        auto backend = std::make_unique<sim::SimBackend>();
        sim = backend.get();
        auto built = build_shell(std::move(context), std::move(backend));
        if (!built.ok()) {
            ADD_FAILURE() << built.error_message();
            return -1;
        }
        app.emplace(std::move(built).value());
        handle.emplace(app->handle());
        handle->core()->fatal = [this](const std::string& message) { fatal_messages.push_back(message); };
        sim->set_scenario([this, scenario](sim::SimBackend& backend) {
            if (scenario)
                scenario(backend, *handle);
        });
        return app->run(on_run_event);
    }

    sim::SimBackend* sim = nullptr;
    std::optional<platform::App> app;
    std::optional<platform::AppHandle> handle;
    std::vector<std::string> fatal_messages;

private:
    static constexpr const char* k_parent_root_variable = "QM_SHELL_TEST_PARENT_ROOT";
    fs::path m_root;
};

} // namespace qm::shell::test

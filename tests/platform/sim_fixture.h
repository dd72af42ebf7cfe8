#pragma once
// A small application on the simulated platform: a context with chosen windows and
// grants, a builder, and the backend's driver kept at hand.

#include "context/shell_context.h"
#include "platform/app.h"
#include "platform/core.h"
#include "platform/sim/sim_backend.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform::testing {

inline base::Glob glob(std::string_view pattern)
{
    return std::get<base::Glob>(base::Glob::compile(pattern));
}

// A grant for local pages of the windows matching `window`.
inline context::CommandGrant local_grant(std::string_view window = "main",
                                         std::optional<uint64_t> scope = std::nullopt)
{
    context::CommandGrant grant;
    grant.windows.push_back(glob(window));
    grant.scope_id = scope;
    return grant;
}

inline context::ShellContext make_context(std::vector<context::WindowSettings> windows = {})
{
    context::ShellContext context;
    context.config.product_name = "Quillmoor";
    context.config.identifier = "com.example.quillmoor-test";
    context.package.name = "Quillmoor";
    context.config.app.windows = std::move(windows);
    return context;
}

inline context::WindowSettings window_settings(std::string label, bool create)
{
    context::WindowSettings settings;
    settings.label = std::move(label);
    settings.create = create;
    return settings;
}

// The per-user data and caches folders (XDG_DATA_HOME, XDG_CACHE_HOME) in a folder
// of the test's own, "data" and "cache" under `temp`, while this lives.
class PrivateUserFolders {
public:
    PrivateUserFolders()
    {
        for (auto [name, folder] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"}}) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            setenv(name, (temp.path() / folder).c_str(), 1);
        }
    }
    ~PrivateUserFolders()
    {
        for (auto& [name, value] : m_saved)
            value ? (void)setenv(name, value->c_str(), 1) : (void)unsetenv(name);
    }
    PrivateUserFolders(const PrivateUserFolders&) = delete;
    PrivateUserFolders& operator=(const PrivateUserFolders&) = delete;

    test::TempDir temp;

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
};

// Owns the backend until build() hands it over; `sim` stays valid for the test.
struct SimApp {
    AppBuilder builder;
    std::unique_ptr<sim::SimBackend> backend = std::make_unique<sim::SimBackend>();
    sim::SimBackend* sim = backend.get();

    Result<App> build(context::ShellContext context) { return builder.build(std::move(context), std::move(backend)); }
};

} // namespace qm::platform::testing

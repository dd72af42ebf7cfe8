#pragma once
// The updater as a component: takes its settings from the "updater" section of the
// component settings, and makes updaters that check the feed, download and verify;
// it installs a verified archive over the application bundle.

#include "base/result.h"
#include "platform/component.h"
#include "platform/updater/install.h"
#include "platform/updater/settings.h"
#include "platform/updater/updater.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qm::platform {

class UpdaterComponent final : public Component {
public:
    // `limits`: how long its requests may stall and how large their bodies may be.
    explicit UpdaterComponent(const updater::UpdaterLimits& limits = {}) : m_limits(limits) {}

    std::string_view name() const override { return "updater"; }
    // Reads the settings; configured endpoints that break the endpoint rule fail the build.
    Result<void> initialize(AppHandle& app) override;
    // Its page commands (check, download, install, download_and_install) are not
    // offered to pages by this shell; none of them is granted either.
    bool invoke(std::string_view command, Invoke& call) override;

    // A new, unfinished updater carrying the settings and the running version.
    updater::UpdaterBuilder make_updater() const;

    // Verifies the archive once more and replaces the bundle the offer names with it,
    // provided it holds the application's executable. `notice` hears where a backup that
    // may hold the only copy of the app is kept.
    Result<void> install(const updater::UpdateOffer& offer, std::span<const uint8_t> archive,
        updater::InstallNotice notice = {}) const;

private:
    updater::UpdaterLimits m_limits;
    std::optional<updater::UpdaterSettings> m_settings;
    std::string m_running_version;
    std::string m_main_binary_name; // what an update's Contents/MacOS must hold
};

} // namespace qm::platform

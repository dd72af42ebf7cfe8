/*
 * Reads the "updater" section of the component settings once, at initialize, and keeps it with the
 * running version and the main binary name; make_updater and install then work from that stored
 * state. make_updater falls back to default settings when initialize has stored none. install
 * checks the archive against the offer once more, then hands it to the installer.
 */
#include "platform/components/updater_component.h"

#include "context/shell_context.h"
#include "platform/app.h"
#include "platform/updater/install.h"

namespace qm::platform {

Result<void> UpdaterComponent::initialize(AppHandle& app)
{
    auto& components = app.context().config.components;
    auto section = components.find("updater");
    // A missing "updater" section is read as an empty object, so it goes through the same checks
    // as a configured one.
    auto settings = updater::UpdaterSettings::from_json(section != components.end() ? section->second
                                                                                    : nlohmann::json::object());
    // The platform names the component in front of the failure.
    if (!settings.ok())
        return settings.error();
    m_settings = std::move(settings).value();
    m_running_version = app.context().package.version.to_string();
    m_main_binary_name = app.context().config.main_binary_name;
    return success();
}

bool UpdaterComponent::invoke(std::string_view, Invoke&)
{
    return false;
}

updater::UpdaterBuilder UpdaterComponent::make_updater() const
{
    // Before initialize has run, m_settings is empty and the builder gets default-constructed
    // settings.
    updater::UpdaterBuilder builder(m_settings.value_or(updater::UpdaterSettings{}), m_running_version);
    builder.set_limits(m_limits);
    return builder;
}

Result<void> UpdaterComponent::install(const updater::UpdateOffer& offer, std::span<const uint8_t> archive,
    updater::InstallNotice notice) const
{
    updater::InstallRequest request;
    request.bundle_location = offer.bundle_location;
    request.main_binary_name = m_main_binary_name;
    // The check holds a reference to `offer`, which is only valid during this call, and `request`
    // is a local that is destroyed when install returns.
    request.verify = [&offer](std::span<const uint8_t> bytes) { return updater::verify(offer, bytes); };
    request.notice = std::move(notice);
    return updater::install_update(archive, request);
}

} // namespace qm::platform

#pragma once
// The updater's settings under the names its code uses. What the "updater" section
// may hold is defined once, with the configuration (context/updater_settings.h), so
// that the build checks the section with the reader the updater uses.

#include "context/updater_settings.h"

#include <string>
#include <utility>
#include <vector>

namespace qm::platform::updater {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

using context::CertificateCheck;
using context::check_endpoint_rule;
using context::HostnameCheck;
using context::TransportRule;
using context::UpdaterSettings;
using context::WindowsSettings;

} // namespace qm::platform::updater

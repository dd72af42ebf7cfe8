#pragma once
// The landing page of the first start: the configured "firstRun" page, with the
// attribution pair that tells it the visitor came from the desktop shell.

#include "base/form_urlencoded.h"
#include "context/shell_config.h"
#include "lib/hosts.h"

#include <optional>
#include <string_view>

namespace qm::shell {

// The settings section and member that name the landing page.
inline constexpr std::string_view DESKTOP_WEB_SECTION = "desktop-web";
inline constexpr std::string_view FIRST_RUN_KEY = "firstRun";
inline constexpr std::string_view UTM_MEDIUM_KEY = "utm_medium";
inline constexpr std::string_view UTM_MEDIUM_VALUE = "mac";

// The landing URL: the "firstRun" page, when it is an https page that belongs to
// the application, with every "utm_medium" pair replaced by one "utm_medium=mac" at
// the end. Nothing when the setting is missing, not a string, not a URL, not https
// or outside the application, and always nothing without a base URL.
std::optional<base::Url> first_run_url(const context::ComponentSettings& settings, const BaseUrl& base);

// The decoded pairs of a query, in order, without any whose key is "utm_medium".
base::FormPairs query_pairs_without_utm_medium(std::optional<std::string_view> query);

} // namespace qm::shell

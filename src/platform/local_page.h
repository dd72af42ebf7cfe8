#pragma once
// The local page scheme: embedded assets are served as qmshell://localhost/<path>.
// Pages under it count as local for the bridge's access check.

#include <string_view>

namespace qm::platform {

inline constexpr std::string_view LOCAL_PAGE_SCHEME = "qmshell";
inline constexpr std::string_view LOCAL_PAGE_HOST = "localhost";
inline constexpr std::string_view LOCAL_PAGE_URL = "qmshell://localhost/";

} // namespace qm::platform

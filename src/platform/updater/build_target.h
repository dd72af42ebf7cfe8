#pragma once
// What this build asks the update feed for. Chosen here and nowhere else, so a
// shell only ever installs an archive made for its own system and machine.

#include <string_view>

namespace qm::platform::updater {

inline constexpr std::string_view k_target = "linux";

#if defined(__x86_64__)
inline constexpr std::string_view k_arch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view k_arch = "aarch64";
#else
#error "the updater knows no architecture name for this machine"
#endif

// No packaging step marks the executable with another bundle type.
inline constexpr std::string_view k_bundle_type = "app";

} // namespace qm::platform::updater

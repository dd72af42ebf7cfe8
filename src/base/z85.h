#pragma once
// Z85 (ZeroMQ's base-85 text form): 4 bytes become 5 printable characters.
// Used for the per-run invoke key: 16 random bytes give a 20-character text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::base {

// The input length must be a multiple of 4.
Result<std::string> z85_encode(std::span<const uint8_t> bytes);

// The text length must be a multiple of 5 and every character of the alphabet.
Result<std::vector<uint8_t>> z85_decode(std::string_view text);

} // namespace qm::base

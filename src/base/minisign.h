#pragma once
// Verification of minisign signatures over an update archive, with the key and
// the signature each given as one base64 text (the whole key file and the whole
// signature file, encoded once more so that each fits in a single setting).
//
// Both outer base64 texts may come with or without "=" padding: a text that
// ends in "=" must be padded correctly, any other text is read as unpadded.
// That accepts the key as configured (152 characters, no padding) and the
// output of a plain `base64 -w0` over a signature file alike. The lines inside
// the decoded files are minisign's own and must be exactly as minisign writes
// them (padded base64).

#include "base/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm::base {

enum class RequireSignedVersion { No, Yes };

// Checks that `data` carries a valid signature by the key, and that the version
// named in the trusted comment (if any) is the version the feed offered.
Result<void> verify_minisign(std::span<const uint8_t> data, std::string_view signature_b64,
    std::string_view pubkey_b64, std::string_view offered_version, RequireSignedVersion require_signed_version);

// Reads a key setting as verify_minisign reads it, so that a key it would refuse can be
// refused before any archive is fetched (the build checks the configured key).
Result<void> check_minisign_public_key(std::string_view pubkey_b64);

// Standard base64 (RFC 4648 alphabet) to bytes, padded or not; the message
// names the offset of the first offending character.
Result<std::string> decode_base64(std::string_view text);

} // namespace qm::base

#pragma once
// Semantic versions (SemVer 2.0): strict parsing, canonical text and the two
// orderings the updater needs — precedence, and precedence with build metadata
// as a final tie-break so that 1.4.0+1 < 1.4.0+2.

#include "base/result.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::base {

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release; // dot-separated identifiers after '-'
    std::vector<std::string> build;       // dot-separated identifiers after '+'

    // Strict: three numeric parts without leading zeros, no empty identifiers,
    // numeric pre-release identifiers without leading zeros, u64 overflow refused.
    static Result<SemVer> parse(std::string_view text);

    // Canonical text, e.g. "1.4.0-beta.2+build.7".
    std::string to_string() const;
};

// SemVer 2.0 precedence; build metadata is ignored.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

// Precedence, then build metadata compared like pre-release identifiers
// (absent build sorts first).
std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b);

// Equal in all five parts.
bool operator==(const SemVer& a, const SemVer& b);

} // namespace qm::base

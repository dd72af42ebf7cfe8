#pragma once
// SipHash-c-d with 64- and 128-bit output, for any number of compression and
// finalization rounds. The asset table's perfect hash uses SipHash-1-3/128;
// 2-4 is the variant the reference vectors are published for.

#include <cstdint>
#include <span>
#include <string_view>

namespace qm::base {

struct SipRounds {
    int compression;
    int finalization;
};
inline constexpr SipRounds SIPHASH_1_3{1, 3};
inline constexpr SipRounds SIPHASH_2_4{2, 4};

// The 128-bit key as two words: k0 is bytes 0..7 of a byte key read little
// endian, k1 bytes 8..15.
struct SipKey {
    uint64_t k0;
    uint64_t k1;
};

// The two output words; as bytes, h1 then h2, each little endian.
struct SipHash128 {
    uint64_t h1;
    uint64_t h2;

    bool operator==(const SipHash128&) const = default;
};

uint64_t siphash_64(SipRounds rounds, SipKey key, std::span<const uint8_t> data);
SipHash128 siphash_128(SipRounds rounds, SipKey key, std::span<const uint8_t> data);

inline std::span<const uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

} // namespace qm::base

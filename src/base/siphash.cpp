/*
 * Computes SipHash with any number of compression and finalization rounds, giving 64- or 128-bit
 * output. absorb builds the four-word state from the key, then mixes in each full little-endian
 * 8-byte word: xor into v3, run the compression rounds, xor into v0. The leftover bytes and the
 * length's low byte go through the same steps as one more word. Each public function then applies
 * its own finalization constants and rounds and folds the state by xoring all four words.
 */
#include "base/siphash.h"

#include <bit>

namespace qm::base {
namespace {

enum class OutputWidth { Bits64, Bits128 };

struct SipState {
    uint64_t v0, v1, v2, v3;

    void round()
    {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void rounds(int count)
    {
        for (int i = 0; i < count; ++i)
            round();
    }

    uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

uint64_t load_le64(const uint8_t* p)
{
    uint64_t word = 0;
    // Reads from byte 7 down to byte 0, so byte 0 ends up lowest: bytes 01 02 … 08 give
    // 0x0807060504030201.
    for (int i = 7; i >= 0; --i)
        word = (word << 8) | p[i];
    return word;
}

// Runs initialization and compression; leaves the state ready for finalization.
SipState absorb(SipRounds rounds, SipKey key, std::span<const uint8_t> data, OutputWidth width)
{
    SipState s{
        key.k0 ^ 0x736f6d6570736575ULL,
        key.k1 ^ 0x646f72616e646f6dULL,
        key.k0 ^ 0x6c7967656e657261ULL,
        key.k1 ^ 0x7465646279746573ULL,
    };
    if (width == OutputWidth::Bits128)
        s.v1 ^= 0xee;

    // Rounds the size down to a multiple of 8: 13 bytes give full = 8, which leaves 5 bytes for
    // the last block.
    const size_t full = data.size() & ~size_t{7};
    for (size_t offset = 0; offset < full; offset += 8) {
        const uint64_t m = load_le64(data.data() + offset);
        s.v3 ^= m;
        s.rounds(rounds.compression);
        s.v0 ^= m;
    }

    // The last block carries the remaining bytes and the length's low byte on top.
    uint64_t last = static_cast<uint64_t>(data.size() & 0xff) << 56;
    for (size_t i = 0; i < data.size() - full; ++i)
        last |= static_cast<uint64_t>(data[full + i]) << (8 * i);
    s.v3 ^= last;
    s.rounds(rounds.compression);
    s.v0 ^= last;
    return s;
}

} // namespace

uint64_t siphash_64(SipRounds rounds, SipKey key, std::span<const uint8_t> data)
{
    SipState s = absorb(rounds, key, data, OutputWidth::Bits64);
    s.v2 ^= 0xff;
    s.rounds(rounds.finalization);
    return s.fold();
}

SipHash128 siphash_128(SipRounds rounds, SipKey key, std::span<const uint8_t> data)
{
    SipState s = absorb(rounds, key, data, OutputWidth::Bits128);
    s.v2 ^= 0xee;
    s.rounds(rounds.finalization);
    const uint64_t h1 = s.fold();
    // The second output word comes from a further finalization pass over the same state, after a
    // different perturbation of v1.
    s.v1 ^= 0xdd;
    s.rounds(rounds.finalization);
    return {h1, s.fold()};
}

} // namespace qm::base

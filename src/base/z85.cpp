/*
 * Converts between bytes and Z85 text, each 4-byte group read as a big-endian 32-bit number and
 * written as five base-85 digits, most significant first. Decoding looks characters up in a
 * 256-entry table built at compile time from the alphabet string; unmapped bytes hold a marker no
 * digit can equal, since digits run only from 0 to 84.
 */
#include "base/z85.h"

#include <array>

namespace qm::base {
namespace {

constexpr std::string_view Z85_ALPHABET =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

constexpr uint8_t NOT_IN_ALPHABET = 0xff;

constexpr std::array<uint8_t, 256> make_decode_table()
{
    std::array<uint8_t, 256> table{};
    for (auto& entry : table)
        entry = NOT_IN_ALPHABET;
    for (size_t i = 0; i < Z85_ALPHABET.size(); ++i)
        table[static_cast<uint8_t>(Z85_ALPHABET[i])] = static_cast<uint8_t>(i);
    return table;
}
constexpr auto Z85_DECODE = make_decode_table();

} // namespace

Result<std::string> z85_encode(std::span<const uint8_t> bytes)
{
    // No padding is done: other lengths are refused, and empty input gives empty text.
    if (bytes.size() % 4 != 0)
        return Error("z85: input length " + std::to_string(bytes.size()) + " is not a multiple of 4");
    std::string text;
    text.reserve(bytes.size() / 4 * 5);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t value = (uint32_t{bytes[i]} << 24) | (uint32_t{bytes[i + 1]} << 16)
            | (uint32_t{bytes[i + 2]} << 8) | uint32_t{bytes[i + 3]};
        char group[5];
        // Filled from the end, so the least significant digit lands last; the value 1 becomes the
        // digits 0, 0, 0, 0, 1.
        for (int j = 4; j >= 0; --j) {
            group[j] = Z85_ALPHABET[value % 85];
            value /= 85;
        }
        text.append(group, 5);
    }
    return text;
}

Result<std::vector<uint8_t>> z85_decode(std::string_view text)
{
    if (text.size() % 5 != 0)
        return Error("z85: text length " + std::to_string(text.size()) + " is not a multiple of 5");
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 5 * 4);
    for (size_t i = 0; i < text.size(); i += 5) {
        // Held in 64 bits so five digits, up to 85^5 - 1, cannot overflow before the range check
        // below.
        uint64_t value = 0;
        for (size_t j = 0; j < 5; ++j) {
            const uint8_t digit = Z85_DECODE[static_cast<uint8_t>(text[i + j])];
            if (digit == NOT_IN_ALPHABET)
                return Error("z85: character at " + std::to_string(i + j) + " is not in the alphabet");
            value = value * 85 + digit;
        }
        // "#####" would be 85^5 - 1, more than four bytes hold.
        if (value > 0xffffffffULL)
            return Error("z85: group at " + std::to_string(i) + " exceeds 32 bits");
        // Bytes come out high first, mirroring the encoder, so decoding an encoded input returns
        // the same bytes.
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
    return bytes;
}

} // namespace qm::base

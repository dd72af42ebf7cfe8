/*
 * Checks that the z85 encoder and decoder round-trip known inputs, and that they refuse wrong
 * lengths, unknown characters and groups above 32 bits, each failure showing as ok() false.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/z85.h"

namespace {

TEST(Z85, EncodesThePublishedExample)
{
    const std::array<uint8_t, 8> bytes{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    auto text = qm::base::z85_encode(bytes);
    ASSERT_TRUE(text.ok()) << text.error_message();
    EXPECT_EQ(*text, "HelloWorld");
    auto back = qm::base::z85_decode("HelloWorld");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// The invoke key: 16 bytes, 20 characters, and every byte value survives.
TEST(Z85, SixteenBytesMakeTwentyCharactersAndComeBack)
{
    std::vector<uint8_t> bytes(16);
    // Byte i is 0xff - 17i, so values step from 0xff at i=0 down to 0x00 at i=15.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(0xff - i * 17);
    auto text = qm::base::z85_encode(bytes);
    ASSERT_TRUE(text.ok());
    // Four bytes become five characters, so 16 bytes give 4 groups of 5 = 20.
    EXPECT_EQ(text->size(), 20u);
    EXPECT_EQ(*qm::base::z85_decode(*text), bytes);

    const std::vector<uint8_t> extremes{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(*qm::base::z85_encode(extremes), "00000%nSc0");
    EXPECT_EQ(*qm::base::z85_decode("00000%nSc0"), extremes);
}

TEST(Z85, RefusesBadLengthsCharactersAndOverflow)
{
    // The encoder needs a multiple of four bytes: 3 and 17 fail, zero bytes succeed.
    EXPECT_FALSE(qm::base::z85_encode(std::vector<uint8_t>(3)).ok());
    EXPECT_FALSE(qm::base::z85_encode(std::vector<uint8_t>(17)).ok());
    EXPECT_TRUE(qm::base::z85_encode(std::vector<uint8_t>{}).ok());
    // Decoding needs whole five-character groups: 5 characters pass, 4 fail.
    EXPECT_TRUE(qm::base::z85_decode("Hello").ok());
    EXPECT_FALSE(qm::base::z85_decode("Hell").ok());
    EXPECT_FALSE(qm::base::z85_decode("Hell~").ok());  // '~' is not in the alphabet
    EXPECT_FALSE(qm::base::z85_decode("Hell\"").ok());
    EXPECT_FALSE(qm::base::z85_decode("#####").ok()); // more than 32 bits
}

} // namespace

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/byte_buffer.h"

namespace {

using qm::base::ByteBuffer;

// Each byte tells where it stands, so a growth that loses or shifts bytes shows.
std::vector<uint8_t> numbered(size_t size, size_t from)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((from + i) * 131 >> 3);
    return bytes;
}

TEST(ByteBuffer, KeepsEveryByteAcrossGrowth)
{
    struct Case {
        const char* name;
        size_t reserve;              // first, when not 0
        std::vector<size_t> chunks;  // appended in turn
    };
    const Case cases[] = {
        {"one byte", 0, {1}},
        {"exactly a page, then one more", 0, {4096, 1}},
        {"odd chunks across many growths", 0, {1, 4095, 3, 16383, 70001, 5, 1 << 20, 12345}},
        {"one chunk larger than double the room", 0, {10, 3 << 20}},
        {"within the reserved room", 100000, {40000, 60000}},
        {"past the reserved room", 5000, {4000, 4000, 300000}},
        {"empty chunks", 0, {0, 7, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer;
        std::vector<uint8_t> expected;
        if (c.reserve) {
            ASSERT_TRUE(buffer.reserve(c.reserve).ok());
            EXPECT_GE(buffer.capacity(), c.reserve);
        }
        const uint8_t* reserved_at = buffer.data();
        for (size_t size : c.chunks) {
            auto chunk = numbered(size, expected.size());
            ASSERT_TRUE(buffer.append(chunk).ok());
            expected.insert(expected.end(), chunk.begin(), chunk.end());
        }
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), expected);
        EXPECT_EQ(buffer.size(), expected.size());
        if (c.reserve >= expected.size()) {
            EXPECT_EQ(buffer.data(), reserved_at) << "grew although the room sufficed";
        }
    }
}

TEST(ByteBuffer, MovesItsBytesAndRefusesWhatCannotBeHeld)
{
    auto original = ByteBuffer::copy_of(numbered(9000, 0));
    ASSERT_TRUE(original.ok());
    const uint8_t* bytes_at = original->data();
    ByteBuffer moved = std::move(original).value();
    EXPECT_EQ(moved.data(), bytes_at);
    EXPECT_EQ(std::vector<uint8_t>(moved.begin(), moved.end()), numbered(9000, 0));

    ByteBuffer assigned;
    ASSERT_TRUE(assigned.append(numbered(10, 0)).ok());
    assigned = std::move(moved);
    EXPECT_EQ(assigned.data(), bytes_at);
    EXPECT_EQ(assigned.size(), 9000u);

    // An impossible size is an error, and the buffer keeps what it held.
    auto refused = assigned.reserve(SIZE_MAX - 10);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error_message().starts_with("out of memory: cannot hold ")) << refused.error_message();
    EXPECT_EQ(std::vector<uint8_t>(assigned.begin(), assigned.end()), numbered(9000, 0));
}

} // namespace

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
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

// Room the kernel itself refuses, past what any process can map: reserve reaches mmap
// (an empty buffer) and mremap (one that holds bytes); each failure is reported and
// the buffer keeps its bytes, its room, and takes what still fits.
TEST(ByteBuffer, RoomTheKernelRefusesIsReportedAndNothingIsLost)
{
    // An exbibyte: a whole number of pages, far past a 47- or 56-bit address space.
    const size_t refused = size_t(1) << 60;
    const std::vector<size_t> held_before = {0, 9000};
    for (size_t held : held_before) {
        SCOPED_TRACE(held ? "mremap of a buffer that holds bytes" : "mmap of an empty buffer");
        ByteBuffer buffer;
        ASSERT_TRUE(buffer.append(numbered(held, 0)).ok());
        const size_t room = buffer.capacity();

        auto result = buffer.reserve(refused);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error_message(), "out of memory: cannot hold " + std::to_string(refused) + " bytes");
        EXPECT_EQ(buffer.capacity(), room);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), numbered(held, 0));

        ASSERT_TRUE(buffer.append(numbered(100, held)).ok());
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), numbered(held + 100, 0));
    }
}

// The process's virtual memory in bytes, as the address-space limit counts it.
size_t mapped_bytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:"))
            return size_t(std::stoull(line.substr(7))) * 1024;
    }
    return 0;
}

// In a child whose address space may grow by only 48 MiB more: appends 1 MiB at a time
// until the room cannot grow. Answers what went wrong, empty when nothing did.
std::string append_until_refused()
{
    const size_t chunk_size = size_t(1) << 20;
    // Numbered bytes repeat every 2 KiB, so each appended MiB reads the same.
    const std::vector<uint8_t> chunk = numbered(chunk_size, 0);
    const size_t now = mapped_bytes();
    if (now == 0)
        return "no VmSize in /proc/self/status";
    const rlimit limit = {now + (size_t(48) << 20), now + (size_t(48) << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return std::string("setrlimit: ") + std::strerror(errno);

    ByteBuffer buffer;
    size_t appended = 0;
    qm::Result<void> result = qm::success();
    while (appended < 64 && (result = buffer.append(chunk)).ok())
        ++appended;
    if (result.ok())
        return "64 MiB fitted under a limit 48 MiB above the start";
    if (!result.error_message().starts_with("out of memory: cannot hold "))
        return "the failure reads: " + result.error_message();
    if (buffer.size() != appended * chunk_size)
        return "holds " + std::to_string(buffer.size()) + " bytes after " + std::to_string(appended) + " MiB";
    for (size_t i = 0; i < appended; ++i) {
        if (std::memcmp(buffer.data() + i * chunk_size, chunk.data(), chunk_size) != 0)
            return "MiB " + std::to_string(i) + " changed";
    }
    return "";
}

// Growth refused as when memory runs out (the address-space limit, in a child process
// so that the test program keeps its own): the append fails cleanly, every byte
// appended before stays.
TEST(ByteBuffer, GrowthRefusedByTheAddressSpaceLimitKeepsEveryByte)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        const std::string fault = append_until_refused();
        if (!fault.empty())
            std::fprintf(stderr, "child: %s\n", fault.c_str());
        _exit(fault.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << (WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                                          : "killed by signal " + std::to_string(WTERMSIG(status)));
}

} // namespace

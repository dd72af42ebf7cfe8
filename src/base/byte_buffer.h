#pragma once
// A growable byte buffer whose growth never copies its contents: the bytes live in
// anonymous pages that the kernel moves to a larger mapping (mremap), so a buffer
// that grows to N bytes occupies about N bytes of memory at its peak, where a
// vector's doubling holds the old and the new copy at once. Reserving maps address
// space only; a page takes memory when a byte is written to it.
//
// Move-only; a default one holds nothing and maps nothing.

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace qm::base {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr))
        , m_size(std::exchange(other.m_size, 0))
        , m_capacity(std::exchange(other.m_capacity, 0))
    {
    }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept
    {
        // What this buffer held goes with `other`.
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
        return *this;
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    static Result<ByteBuffer> copy_of(std::span<const uint8_t> bytes);

    // Makes room for `capacity` bytes in all (never shrinks).
    Result<void> reserve(size_t capacity);
    // Appends, growing the room geometrically when it runs out.
    Result<void> append(std::span<const uint8_t> bytes);

    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    const uint8_t* begin() const { return m_data; }
    const uint8_t* end() const { return m_data + m_size; }
    std::span<const uint8_t> bytes() const { return { m_data, m_size }; }
    operator std::span<const uint8_t>() const { return bytes(); }
    std::string_view text() const { return { reinterpret_cast<const char*>(m_data), m_size }; }

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0; // the mapped length, whole pages
};

} // namespace qm::base

/*
 * Keeps the bytes in one anonymous private mapping sized in whole pages. reserve maps or remaps
 * it, append grows it through reserve and copies in, and the destructor unmaps it, always using
 * m_capacity, the mapped length.
 */
#include "base/byte_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace qm::base {

namespace {

size_t page_size()
{
    static const size_t size = size_t(sysconf(_SC_PAGESIZE));
    return size;
}

// `bytes` rounded up to whole pages; 0 when that does not fit in a size_t.
size_t whole_pages(size_t bytes)
{
    size_t page = page_size();
    // Guards the addition below; with 4096-byte pages, 5000 rounds to 8192.
    if (bytes > std::numeric_limits<size_t>::max() - (page - 1))
        return 0;
    return (bytes + page - 1) / page * page;
}

Error cannot_hold(size_t bytes)
{
    return Error("out of memory: cannot hold " + std::to_string(bytes) + " bytes");
}

} // namespace

ByteBuffer::~ByteBuffer()
{
    if (m_data)
        munmap(m_data, m_capacity);
}

Result<ByteBuffer> ByteBuffer::copy_of(std::span<const uint8_t> bytes)
{
    ByteBuffer buffer;
    QM_TRY_VOID(buffer.append(bytes));
    return buffer;
}

Result<void> ByteBuffer::reserve(size_t capacity)
{
    // A request within the current mapping, including 0, maps nothing.
    if (capacity <= m_capacity)
        return success();
    size_t length = whole_pages(capacity);
    if (length == 0)
        return cannot_hold(capacity);
    // MREMAP_MAYMOVE lets the kernel move the pages, so pointers taken from data() before a growth
    // stop being valid.
    void* mapped = m_data ? mremap(m_data, m_capacity, length, MREMAP_MAYMOVE)
                          : mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return cannot_hold(capacity);
    m_data = static_cast<uint8_t*>(mapped);
    m_capacity = length;
    return success();
}

Result<void> ByteBuffer::append(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return success();
    if (bytes.size() > std::numeric_limits<size_t>::max() - m_size)
        return cannot_hold(std::numeric_limits<size_t>::max());
    size_t needed = m_size + bytes.size();
    if (needed > m_capacity) {
        // Doubling costs no copy here, only address space: a page that is never
        // written never takes memory.
        size_t doubled = m_capacity > std::numeric_limits<size_t>::max() / 2 ? needed : m_capacity * 2;
        // With capacity 4096 and size 4000, appending 200 needs 4200 and reserves 8192. An empty
        // buffer doubles to 0, so needed wins.
        QM_TRY_VOID(reserve(std::max(needed, doubled)));
    }
    std::memcpy(m_data + m_size, bytes.data(), bytes.size());
    m_size = needed;
    return success();
}

} // namespace qm::base

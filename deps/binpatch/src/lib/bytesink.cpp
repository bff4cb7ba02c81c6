#include "bytesink.h"

#include "largeblock.h"
#include "varint.h"

#include <cstring>
#include <utility>

namespace binpatch {

namespace {
constexpr uint32_t kMinimumCapacity = 256;
}

// The buffer comes from AllocateBlock so that growing can extend it in place (large blocks are
// remapped rather than copied and touched again), KeepRange can give back its tail, and a large
// buffer's memory goes back to the system as soon as the sink lets it go.
ByteSink::~ByteSink()
{
    FreeBlock(m_Data, m_Capacity);
}

ByteSink::ByteSink(ByteSink&& other) noexcept
    : m_Data(std::exchange(other.m_Data, nullptr))
    , m_Length(std::exchange(other.m_Length, 0))
    , m_Capacity(std::exchange(other.m_Capacity, 0))
{
}

ByteSink& ByteSink::operator=(ByteSink&& other) noexcept
{
    if (this != &other) {
        FreeBlock(m_Data, m_Capacity);
        m_Data = std::exchange(other.m_Data, nullptr);
        m_Length = std::exchange(other.m_Length, 0);
        m_Capacity = std::exchange(other.m_Capacity, 0);
    }
    return *this;
}

void ByteSink::Reset()
{
    FreeBlock(m_Data, m_Capacity);
    m_Data = nullptr;
    m_Length = 0;
    m_Capacity = 0;
}

void ByteSink::MarkFailed()
{
    FreeBlock(m_Data, m_Capacity);
    m_Data = nullptr;
    m_Length = 0;
    m_Capacity = kFailed;
}

bool ByteSink::Reallocate(uint32_t newCapacity)
{
    if (newCapacity < kMinimumCapacity)
        newCapacity = kMinimumCapacity;
    void* fresh = newCapacity == kFailed ? nullptr : ResizeBlock(m_Data, m_Capacity, newCapacity, m_Length);
    if (!fresh) {
        MarkFailed();  // a failed resize left the old buffer alone; it goes now
        return false;
    }
    m_Data = static_cast<uint8_t*>(fresh);
    m_Capacity = newCapacity;
    return true;
}

bool ByteSink::WriteBytes(const void* data, size_t n)
{
    if (IsFailed())
        return false;
    if (n > static_cast<uint32_t>(~m_Length))
        return false;  // the length would pass 32 bits; the sink stays usable
    if (n == 0)
        return true;
    if (m_Capacity - m_Length < n) {
        const uint64_t needed = static_cast<uint64_t>(m_Length) + n;
        uint32_t candidate = m_Capacity ? m_Capacity : kMinimumCapacity;
        while (candidate < needed)
            candidate = candidate < static_cast<uint32_t>(~candidate) ? candidate * 2 : kFailed;
        if (m_Capacity < candidate && !Reallocate(candidate))
            return false;
    }
    std::memcpy(m_Data + m_Length, data, n);
    m_Length += static_cast<uint32_t>(n);
    return true;
}

bool ByteSink::ReserveBytes(size_t n)
{
    if (IsFailed())
        return false;
    if (m_Capacity >= n)
        return true;
    if (n >= kFailed) {
        // Not representable; fails like an allocation failure would.
        MarkFailed();
        return false;
    }
    return Reallocate(static_cast<uint32_t>(n));
}

bool ByteSink::WriteVarintSlow(uint32_t value)
{
    uint8_t buffer[kMaxVarintLength];
    return WriteBytes(buffer, encodeVarint(value, buffer));
}

bool ByteSink::WriteSignedVarint(int32_t value)
{
    return WriteVarint(zigzagEncode(value));
}

bool ByteSink::AppendSink(ByteSink* other)
{
    if (other == this || other->IsFailed())
        return false;  // a failed sink lost its bytes: appending it as empty would hide that
    if (m_Length == 0 && !IsFailed() && m_Capacity < other->m_Length) {
        // This sink would have to grow to take the bytes anyway: take other's buffer instead of
        // copying it. A sink reserved for the bytes copies them, so the reservation still holds.
        *this = std::move(*other);
        return true;
    }
    if (!WriteBytes(other->m_Data, other->m_Length))
        return false;
    other->Reset();
    return true;
}

bool ByteSink::InsertBytes(size_t position, const void* data, size_t n)
{
    if (IsFailed() || position > m_Length)
        return false;
    const size_t tail = m_Length - position;
    // Appending first grows the buffer by the usual rules; the bytes are then put in place.
    if (!WriteBytes(data, n))
        return false;
    if (tail != 0 && n != 0) {
        std::memmove(m_Data + position + n, m_Data + position, tail);
        std::memcpy(m_Data + position, data, n);
    }
    return true;
}

bool ByteSink::KeepRange(size_t offset, size_t n)
{
    if (IsFailed() || offset > m_Length || n > m_Length - offset)
        return false;
    if (offset != 0 && n != 0)
        std::memmove(m_Data, m_Data + offset, n);
    m_Length = static_cast<uint32_t>(n);
    const uint32_t capacity = m_Length < kMinimumCapacity ? kMinimumCapacity : m_Length;
    if (capacity < m_Capacity) {
        // Shrinking keeps the bytes; should the allocator refuse, the larger buffer stays.
        if (void* smaller = ResizeBlock(m_Data, m_Capacity, capacity, m_Length)) {
            m_Data = static_cast<uint8_t*>(smaller);
            m_Capacity = capacity;
        }
    }
    return true;
}

void ByteSink::ReleaseBefore(size_t offset)
{
    if (!IsFailed())
        ReleaseBlockPages(m_Data, m_Capacity, 0, offset < m_Length ? offset : m_Length);
}

bool ByteSink::CommitBytes(size_t n)
{
    if (IsFailed() || n > m_Capacity - m_Length)
        return false;
    m_Length += static_cast<uint32_t>(n);
    return true;
}

}  // namespace binpatch

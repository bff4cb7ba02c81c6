#include "bytesink.h"

#include "varint.h"

#include <cstring>
#include <new>
#include <utility>

namespace binpatch {

namespace {
constexpr uint32_t kMinimumCapacity = 256;
}

ByteSink::~ByteSink() { delete[] m_Data; }

ByteSink::ByteSink(ByteSink&& other) noexcept
    : m_Data(std::exchange(other.m_Data, nullptr))
    , m_Length(std::exchange(other.m_Length, 0))
    , m_Capacity(std::exchange(other.m_Capacity, 0))
{
}

ByteSink& ByteSink::operator=(ByteSink&& other) noexcept
{
    if (this != &other) {
        delete[] m_Data;
        m_Data = std::exchange(other.m_Data, nullptr);
        m_Length = std::exchange(other.m_Length, 0);
        m_Capacity = std::exchange(other.m_Capacity, 0);
    }
    return *this;
}

void ByteSink::Reset()
{
    delete[] m_Data;
    m_Data = nullptr;
    m_Length = 0;
    m_Capacity = 0;
}

void ByteSink::MarkFailed()
{
    delete[] m_Data;
    m_Data = nullptr;
    m_Length = 0;
    m_Capacity = kFailed;
}

bool ByteSink::Reallocate(uint32_t newCapacity)
{
    if (newCapacity < kMinimumCapacity)
        newCapacity = kMinimumCapacity;
    uint8_t* fresh = newCapacity == kFailed ? nullptr : new (std::nothrow) uint8_t[newCapacity];
    if (!fresh) {
        MarkFailed();
        return false;
    }
    if (m_Length)
        std::memcpy(fresh, m_Data, m_Length);
    delete[] m_Data;
    m_Data = fresh;
    m_Capacity = newCapacity;
    return true;
}

bool ByteSink::WriteBytes(const void* data, size_t n)
{
    if (IsFailed())
        return false;
    if (n > static_cast<uint32_t>(~m_Length))
        return false; // the length would pass 32 bits; the sink stays usable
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

bool ByteSink::WriteVarint(uint32_t value)
{
    uint8_t buffer[kMaxVarintLength];
    return WriteBytes(buffer, encodeVarint(value, buffer));
}

bool ByteSink::WriteSignedVarint(int32_t value) { return WriteVarint(zigzagEncode(value)); }

bool ByteSink::AppendSink(ByteSink* other)
{
    if (other == this || other->IsFailed())
        return false; // a failed sink lost its bytes: appending it as empty would hide that
    if (!WriteBytes(other->m_Data, other->m_Length))
        return false;
    other->Reset();
    return true;
}

bool ByteSink::CommitBytes(size_t n)
{
    if (IsFailed() || n > m_Capacity - m_Length)
        return false;
    m_Length += static_cast<uint32_t>(n);
    return true;
}

} // namespace binpatch

#pragma once

// A growable byte buffer that never throws. An allocation failure frees the buffer and marks the
// sink failed for good, so a long chain of writes can be checked once at its end. Lengths are
// 32-bit: the sink never grows past 2^31 bytes by doubling, and never past 2^32 - 2 by reserving.

#include <cstddef>
#include <cstdint>

#include "varint.h"

namespace binpatch {

class ByteSink
{
public:
    ByteSink() = default;
    ~ByteSink();
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;
    ByteSink(ByteSink&& other) noexcept;
    ByteSink& operator=(ByteSink&& other) noexcept;

    // Appends n bytes, growing by doubling from 256 bytes.
    bool WriteBytes(const void* data, size_t n);
    // Makes the capacity at least n: a smaller buffer is replaced by one of exactly max(n, 256).
    bool ReserveBytes(size_t n);
    // Inline while there is room: encoded programs write one varint per instruction.
    bool WriteVarint(uint32_t value)
    {
        if (!IsFailed() && m_Capacity - m_Length >= kMaxVarintLength) {
            m_Length += static_cast<uint32_t>(encodeVarint(value, m_Data + m_Length));
            return true;
        }
        return WriteVarintSlow(value);
    }
    bool WriteSignedVarint(int32_t value);
    // Moves other's bytes to the end of this sink; other is left empty on success only.
    bool AppendSink(ByteSink* other);

    // Puts n bytes in at position (at most length()), moving the bytes after it back. data must
    // not point into this sink.
    bool InsertBytes(size_t position, const void* data, size_t n);
    // Keeps only the n bytes from offset on, moved to the front, and gives the room after them
    // back. False (and no change) when the range does not lie inside the bytes.
    bool KeepRange(size_t offset, size_t n);

    // Gives back the memory of the whole pages before offset while the bytes from offset on stay
    // where they are (for a reader done with the front). The bytes before offset must not be
    // read again.
    void ReleaseBefore(size_t offset);

    // For writers that fill reserved room in place: after writing n bytes at
    // mutableData() + length(), CommitBytes(n) adds them. Fails when n exceeds the free room.
    bool CommitBytes(size_t n);
    uint8_t* mutableData() { return m_Data; }

    const uint8_t* data() const { return m_Data; }
    size_t length() const { return m_Length; }
    size_t capacity() const { return IsFailed() ? 0 : m_Capacity; }
    bool IsFailed() const { return m_Capacity == kFailed; }
    // Frees the buffer and leaves the sink empty (and usable again).
    void Reset();

private:
    static constexpr uint32_t kFailed = 0xFFFFFFFFu;
    bool Reallocate(uint32_t newCapacity);
    bool WriteVarintSlow(uint32_t value);
    void MarkFailed();

    uint8_t* m_Data = nullptr;
    uint32_t m_Length = 0;
    uint32_t m_Capacity = 0;
};

}  // namespace binpatch

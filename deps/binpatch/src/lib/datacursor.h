#pragma once
// Reading the bytes of an executable image. Header fields go through DataCursor, a bounded
// reader whose error is sticky: a read that would pass the end of the data marks the cursor
// failed and gives zeros, as does every read after it, so a parser reads a whole record and
// checks once. The named record layouts (elfformat.h, peformat.h, machoformat.h) are read
// whole, the way they lie in the file.
//
// The unchecked ReadLeNN below are for the scans over a region that has been bounded by the
// data as a whole (a section's raw bytes); memcpy keeps their unaligned reads well-defined.

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace binpatch {

// Every format read here is little-endian, and records are copied as they lie.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the image readers assume a little-endian host");

class DataCursor
{
public:
    DataCursor(const uint8_t* data, uint64_t size, uint64_t offset = 0)
        : m_data(data)
        , m_size(size)
        , m_offset(offset)
        , m_failed(offset > size)
    {
    }

    // A record of a named layout or an integer, read at the cursor, which moves past it.
    template <typename T>
    T Read()
    {
        static_assert(std::is_trivially_copyable<T>::value, "records are copied as they lie");
        T value{};
        if (!m_failed && sizeof(T) <= m_size - m_offset) {
            std::memcpy(&value, m_data + m_offset, sizeof(T));
            m_offset += sizeof(T);
        } else {
            m_failed = true;
        }
        return value;
    }

    // Moves to an offset from the start of the data; past the end fails the cursor.
    DataCursor& Seek(uint64_t offset)
    {
        m_offset = offset;
        m_failed = m_failed || offset > m_size;
        return *this;
    }

    // False once any read or seek has passed the end of the data.
    bool ok() const { return !m_failed; }
    uint64_t offset() const { return m_offset; }

private:
    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_offset;
    bool m_failed;
};

inline uint16_t ReadLe16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t ReadLe32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// a + b, or false when the sum does not fit in 64 bits.
inline bool AddNoWrap64(uint64_t a, uint64_t b, uint64_t* sum)
{
    *sum = a + b;
    return *sum >= a;
}

// a + b clamped to UINT64_MAX.
inline uint64_t SaturatingAdd64(uint64_t a, uint64_t b)
{
    const uint64_t s = a + b;
    return s < a ? UINT64_MAX : s;
}

// Whether [offset, offset + size) lies within data of dataSize bytes (no wrap).
inline bool RangeInData(uint64_t offset, uint64_t size, uint64_t dataSize)
{
    return offset <= dataSize && size <= dataSize - offset;
}

}  // namespace binpatch

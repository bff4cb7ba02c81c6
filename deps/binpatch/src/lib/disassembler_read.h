#pragma once
// Little-endian field reads for the disassemblers. Every caller has bounded the field against
// the data first; memcpy keeps unaligned reads well-defined.

#include <cstdint>
#include <cstring>

namespace binpatch {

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

inline uint64_t ReadLe64(const uint8_t* p)
{
    uint64_t v;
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

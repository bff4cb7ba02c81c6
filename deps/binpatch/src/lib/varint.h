#pragma once

// The integer encodings of every engine format: unsigned LEB128 of a 32-bit value (at most five
// bytes; a fifth byte contributes only its low four bits) and its zigzag-mapped signed form.

#include <cstddef>
#include <cstdint>

namespace binpatch {

// Longest varint of a 32-bit value.
constexpr size_t kMaxVarintLength = 5;

// Decodes one varint from [p, end). Returns the position after it, or nullptr when the range
// ends inside it or a fifth byte has its top bit set; *value is written only on success.
const uint8_t* readVarint(const uint8_t* p, const uint8_t* end, uint32_t* value);

// Writes the shortest varint of value into out (room for kMaxVarintLength); returns its length.
// Inline: encoded programs write one per instruction.
inline size_t encodeVarint(uint32_t value, uint8_t* out)
{
    size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<uint8_t>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<uint8_t>(value);
    return n;
}

// Zigzag: 0, -1, 1, -2, 2 map to 0, 1, 2, 3, 4. Unsigned arithmetic, so INT_MIN is no special case.
inline uint32_t zigzagEncode(int32_t value)
{
    const uint32_t u = static_cast<uint32_t>(value);
    return (u << 1) ^ (0u - (u >> 31));
}

inline int32_t zigzagDecode(uint32_t value)
{
    return static_cast<int32_t>((value >> 1) ^ (0u - (value & 1u)));
}

}  // namespace binpatch

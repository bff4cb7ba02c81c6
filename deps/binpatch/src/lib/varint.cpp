#include "varint.h"

namespace binpatch {

const uint8_t* readVarint(const uint8_t* p, const uint8_t* end, uint32_t* value)
{
    uint32_t result = 0;
    for (unsigned i = 0; i < 4; ++i) {
        if (p == end)
            return nullptr;
        const uint8_t b = *p++;
        result |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            *value = result;
            return p;
        }
    }
    if (p == end)
        return nullptr;
    const uint8_t last = *p++;
    if (last & 0x80)
        return nullptr;
    // Only the low four bits fit in 32 bits; the higher ones of a fifth byte are dropped.
    result |= static_cast<uint32_t>(last) << 28;
    *value = result;
    return p;
}

}  // namespace binpatch

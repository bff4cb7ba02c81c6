#include "patchcrc.h"

#include <zlib.h>

namespace binpatch {

uint32_t PatchCrc(const uint8_t* data, size_t length)
{
    // zlib's tables are static and read-only, so concurrent calls need no set-up step.
    return ~static_cast<uint32_t>(crc32_z(0, data, length));
}

}  // namespace binpatch

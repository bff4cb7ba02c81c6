// Input: one flag byte (bit 0: the sub-patch has the header), a 16-bit little-endian old
// length, the old bytes, then the sub-patch.
#include "bsdiff.h"
#include "bytesink.h"
#include "bytesource.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const bool header = data[0] & 1;
    size_t oldLength = size_t(data[1]) | size_t(data[2]) << 8;
    data += 3;
    size -= 3;
    if (oldLength > size)
        oldLength = size;
    binpatch::ByteSource old(data, oldLength);
    binpatch::ByteSource patch(data + oldLength, size - oldLength);
    binpatch::ByteSink out;
    binpatch::ApplyBsdiffPatch(&old, &patch, &out, header);
    return 0;
}

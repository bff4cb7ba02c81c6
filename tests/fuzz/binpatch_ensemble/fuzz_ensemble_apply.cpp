// Input: a 24-bit little-endian old length, the old bytes, then the patch.
#include "bytesink.h"
#include "bytesource.h"
#include "ensemble.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    size_t oldLength = size_t(data[0]) | size_t(data[1]) << 8 | size_t(data[2]) << 16;
    data += 3;
    size -= 3;
    if (oldLength > size)
        oldLength = size;
    binpatch::ByteSource old(data, oldLength);
    binpatch::ByteSource patch(data + oldLength, size - oldLength);
    binpatch::ByteSink out;
    binpatch::ApplyEnsembleStreams(&old, &patch, &out);
    return 0;
}

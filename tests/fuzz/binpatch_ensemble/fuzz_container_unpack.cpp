// Input: a whole container, unpacked in memory.
#include "bytesink.h"
#include "preprocessedlzma.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    binpatch::ByteSink out;
    binpatch::UnpackPreprocessedLzmaBytes(data, size, &out);
    return 0;
}

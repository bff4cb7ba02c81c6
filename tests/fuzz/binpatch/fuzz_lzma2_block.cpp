// Reads LZMA2 blocks one after the other until one fails, into a sink that already holds bytes.
#include "bytesink.h"
#include "bytesource.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    binpatch::ByteSource source(data, size);
    binpatch::ByteSink sink;
    sink.WriteBytes("prefix", 6);
    while (source.RemainingBytes() && source.ReadLzma2Block(&sink)) {
    }
    return 0;
}

// Reads LZMA2 blocks one after the other until one fails. Each block gets a fresh sink: a
// block may legitimately claim up to 2 GiB, and two such claims in one sink would exceed the
// fuzzer's allocation limit without telling anything new (appending is covered by the tests).
#include "bytesink.h"
#include "bytesource.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    binpatch::ByteSource source(data, size);
    while (source.RemainingBytes()) {
        binpatch::ByteSink sink;
        if (!source.ReadLzma2Block(&sink))
            break;
    }
    return 0;
}

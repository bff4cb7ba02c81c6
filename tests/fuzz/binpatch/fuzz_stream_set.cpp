// Parses a stream set, then reads nested sets from it and varints from its streams, the way
// the patch readers walk them.
#include "bytesourceset.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    binpatch::ByteSourceSet set;
    if (!set.InitFromBuffer(data, size))
        return 0;
    for (int i = 0; i < 4; ++i) {
        binpatch::ByteSourceSet inner;
        if (!set.ReadNestedSet(&inner))
            break;
        for (uint32_t s = 0; s < inner.count(); ++s) {
            binpatch::ByteSource* stream = inner.StreamAt(s);
            int32_t value;
            while (stream->ReadSignedVarint(&value)) { }
        }
        inner.AllConsumed();
    }
    for (uint32_t s = 0; s < set.count(); ++s) {
        uint32_t value;
        while (set.StreamAt(s)->ReadVarint(&value)) { }
    }
    set.AllConsumed();
    return 0;
}

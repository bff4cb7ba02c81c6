// Input: one ceiling byte, then a whole container for the plain-only unpacker. Invariant: what
// it accepts is no longer than the ceiling and is exactly what the unrestricted unpacker makes
// of the same container.
#include "bytesink.h"
#include "preprocessedlzma.h"
#include "preprocessedlzma_plain.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // Steps of 64 bytes reach both sides of the ceiling for the seeds' sizes.
    const uint64_t ceiling = uint64_t(data[0]) * 64;
    binpatch::ByteSink out;
    if (!binpatch::UnpackPlainLzmaBytes(data + 1, size - 1, ceiling, &out))
        return 0;
    binpatch::ByteSink reference;
    if (out.length() > ceiling || !binpatch::UnpackPreprocessedLzmaBytes(data + 1, size - 1, &reference) ||
        reference.length() != out.length() ||
        (out.length() != 0 && std::memcmp(reference.data(), out.data(), out.length()) != 0))
        std::abort();
    return 0;
}

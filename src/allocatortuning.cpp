#include "allocatortuning.h"

#include <malloc.h>

namespace {
constexpr int MMAP_THRESHOLD = 4 * 1024 * 1024;
constexpr int TRIM_THRESHOLD = 64 * 1024 * 1024;
}  // namespace

void keepFreedMemoryForReuse()
{
    // Fixed values also stop the allocator's own adjustment of both thresholds.
    mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
    mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
}

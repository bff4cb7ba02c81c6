#include "largeblock.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define BINPATCH_MALLOC_ONLY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BINPATCH_MALLOC_ONLY 1
#endif

namespace binpatch {

namespace {

#ifdef BINPATCH_MALLOC_ONLY
constexpr bool kMapLargeBlocks = false;
#else
constexpr bool kMapLargeBlocks = true;
#endif

constexpr size_t kHugePageBytes = 2 * 1024 * 1024;

bool isMapped(size_t size)
{
    return kMapLargeBlocks && size >= kLargeBlockBytes;
}

// Filled buffers: huge pages take one fault for 2 MB instead of one per 4 KiB page (on a
// virtual machine a fault can cost more than zeroing the page). Advice only; a kernel without
// huge pages ignores it.
void adviseHugePages(void* block, size_t size)
{
    if (size >= kHugePageBytes)
        madvise(block, size, MADV_HUGEPAGE);
}

// A block whose last part fills at least half a huge page (blocks of 1 MiB to 2 MiB included) is
// mapped in whole huge pages, so that the last part takes one fault too rather than up to 256; a
// shorter last part keeps small pages, so that rounding never makes more than half a huge page
// resident for nothing. What lies past the size is never written.
size_t mappedLength(size_t size)
{
    if (size < kHugePageBytes / 2 || size > static_cast<size_t>(-1) - kHugePageBytes ||
        size % kHugePageBytes < kHugePageBytes / 2)
        return size;
    return (size + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

void* mapBlock(size_t size, BlockFill fill)
{
    size = mappedLength(size);
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    if (fill == BLOCK_FILLED)
        adviseHugePages(block, size);
    return block;
}

}  // namespace

void* AllocateBlock(size_t size, BlockFill fill)
{
    if (size == 0)
        return nullptr;
    return isMapped(size) ? mapBlock(size, fill) : std::malloc(size);
}

void FreeBlock(void* block, size_t size)
{
    if (block == nullptr)
        return;
    if (isMapped(size))
        munmap(block, mappedLength(size));
    else
        std::free(block);
}

void* ResizeBlock(void* block, size_t oldSize, size_t newSize, size_t keep)
{
    if (block == nullptr || oldSize == 0)
        return AllocateBlock(newSize);
    if (newSize == 0) {
        FreeBlock(block, oldSize);
        return nullptr;
    }
    const bool wasMapped = isMapped(oldSize);
    const bool mapped = isMapped(newSize);
    if (wasMapped == mapped) {
        if (!mapped)
            return std::realloc(block, newSize);
        // Grows in place where the address space allows; otherwise the kernel moves the pages
        // rather than copying them.
        const size_t oldLength = mappedLength(oldSize);
        const size_t newLength = mappedLength(newSize);
        if (oldLength == newLength)
            return block;
        void* moved = mremap(block, oldLength, newLength, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED)
            return nullptr;
        // A block that grew past the huge-page size from below it was never advised.
        if (oldSize < kHugePageBytes)
            adviseHugePages(moved, newLength);
        return moved;
    }
    void* fresh = AllocateBlock(newSize);
    if (fresh == nullptr)
        return nullptr;
    std::memcpy(fresh, block, std::min({keep, oldSize, newSize}));
    FreeBlock(block, oldSize);
    return fresh;
}

}  // namespace binpatch

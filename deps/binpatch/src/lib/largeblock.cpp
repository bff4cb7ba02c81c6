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

// These buffers are filled soon after they are had: huge pages take one fault for 2 MB instead
// of one per 4 KiB page, and a part never touched still costs nothing. Advice only; a kernel
// without huge pages ignores it.
void adviseHugePages(void* block, size_t size)
{
    if (size >= kHugePageBytes)
        madvise(block, size, MADV_HUGEPAGE);
}

void* mapBlock(size_t size)
{
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    adviseHugePages(block, size);
    return block;
}

}  // namespace

void* AllocateBlock(size_t size)
{
    if (size == 0)
        return nullptr;
    return isMapped(size) ? mapBlock(size) : std::malloc(size);
}

void FreeBlock(void* block, size_t size)
{
    if (block == nullptr)
        return;
    if (isMapped(size))
        munmap(block, size);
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
        void* moved = mremap(block, oldSize, newSize, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED)
            return nullptr;
        // A block that grew past the huge-page size from below it was never advised.
        if (oldSize < kHugePageBytes)
            adviseHugePages(moved, newSize);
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

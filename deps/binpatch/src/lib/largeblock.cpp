#include "largeblock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

size_t pageLength(size_t size)
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) & ~(page - 1);
}

// Blocks that keep small pages their whole life: mapped, not rounded to huge pages and too
// short to be advised. Only these are kept for reuse; huge pages are cheap to fault anyway.
bool isReusable(size_t size)
{
    return isMapped(size) && size < kHugePageBytes && mappedLength(size) == size;
}

// The blocks a thread keeps inside a BlockReuseScope; length is page-rounded.
struct KeptBlock
{
    void* block;
    size_t length;
};
constexpr size_t kKeptBlocks = 4;

struct ReuseState
{
    unsigned depth = 0;
    KeptBlock kept[kKeptBlocks] = {};
};
thread_local ReuseState t_reuse;

void releaseKept()
{
    for (KeptBlock& kept : t_reuse.kept) {
        if (kept.block != nullptr)
            munmap(kept.block, kept.length);
        kept = {};
    }
}

// A kept block for a filled block of size bytes, or null. The smallest one long enough is cut
// to size; failing that the longest is grown to it (only the growth is fresh memory), and the
// others are let go, as fresh memory is about to be taken.
void* takeKept(size_t size)
{
    const size_t wanted = pageLength(size);
    KeptBlock* best = nullptr;
    KeptBlock* longest = nullptr;
    for (KeptBlock& kept : t_reuse.kept) {
        if (kept.block == nullptr)
            continue;
        if (kept.length >= wanted && (best == nullptr || kept.length < best->length))
            best = &kept;
        if (longest == nullptr || kept.length > longest->length)
            longest = &kept;
    }
    if (best != nullptr) {
        void* block = best->block;
        if (best->length > wanted)
            munmap(static_cast<unsigned char*>(block) + wanted, best->length - wanted);
        *best = {};
        return block;
    }
    if (longest == nullptr)
        return nullptr;
    const KeptBlock grown = *longest;
    *longest = {};
    releaseKept();
    void* block = mremap(grown.block, grown.length, wanted, MREMAP_MAYMOVE);
    if (block == MAP_FAILED) {
        munmap(grown.block, grown.length);
        return nullptr;
    }
    return block;
}

// Keeps a freed reusable block, in place of a shorter kept one when every place is taken.
bool keep(void* block, size_t size)
{
    KeptBlock* slot = nullptr;
    for (KeptBlock& kept : t_reuse.kept) {
        if (kept.block == nullptr) {
            slot = &kept;
            break;
        }
        if (slot == nullptr || kept.length < slot->length)
            slot = &kept;
    }
    const size_t length = pageLength(size);
    if (slot->block != nullptr) {
        if (slot->length >= length)
            return false;
        munmap(slot->block, slot->length);
    }
    *slot = {block, length};
    return true;
}

// The kernel places a mapping on a huge-page boundary only when its length is a whole number of
// huge pages; any other length starts wherever, and then only the 2 MiB ranges that happen to lie
// inside it can be huge pages. Map a huge page more and cut the ends off, so that every whole
// huge page of the block is one.
void* mapHugeAligned(size_t size)
{
    const size_t length = pageLength(size);
    if (length > static_cast<size_t>(-1) - kHugePageBytes)
        return nullptr;
    void* raw = mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePageBytes - 1) & ~static_cast<uintptr_t>(kHugePageBytes - 1);
    if (aligned != start)
        munmap(raw, aligned - start);
    const uintptr_t end = start + length + kHugePageBytes;
    if (end != aligned + length)
        munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    void* block = reinterpret_cast<void*>(aligned);
    adviseHugePages(block, length);
    return block;
}

void* mapBlock(size_t size, BlockFill fill)
{
    if (t_reuse.depth != 0 && fill == BLOCK_FILLED) {
        if (isReusable(size)) {
            if (void* block = takeKept(size))
                return block;
        } else {
            releaseKept();
        }
    }
    size = mappedLength(size);
    if (fill == BLOCK_FILLED && size >= kHugePageBytes)
        return mapHugeAligned(size);
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

}  // namespace

BlockReuseScope::BlockReuseScope()
{
    ++t_reuse.depth;
}

BlockReuseScope::~BlockReuseScope()
{
    if (--t_reuse.depth == 0)
        releaseKept();
}

size_t ShortLivedBlockSize(size_t size)
{
    return isMapped(size) && size < kHugePageBytes ? kHugePageBytes : size;
}

bool BlocksAreMapped()
{
    return kMapLargeBlocks;
}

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
    if (!isMapped(size))
        std::free(block);
    else if (t_reuse.depth == 0 || !isReusable(size) || !keep(block, size))
        munmap(block, mappedLength(size));
}

void ReleaseBlockPages(void* block, size_t blockSize, size_t offset, size_t length)
{
    if (block == nullptr || !isMapped(blockSize) || offset >= blockSize)
        return;
    if (length > blockSize - offset)
        length = blockSize - offset;
    // Whole pages only: the first and last may hold bytes still in use.
    const uintptr_t start = reinterpret_cast<uintptr_t>(block) + offset;
    const uintptr_t first = pageLength(start);
    const uintptr_t end = start + length;
    const uintptr_t last = end - end % pageLength(1);
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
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

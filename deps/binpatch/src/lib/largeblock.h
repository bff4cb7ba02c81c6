#pragma once

// Large buffers taken straight from the kernel and given straight back.
//
// glibc serves big requests from mmap, but each such block it frees raises its mmap threshold
// to the block's size, so later buffers of a few MB come from the main heap, whose freed
// middle stays resident. A patch run allocates and frees several buffers of the file's size
// in turn; mapping them here keeps each one's memory for exactly as long as it is held and
// leaves glibc's threshold where it was. Small blocks still come from malloc.
//
// Sanitizer builds use malloc for every size, so that the sanitizer sees every buffer's bounds.

#include <cstddef>

namespace binpatch {

// Blocks of at least this many bytes are mapped.
constexpr size_t kLargeBlockBytes = 256 * 1024;

// How a block will be used. Filled blocks (written from start to end soon after they are had)
// are mapped with huge pages from 2 MiB on: one fault per 2 MiB instead of one per 4 KiB page.
// Sparse blocks (reserved for the most that might be written, usually far less) keep small
// pages, so that only what is written becomes resident.
enum BlockFill { BLOCK_FILLED, BLOCK_SPARSE };

// The size to ask for a block that is filled whole at once and freed right after (a
// decoder's dictionary): from kLargeBlockBytes up to a huge page, one whole huge page, so that
// filling it takes one page fault instead of one per 4 KiB (on a virtual machine a fresh small
// page costs several microseconds, the whole 2 MiB page about as much as 25 of them). The
// rounding is resident only while the block lives. Sizes outside that range come back as
// they are.
size_t ShortLivedBlockSize(size_t size);

// Each returns null (and leaves any old block untouched) when memory cannot be had.
void* AllocateBlock(size_t size, BlockFill fill = BLOCK_FILLED);
// Moves a block of oldSize bytes to one of newSize bytes, keeping at least its first
// min(keep, newSize) bytes. A block of size 0 is null.
void* ResizeBlock(void* block, size_t oldSize, size_t newSize, size_t keep);
void FreeBlock(void* block, size_t size);
// Gives the whole pages inside [offset, offset + length) of a block of blockSize bytes back to
// the system while the block stays allocated: for a reader that is done with the front of a
// large buffer it is still walking. The bytes there must not be read again (a mapped block reads
// zeros there, a malloc'd one, which is left alone, its old bytes).
void ReleaseBlockPages(void* block, size_t blockSize, size_t offset, size_t length);

// While one of these lives on a thread, the small-page blocks that thread frees are kept (a few
// at a time) and handed to its next allocations instead of being unmapped: a patch run frees a
// buffer of the file's size and asks for the next one right after, and on a virtual machine
// every first touch of a fresh 4 KiB page costs several microseconds. A kept block given out
// for less than its length gives its tail back, and whenever fresh memory is mapped for a
// filled block the kept blocks go first, so no more is resident than without the scope. Kept
// blocks are unmapped when the outermost scope ends. Filled blocks only: a sparse block gets
// fresh memory, so that its unwritten room stays unbacked.
class BlockReuseScope
{
public:
    BlockReuseScope();
    ~BlockReuseScope();
    BlockReuseScope(const BlockReuseScope&) = delete;
    BlockReuseScope& operator=(const BlockReuseScope&) = delete;
};

// False in sanitizer builds, where every block comes from malloc (and nothing is kept).
bool BlocksAreMapped();

}  // namespace binpatch

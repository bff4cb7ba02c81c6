#pragma once
// Bump allocator for the many small, trivially destructible records of one program
// (instructions, labels). A program of 100 MB of code holds about ten million of them; one heap
// allocation each would cost more than the disassembly. Memory comes in growing chunks (large
// ones mapped, see largeblock.h) and is given back all at once when the arena dies. Never
// throws.

#include "largeblock.h"

#include <cstddef>
#include <cstdint>

namespace binpatch {

class RecordArena
{
public:
    RecordArena() = default;
    ~RecordArena();
    RecordArena(const RecordArena&) = delete;
    RecordArena& operator=(const RecordArena&) = delete;

    // The bytes a record of size bytes takes in the arena.
    static constexpr size_t RecordBytes(size_t size)
    {
        return size == 0 ? kAlign : (size + kAlign - 1) & ~(kAlign - 1);
    }

    // size bytes aligned for pointers and 64-bit values, or nullptr when memory runs out.
    void* Allocate(size_t size);
    // Gives back the most recent allocation (a record that could not be filed); any other
    // pointer is ignored and freed with the arena.
    void ReleaseLast(void* p);
    // Makes room for at least bytes more without another chunk: one chunk of about the size a
    // caller expects to fill, instead of many growing ones. The room left in the current chunk
    // is given up. False when the chunk cannot be had (the arena is then as it was).
    // fill as for AllocateBlock: BLOCK_SPARSE for room that is an upper bound.
    bool Reserve(size_t bytes, BlockFill fill = BLOCK_FILLED);

    // Gives back the memory of every record allocated before p (whole pages of mapped chunks;
    // p null: every record), for a reader walking the records once in allocation order. Those
    // records must not be read again; the arena can still allocate and be freed.
    void ReleaseBefore(const void* p);

    // Bytes handed out and bytes held in chunks, for reports and benchmarks.
    size_t bytesAllocated() const { return m_bytesAllocated; }
    size_t bytesReserved() const { return m_bytesReserved; }

private:
    struct Chunk
    {
        Chunk* previous;
        size_t size;  // usable bytes after the header
        size_t released;  // usable bytes from the start already given back
    };
    static constexpr size_t kAlign = 8;
    static constexpr size_t kFirstChunk = 4096;
    static constexpr size_t kLargestChunk = size_t(1) << 20;

    bool AddChunk(size_t atLeast, BlockFill fill = BLOCK_FILLED);

    Chunk* m_chunks = nullptr;
    uint8_t* m_cursor = nullptr;
    uint8_t* m_limit = nullptr;
    void* m_last = nullptr;
    size_t m_lastSize = 0;
    size_t m_nextChunk = kFirstChunk;
    size_t m_bytesAllocated = 0;
    size_t m_bytesReserved = 0;
};

}  // namespace binpatch

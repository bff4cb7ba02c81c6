/*
 * Hands out 8-aligned records by bumping a cursor through the newest chunk. A new chunk is linked
 * in front of the list when the current one runs short, and the unused tail of the old one is
 * abandoned. Only the latest record can be taken back, through m_last. ReleaseBefore returns the
 * memory of already-read records and keeps a high-water mark per chunk. The destructor frees every
 * chunk, newest first.
 */
#include "recordarena.h"

#include "largeblock.h"

namespace binpatch {

namespace {
// The chunk header size is rounded up to 8. On 64-bit that is 8 + 16 = 24, and on 32-bit 4 + 8 =
// 12 becomes 16.
constexpr size_t kHeader = (sizeof(void*) + 2 * sizeof(size_t) + 7) & ~size_t(7);
}

RecordArena::~RecordArena()
{
    while (m_chunks != nullptr) {
        Chunk* previous = m_chunks->previous;
        FreeBlock(m_chunks, kHeader + m_chunks->size);
        m_chunks = previous;
    }
}

// The chunk size is the larger of m_nextChunk and atLeast, and the overflow check fails before
// anything is allocated.
bool RecordArena::AddChunk(size_t atLeast, BlockFill fill)
{
    size_t size = m_nextChunk;
    if (size < atLeast) {
        size = atLeast;
    }
    if (size > static_cast<size_t>(-1) - kHeader) {
        return false;
    }
    void* raw = AllocateBlock(kHeader + size, fill);
    if (raw == nullptr) {
        return false;
    }
    Chunk* chunk = static_cast<Chunk*>(raw);
    chunk->previous = m_chunks;
    chunk->size = size;
    chunk->released = 0;
    m_chunks = chunk;
    m_cursor = static_cast<uint8_t*>(raw) + kHeader;
    m_limit = m_cursor + size;
    m_bytesReserved += size;
    // Sizes double from 4096 until they reach 1 MiB, then stay there.
    if (m_nextChunk < kLargestChunk) {
        m_nextChunk *= 2;
    }
    return true;
}

void* RecordArena::Allocate(size_t size)
{
    if (size > static_cast<size_t>(-1) - kAlign) {
        return nullptr;
    }
    // Sizes round up to a multiple of 8, so 13 becomes 16. Zero would round to 0 and is given 8
    // instead.
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (size == 0) {
        size = kAlign;
    }
    // A new chunk is sized to hold at least this record.
    if (static_cast<size_t>(m_limit - m_cursor) < size && !AddChunk(size)) {
        return nullptr;
    }
    void* p = m_cursor;
    m_cursor += size;
    m_last = p;
    m_lastSize = size;
    m_bytesAllocated += size;
    return p;
}

bool RecordArena::Reserve(size_t bytes, BlockFill fill)
{
    if (static_cast<size_t>(m_limit - m_cursor) >= bytes) {
        return true;
    }
    // The byte count is rounded to 8 as Allocate does, so the reserved room holds records of that
    // total.
    if (bytes > static_cast<size_t>(-1) - kAlign || !AddChunk((bytes + kAlign - 1) & ~(kAlign - 1), fill)) {
        return false;
    }
    // Nothing from the new chunk was handed out: ReleaseLast must not reach back into the old one.
    m_last = nullptr;
    m_lastSize = 0;
    return true;
}

void RecordArena::ReleaseLast(void* p)
{
    if (p != nullptr && p == m_last) {
        // This is a single-level undo: m_last is cleared, so a second call with the same pointer
        // does nothing.
        m_cursor -= m_lastSize;
        m_bytesAllocated -= m_lastSize;
        m_last = nullptr;
        m_lastSize = 0;
    }
}

void RecordArena::ReleaseBefore(const void* p)
{
    // Chunks are listed newest first: every chunk behind the one holding p is wholly before it.
    bool before = p == nullptr;
    for (Chunk* chunk = m_chunks; chunk != nullptr; chunk = chunk->previous) {
        uint8_t* start = reinterpret_cast<uint8_t*>(chunk) + kHeader;
        size_t upTo = chunk->size;
        if (!before) {
            const uint8_t* at = static_cast<const uint8_t*>(p);
            if (at < start || at >= start + chunk->size) {
                continue;
            }
            // upTo is the offset of p within the chunk. Chunks older than this one are released
            // whole in later iterations.
            upTo = static_cast<size_t>(at - start);
            before = true;
        }
        // released only grows, so repeated calls pass only the newly covered range.
        if (upTo > chunk->released) {
            // The header stays: the destructor walks the chunks through it.
            ReleaseBlockPages(chunk, kHeader + chunk->size, kHeader + chunk->released, upTo - chunk->released);
            chunk->released = upTo;
        }
    }
}

}  // namespace binpatch

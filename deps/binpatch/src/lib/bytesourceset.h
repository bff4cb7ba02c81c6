#pragma once

// Reads a group of up to ten byte streams stored as one buffer: version varint, count varint,
// count length varints, then the streams back to back. Owns no bytes.

#include "bytesource.h"
#include "streamsetformat.h"

#include <cstddef>
#include <cstdint>

namespace binpatch {

class ByteSourceSet
{
public:
    ByteSourceSet() = default;

    // The lengths must account for exactly the bytes after the header. On failure the streams
    // are unchanged (the count may already hold the value read).
    bool InitFromBuffer(const uint8_t* data, size_t length);
    // The same over source's remaining bytes; source does not move.
    bool InitFromSource(const ByteSource& source);
    // Reads a set nested in this one: a control record (n, then n lengths) in stream 0, and
    // inner stream j taken from this set's stream j.
    bool ReadNestedSet(ByteSourceSet* inner);
    bool AllConsumed() const;
    // Stream i, or nullptr when i is not below the count.
    ByteSource* StreamAt(size_t i);
    uint32_t count() const { return m_Count; }

private:
    uint32_t m_Count = kMaxStreams;
    ByteSource m_Streams[kMaxStreams];
};

}  // namespace binpatch

#pragma once

// Writes a group of up to ten byte streams as one buffer (see ByteSourceSet for the layout).
// Every set declares ten streams unless SetStreamCount says otherwise.

#include "bytesink.h"
#include "streamsetformat.h"

#include <cstddef>
#include <cstdint>

namespace binpatch {

class ByteSinkSet
{
public:
    ByteSinkSet() = default;

    bool SetStreamCount(uint32_t count);
    // Stream i, or nullptr when i is not below the count.
    ByteSink* StreamAt(size_t i);
    uint32_t count() const { return m_Count; }

    bool WriteSetHeader(ByteSink* target) const;
    // Appends header and streams to target; each stream is freed once copied.
    bool FlattenTo(ByteSink* target);
    // Writes inner into this set: a control record into stream 0, then inner stream j appended
    // to stream j for every stream up to inner's last non-empty one (inner's streams are freed).
    bool WriteNestedSet(ByteSinkSet* inner);

private:
    uint32_t m_Count = kMaxStreams;
    ByteSink m_Streams[kMaxStreams];
};

}  // namespace binpatch

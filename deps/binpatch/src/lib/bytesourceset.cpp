/*
 * Parses one buffer into up to kMaxStreams ByteSource views: a header of varints (version, count,
 * one length per stream) followed by the stream bytes back to back. ReadNestedSet then reads a
 * control record from stream 0 and cuts inner streams off the front of this set's streams.
 * AllConsumed tells whether every stream has been read to its end.
 */
#include "bytesourceset.h"

namespace binpatch {

bool ByteSourceSet::InitFromBuffer(const uint8_t* data, size_t length)
{
    ByteSource header(data, length);
    uint32_t version;
    if (!header.ReadVarint(&version) || version != kStreamSetVersion)
        return false;
    uint32_t count;
    if (!header.ReadVarint(&count) || count > kMaxStreams)
        return false;
    m_Count = count;

    uint32_t lengths[kMaxStreams];
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!header.ReadVarint(&lengths[i]))
            return false;
        total += lengths[i];  // ten 32-bit values cannot overflow 64 bits
    }
    // The lengths must account for exactly the bytes after the header. For example, count 2 with
    // lengths 3 and 5 needs exactly 8 bytes left; one byte more or less rejects the buffer.
    if (total != header.RemainingBytes())
        return false;

    const uint8_t* p = header.cursor();
    for (uint32_t i = 0; i < count; ++i) {
        // Each stream is a view into the caller's buffer, so the buffer must outlive the set.
        // Slots at and above count keep whatever they held.
        m_Streams[i] = ByteSource(p, lengths[i]);
        p += lengths[i];
    }
    return true;
}

bool ByteSourceSet::InitFromSource(const ByteSource& source)
{
    return InitFromBuffer(source.cursor(), source.RemainingBytes());
}

bool ByteSourceSet::ReadNestedSet(ByteSourceSet* inner)
{
    ByteSource* control = StreamAt(0);
    if (!control)
        return false;
    uint32_t n;
    if (!control->ReadVarint(&n))
        return false;
    // A zero count is accepted and leaves inner untouched.
    if (n == 0)
        return true;
    if (n > kMaxStreams || n > m_Count || n > inner->m_Count)
        return false;
    uint32_t lengths[kMaxStreams];
    for (uint32_t j = 0; j < n; ++j) {
        if (!control->ReadVarint(&lengths[j]))
            return false;
    }
    // All n lengths are read before any stream is cut, so a truncated control record fails before
    // any stream moves. Stream 0 has already been advanced past the control record, so inner
    // stream 0 starts after it. A failed take at j leaves streams below j already advanced.
    for (uint32_t j = 0; j < n; ++j) {
        if (!m_Streams[j].TakeSubrange(lengths[j], &inner->m_Streams[j]))
            return false;
    }
    return true;
}

bool ByteSourceSet::AllConsumed() const
{
    for (uint32_t i = 0; i < m_Count; ++i) {
        if (m_Streams[i].RemainingBytes() != 0)
            return false;
    }
    return true;
}

ByteSource* ByteSourceSet::StreamAt(size_t i)
{
    return i < m_Count ? &m_Streams[i] : nullptr;
}

}  // namespace binpatch

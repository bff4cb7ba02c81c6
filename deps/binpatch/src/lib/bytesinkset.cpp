/*
 * Writes a group of byte streams in one of two ways. The group is flattened as a header (version,
 * count, each length) followed by the stream bytes, or nested into another set's streams with a
 * control record in stream 0. Both ways move each stream's bytes out, so either one consumes the
 * set.
 */
#include "bytesinkset.h"

namespace binpatch {

bool ByteSinkSet::SetStreamCount(uint32_t count)
{
    // kMaxStreams sizes m_Streams; the count only limits which streams are used.
    if (count > kMaxStreams)
        return false;
    m_Count = count;
    return true;
}

ByteSink* ByteSinkSet::StreamAt(size_t i)
{
    return i < m_Count ? &m_Streams[i] : nullptr;
}

bool ByteSinkSet::WriteSetHeader(ByteSink* target) const
{
    if (!target->WriteVarint(kStreamSetVersion) || !target->WriteVarint(m_Count))
        return false;
    for (uint32_t i = 0; i < m_Count; ++i) {
        if (m_Streams[i].IsFailed() || m_Streams[i].length() > UINT32_MAX)
            return false;  // a stream that lost its bytes must not be written as empty
        if (!target->WriteVarint(static_cast<uint32_t>(m_Streams[i].length())))
            return false;
    }
    return true;
}

bool ByteSinkSet::FlattenTo(ByteSink* target)
{
    ByteSink header;
    if (!WriteSetHeader(&header) || target->IsFailed())
        return false;
    // After this reservation the target has room for every append, so AppendSink copies each
    // stream instead of taking over its buffer.
    uint64_t total = static_cast<uint64_t>(target->length()) + header.length();
    for (uint32_t i = 0; i < m_Count; ++i)
        total += m_Streams[i].length();
    if (!target->ReserveBytes(total))
        return false;
    if (!target->AppendSink(&header))
        return false;
    for (uint32_t i = 0; i < m_Count; ++i) {
        if (!target->AppendSink(&m_Streams[i]))
            return false;
    }
    return true;
}

bool ByteSinkSet::WriteNestedSet(ByteSinkSet* inner)
{
    // n is one past the last non-empty inner stream, so trailing empty streams are not recorded;
    // lengths 5, 0, 3, 0, … give n = 3.
    uint32_t n = 0;
    for (uint32_t j = 0; j < kMaxStreams; ++j) {
        if (inner->m_Streams[j].IsFailed())
            return false;
        if (inner->m_Streams[j].length() != 0)
            n = j + 1;
    }
    // Stream 0 must exist for the control record, and this set must hold all n streams.
    if (m_Count < n || m_Count == 0)
        return false;
    ByteSink& control = m_Streams[0];
    if (!control.WriteVarint(n))
        return false;
    for (uint32_t j = 0; j < n; ++j) {
        if (!control.WriteVarint(static_cast<uint32_t>(inner->m_Streams[j].length())))
            return false;
    }
    // Inner stream 0's bytes land after the control record just written to stream 0.
    for (uint32_t j = 0; j < n; ++j) {
        if (!m_Streams[j].AppendSink(&inner->m_Streams[j]))
            return false;
    }
    return true;
}

}  // namespace binpatch

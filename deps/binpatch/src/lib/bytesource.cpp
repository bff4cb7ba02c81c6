/*
 * Out-of-line parts of the read cursor: plain and varint reads, skips, and views over sub-ranges
 * that share the underlying bytes.
 */
#include "bytesource.h"

#include "varint.h"

#include <cstring>

namespace binpatch {

bool ByteSource::ReadBytes(void* destination, size_t n)
{
    if (n > RemainingBytes())
        return false;
    // The guard keeps memcpy from seeing a null pointer when a default-constructed source is read
    // for zero bytes.
    if (n)
        std::memcpy(destination, m_Cursor, n);
    m_Cursor += n;
    return true;
}

bool ByteSource::ReadVarintSlow(uint32_t* value)
{
    const uint8_t* next = readVarint(m_Cursor, m_End, value);
    // A null result means no valid varint lies before m_End.
    if (!next)
        return false;
    m_Cursor = next;
    return true;
}

bool ByteSource::ReadSignedVarint(int32_t* value)
{
    uint32_t raw;
    if (!ReadVarint(&raw))
        return false;
    *value = zigzagDecode(raw);
    return true;
}

bool ByteSource::SkipBytes(size_t n)
{
    if (n > RemainingBytes())
        return false;
    m_Cursor += n;
    return true;
}

bool ByteSource::PeekSubrange(size_t offset, size_t length, ByteSource* out) const
{
    const size_t remaining = RemainingBytes();
    // The test is written this way so that offset + length cannot wrap.
    if (offset > remaining || length > remaining - offset)
        return false;
    *out = ByteSource(m_Cursor + offset, length);
    return true;
}

bool ByteSource::TakeSubrange(size_t length, ByteSource* out)
{
    if (length > RemainingBytes())
        return false;
    *out = ByteSource(m_Cursor, length);
    m_Cursor += length;
    return true;
}

}  // namespace binpatch

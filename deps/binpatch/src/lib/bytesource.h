#pragma once

// A bounded read cursor over bytes owned by someone else (a sink, a mapped file). Every read
// checks what remains first; a failed read leaves the cursor where it was.

#include <cstddef>
#include <cstdint>

namespace binpatch {

class ByteSink;

class ByteSource
{
public:
    ByteSource() = default;
    ByteSource(const uint8_t* data, size_t length)
        : m_Start(data)
        , m_End(data + length)
        , m_Cursor(data)
    {
    }

    bool ReadBytes(void* destination, size_t n);
    // A one-byte varint is read inline: most table entries are one.
    bool ReadVarint(uint32_t* value)
    {
        if (m_Cursor != m_End && *m_Cursor < 0x80) {
            *value = *m_Cursor++;
            return true;
        }
        return ReadVarintSlow(value);
    }
    bool ReadSignedVarint(int32_t* value);
    bool SkipBytes(size_t n);
    // out covers [cursor + offset, cursor + offset + length); this source does not move.
    bool PeekSubrange(size_t offset, size_t length, ByteSource* out) const;
    // out covers the next length bytes; this source advances past them.
    bool TakeSubrange(size_t length, ByteSource* out);
    size_t RemainingBytes() const { return static_cast<size_t>(m_End - m_Cursor); }

    // Reads one LZMA2 block (property byte, varint size, raw stream) and appends its
    // uncompressed bytes to sink. Defined with the LZMA2 reader.
    bool ReadLzma2Block(ByteSink* sink);

    const uint8_t* start() const { return m_Start; }
    const uint8_t* cursor() const { return m_Cursor; }
    const uint8_t* end() const { return m_End; }

private:
    bool ReadVarintSlow(uint32_t* value);

    const uint8_t* m_Start = nullptr;
    const uint8_t* m_End = nullptr;
    const uint8_t* m_Cursor = nullptr;
};

}  // namespace binpatch

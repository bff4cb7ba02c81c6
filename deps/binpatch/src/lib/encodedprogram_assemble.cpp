// Assembly of an encoded program back into executable bytes, with the relocation tables
// rebuilt from the abs32 values written.

#include "encodedprogram.h"

#include "armcodec.h"

#include <algorithm>

namespace binpatch {
namespace {

// PE base relocation types, stored in the top four bits of each 16-bit entry: 3 for a 32-bit
// field, 10 for a 64-bit one.
constexpr uint32_t kPeRelocType32 = 3;
constexpr uint32_t kPeRelocType64 = 10;
constexpr uint32_t kElfRelocX86 = 8;  // R_386_RELATIVE
constexpr uint32_t kElfRelocArm = 23;  // R_ARM_RELATIVE
// Splits an RVA into its 4 KiB page and the 12-bit offset within it. For example, 0x12345 has page
// 0x12000 and offset 0x345.
constexpr uint32_t kPageMask = 0xFFFFF000u;

// Little-endian stores of the low 16 or 32 bits of v.
inline void putU16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void putU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline bool writeU32(ByteSink* sink, uint32_t v)
{
    uint8_t bytes[4];
    putU32(bytes, v);
    return sink->WriteBytes(bytes, 4);
}

// Entries are gathered in a small buffer and written in pieces, so a block of any size (a
// hostile program can put any number of abs32 values in one page) needs no fixed room.
class ChunkWriter
{
public:
    explicit ChunkWriter(ByteSink* sink)
        : m_sink(sink)
    {
    }
    bool Put(const uint8_t* bytes, size_t n)
    {
        // Flushes before an entry that would overflow the buffer. Entries here are 2 or 8 bytes,
        // so one always fits after a flush.
        if (m_used + n > sizeof(m_buffer) && !Flush()) {
            return false;
        }
        std::copy(bytes, bytes + n, m_buffer + m_used);
        m_used += n;
        return true;
    }
    bool Flush()
    {
        // The buffer is emptied even when the write fails; the failure is reported only through
        // the result.
        const bool ok = m_sink->WriteBytes(m_buffer, m_used);
        m_used = 0;
        return ok;
    }

private:
    ByteSink* m_sink;
    uint8_t m_buffer[4096];
    size_t m_used = 0;
};

}  // namespace

void EncodedProgram::SortAbs32Relocs()
{
    const size_t count = m_abs32Relocs.count();
    // With 0 or 1 entries there is nothing to sort.
    if (count > 1) {
        // The last entry keeps its place: count - 1 entries take part.
        std::sort(m_abs32Relocs.data(), m_abs32Relocs.data() + (count - 1));
    }
}

// Groups the relocations into blocks, one page each. A block is a header of page RVA and block
// size, then one 16-bit entry per relocation (type << 12 | offset), padded with a zero entry to an
// even count so every block is a multiple of 4 bytes. Example with type 3: 0x1004, 0x1010 and
// 0x2008 give block 0x1000 of size 12 with entries 0x3004 and 0x3010, then block 0x2000 of size 12
// with 0x3008 and padding 0x0000.
bool EncodedProgram::WritePeRelocTable(ByteSink* output, uint32_t type)
{
    SortAbs32Relocs();
    const uint32_t* relocs = m_abs32Relocs.data();
    const size_t count = m_abs32Relocs.count();
    ChunkWriter writer(output);
    size_t blockStart = 0;
    while (blockStart < count) {
        const uint32_t page = relocs[blockStart] & kPageMask;
        size_t blockEnd = blockStart + 1;
        // Only consecutive entries are grouped, so a page that recurs later in the list opens
        // another block.
        while (blockEnd < count && (relocs[blockEnd] & kPageMask) == page) {
            ++blockEnd;
        }
        const size_t entries = blockEnd - blockStart;
        const size_t padded = entries + (entries & 1);
        uint8_t header[8];
        putU32(header, page);
        putU32(header + 4, static_cast<uint32_t>(8 + 2 * padded));
        if (!writer.Put(header, sizeof(header))) {
            return false;
        }
        for (size_t i = blockStart; i < blockEnd; ++i) {
            uint8_t entry[2];
            putU16(entry, (type << 12) | (relocs[i] & 0xFFFu));
            if (!writer.Put(entry, sizeof(entry))) {
                return false;
            }
        }
        if (padded != entries) {
            const uint8_t zero[2] = {0, 0};
            if (!writer.Put(zero, sizeof(zero))) {
                return false;
            }
        }
        blockStart = blockEnd;
    }
    return writer.Flush();
}

// Each entry is 8 bytes in the Elf32_Rel layout: the relocation's RVA as the offset, then type as
// the info word, with symbol index 0.
bool EncodedProgram::WriteElfRelocs(ByteSink* output, uint32_t type)
{
    SortAbs32Relocs();
    ChunkWriter writer(output);
    for (size_t i = 0; i < m_abs32Relocs.count(); ++i) {
        uint8_t entry[8];
        putU32(entry, m_abs32Relocs[i]);
        putU32(entry + 4, type);
        if (!writer.Put(entry, sizeof(entry))) {
            return false;
        }
    }
    return writer.Flush();
}

bool EncodedProgram::DecodeArmRel32(uint32_t op, uint32_t currentRva, size_t* rel32Cursor, ByteSink* sink,
                                    uint32_t* size)
{
    if (*rel32Cursor >= m_rel32Ix.count()) {
        return false;
    }
    const uint32_t index = m_rel32Ix[(*rel32Cursor)++];
    if (index >= m_rel32Rvas.count()) {
        return false;
    }
    // Bits 12 to 15 of the op hold the ARM branch type plus one, so only 1 to 5 are valid. For
    // example, op 0x2ABC has type field 2 and type 1. The low 16 bits go to ArmDecompress together
    // with the displacement from the current RVA to the label.
    const uint32_t typeField = (op >> 12) & 0xFu;
    if (typeField < 1 || typeField > 5) {
        return false;
    }
    const uint32_t type = typeField - 1;
    uint32_t bits = 0;
    if (!ArmDecompress(type, static_cast<uint16_t>(op), m_rel32Rvas[index] - currentRva, &bits)) {
        return false;
    }
    uint8_t bytes[4];
    // ARM_THUMB_BCOND8 and ARM_THUMB_B11 take 2 bytes, ARM_B24 takes one little-endian word, and
    // every other type takes 4 bytes with its halves swapped.
    if (type == ARM_THUMB_BCOND8 || type == ARM_THUMB_B11) {
        putU16(bytes, bits);
        *size = 2;
    } else if (type == ARM_B24) {
        putU32(bytes, bits);
        *size = 4;
    } else {
        // Thumb-2: the first halfword of the instruction is the high half of the bits.
        putU32(bytes, (bits << 16) | (bits >> 16));
        *size = 4;
    }
    return sink->WriteBytes(bytes, *size);
}

bool EncodedProgram::AssembleInto(ByteSink* output)
{
    // rva is the RVA of the next byte written; each OP_ORIGIN sets it and every byte output
    // advances it. Each operand table has its own cursor, consumed in op order.
    uint32_t rva = 0;
    size_t originCursor = 0;
    size_t copyCountCursor = 0;
    size_t copyByteCursor = 0;
    size_t abs32Cursor = 0;
    size_t rel32Cursor = 0;
    ByteSink* sink = output;
    // The relocation table is built from every abs32 value, including those after its op, so
    // the bytes after the op go straight to the output and the table is put in at this offset
    // once the program is done.
    size_t tableOffset = 0;
    bool peTable = false;
    uint32_t peType = kPeRelocType32;
    uint32_t elfType = 0;
    const uint32_t imageBaseLow = static_cast<uint32_t>(m_imageBase);
    // For a program read in place, the literal bytes come from the streams' buffer; otherwise they
    // come from m_copyBytes.
    const uint8_t* copyBytes = m_inPlaceBytes ? m_inPlaceBytes : m_copyBytes.data();
    const size_t copyByteCount = literalByteCount();

    for (size_t i = 0; i < m_ops.count(); ++i) {
        const uint32_t op = m_ops[i];
        switch (op) {
        case OP_ORIGIN:
            if (originCursor >= m_origins.count()) {
                return false;
            }
            rva = m_origins[originCursor++];
            break;
        case OP_COPY: {
            if (copyCountCursor >= m_copyCounts.count()) {
                return false;
            }
            const uint32_t n = m_copyCounts[copyCountCursor++];
            // Sizes in size_t: a count near 2^32 must not wrap past the end of the bytes.
            if (n > copyByteCount - copyByteCursor) {
                return false;
            }
            if (!sink->WriteBytes(copyBytes + copyByteCursor, n)) {
                return false;
            }
            copyByteCursor += n;
            rva += n;
            break;
        }
        case OP_COPY1:
            // OP_COPY1 takes the next literal byte and uses no count entry.
            if (copyByteCursor >= copyByteCount || !sink->WriteBytes(copyBytes + copyByteCursor, 1)) {
                return false;
            }
            ++copyByteCursor;
            rva += 1;
            break;
        case OP_REL32: {
            if (rel32Cursor >= m_rel32Ix.count()) {
                return false;
            }
            const uint32_t index = m_rel32Ix[rel32Cursor++];
            // The displacement is measured from the end of the 4-byte field. With rva 0x1000 and
            // label RVA 0x1800, the value written is 0x1800 - 4 - 0x1000 = 0x7FC.
            if (index >= m_rel32Rvas.count() || !writeU32(sink, m_rel32Rvas[index] - 4 - rva)) {
                return false;
            }
            rva += 4;
            break;
        }
        case OP_ABS32: {
            if (abs32Cursor >= m_abs32Ix.count()) {
                return false;
            }
            const uint32_t index = m_abs32Ix[abs32Cursor++];
            // The field's own RVA is recorded for the relocation table before the address is
            // written. The address is the label RVA plus the low 32 bits of the image base; for
            // example, 0x2000 + 0x400000 = 0x402000.
            if (index >= m_abs32Rvas.count() || !m_abs32Relocs.AppendElement(rva) ||
                !writeU32(sink, m_abs32Rvas[index] + imageBaseLow)) {
                return false;
            }
            rva += 4;
            break;
        }
        case OP_MAKE_PE_RELOCATION_TABLE:
        case OP_MAKE_PE64_RELOCATION_TABLE:
            // One relocation table per program: a second one, or one of the other family, has no
            // place in the output.
            if (peTable || elfType != 0) {
                return false;
            }
            peTable = true;
            if (op == OP_MAKE_PE64_RELOCATION_TABLE) {
                peType = kPeRelocType64;
            }
            // The offset counts every byte in output, including any that output held before
            // assembly began.
            tableOffset = output->length();
            break;
        case OP_MAKE_ELF_RELOCATION_TABLE:
        case OP_MAKE_ELF_ARM_RELOCATION_TABLE:
            if (elfType != 0 || peTable) {
                return false;
            }
            elfType = op == OP_MAKE_ELF_RELOCATION_TABLE ? kElfRelocX86 : kElfRelocArm;
            tableOffset = output->length();
            break;
        // Every other op value is taken as a compressed ARM branch; DecodeArmRel32 rejects those
        // whose type field is out of range.
        default: {
            uint32_t size = 0;
            if (!DecodeArmRel32(op, rva, &rel32Cursor, sink, &size)) {
                return false;
            }
            rva += size;
            break;
        }
        }
    }

    if (peTable || elfType != 0) {
        ByteSink table;
        // The table is built in its own sink, then InsertBytes puts it in at the recorded offset,
        // which moves the bytes written after the op to follow it.
        if (!(peTable ? WritePeRelocTable(&table, peType) : WriteElfRelocs(&table, elfType)) || table.IsFailed() ||
            !output->InsertBytes(tableOffset, table.data(), table.length())) {
            return false;
        }
    }
    // Leftover copy counts, literal bytes or indexes make the program malformed. Origins are not
    // part of this check.
    return copyCountCursor == m_copyCounts.count() && copyByteCursor == copyByteCount &&
        abs32Cursor == m_abs32Ix.count() && rel32Cursor == m_rel32Ix.count();
}

}  // namespace binpatch

// Stream layout of an encoded program. Every value is a varint; each table is its count
// followed by its entries (RVA tables as differences from the entry before).

#include "encodedprogram.h"

#include "bytesinkset.h"
#include "bytesourceset.h"
#include "varint.h"

namespace binpatch {
namespace {

// Position of each table in the stream set. The misc stream carries the image base followed by the
// origin table.
enum StreamIndex : size_t {
    kStreamMisc = 0,  // image base, then origins
    kStreamOps = 1,
    kStreamBytes = 2,
    kStreamAbs32Indexes = 3,
    kStreamRel32Indexes = 4,
    kStreamAbs32Rvas = 5,
    kStreamRel32Rvas = 6,
    kStreamCopyCounts = 7,
    // kStreamUnused is also the number of streams written; WriteStreams and Begin use it as their
    // loop bound.
    kStreamUnused = 8,
    kStreamsRead = 8,  // a set must hold at least streams 0 to 7
};

bool writeTable(ByteSink* sink, const FallibleArray<uint32_t>& table)
{
    if (!sink->WriteVarint(static_cast<uint32_t>(table.count()))) {
        return false;
    }
    for (size_t i = 0; i < table.count(); ++i) {
        if (!sink->WriteVarint(table[i])) {
            return false;
        }
    }
    return true;
}

// Entries are stored as differences modulo 2^32 from the entry before, starting from 0. For
// example, [0x1000, 0x1004, 0x1004] is written as count 3, then 0x1000, 4, 0. A smaller entry
// wraps to a large difference, which the wrapping sum in readRvaTable undoes.
bool writeRvaTable(ByteSink* sink, const RvaTable& table)
{
    if (!sink->WriteVarint(static_cast<uint32_t>(table.count()))) {
        return false;
    }
    uint32_t previous = 0;
    for (size_t i = 0; i < table.count(); ++i) {
        if (!sink->WriteVarint(table[i] - previous)) {
            return false;
        }
        previous = table[i];
    }
    return true;
}

// Reads a count and reserves the table for it. Every entry takes at least one byte, so a count
// above the bytes left is refused before anything is reserved.
bool readCount(ByteSource* source, FallibleArray<uint32_t>* table, uint32_t* count)
{
    // The count check ties the reservation to the size of the stream, so a large declared count
    // cannot force a large allocation.
    if (!source->ReadVarint(count) || *count > source->RemainingBytes()) {
        return false;
    }
    // A table read from the streams replaces the old one completely, failed state included.
    table->Reset();
    return table->ReserveElements(*count);
}

bool readTable(ByteSource* source, FallibleArray<uint32_t>* table)
{
    uint32_t count = 0;
    if (source == nullptr || !readCount(source, table, &count)) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        if (!source->ReadVarint(&value) || !table->AppendElement(value)) {
            return false;
        }
    }
    return true;
}

bool readRvaTable(ByteSource* source, RvaTable* table)
{
    uint32_t count = 0;
    if (source == nullptr || !readCount(source, table, &count)) {
        return false;
    }
    // sum wraps modulo 2^32, exactly as the writer's subtraction did.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t delta = 0;
        if (!source->ReadVarint(&delta)) {
            return false;
        }
        sum += delta;
        if (!table->AppendElement(sum)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool EncodedProgram::WriteStreams(ByteSinkSet* streams)
{
    // Streams 0 to 7 must all exist; nothing is written when one is missing.
    ByteSink* sinks[kStreamUnused];
    for (size_t i = 0; i < kStreamUnused; ++i) {
        sinks[i] = streams->StreamAt(i);
        if (sinks[i] == nullptr) {
            return false;
        }
    }
    // Only the low half of the image base travels; the reader sets the high half to 0.
    if (!sinks[kStreamMisc]->WriteVarint(static_cast<uint32_t>(m_imageBase))) {
        return false;
    }
    // Every table write is attempted even after one fails, and ok reports whether all of them
    // succeeded. On misc the order is the image base, then the origins, which is the order
    // ReadStreamsFrom reads them in.
    bool ok = writeRvaTable(sinks[kStreamAbs32Rvas], m_abs32Rvas);
    ok = writeRvaTable(sinks[kStreamRel32Rvas], m_rel32Rvas) && ok;
    ok = writeTable(sinks[kStreamMisc], m_origins) && ok;

    ByteSink* opSink = sinks[kStreamOps];
    // Reserves one byte per op, which holds for every op except ARM branches, plus 5 bytes for the
    // count. The reservation is capped below 2^32.
    uint64_t reserve = static_cast<uint64_t>(opSink->length()) + m_ops.count() + 5;
    if (reserve > 0xFFFFFFFEu) {
        reserve = 0xFFFFFFFEu;
    }
    ok = opSink->ReserveBytes(static_cast<size_t>(reserve)) && ok;
    ok = writeTable(opSink, m_ops) && ok;

    ok = writeTable(sinks[kStreamCopyCounts], m_copyCounts) && ok;
    ByteSink* byteSink = sinks[kStreamBytes];
    // The literal bytes are most of a program: room for exactly them, rather than doubling
    // into twice their size.
    ok = byteSink->ReserveBytes(static_cast<uint64_t>(byteSink->length()) + kMaxVarintLength + m_copyBytes.length()) &&
        ok;
    // The byte table is a varint length followed by the raw bytes, not one varint per byte.
    ok = byteSink->WriteVarint(static_cast<uint32_t>(m_copyBytes.length())) &&
        byteSink->WriteBytes(m_copyBytes.data(), m_copyBytes.length()) && ok;
    ok = writeTable(sinks[kStreamAbs32Indexes], m_abs32Ix) && ok;
    ok = writeTable(sinks[kStreamRel32Indexes], m_rel32Ix) && ok;
    return ok;
}

bool EncodedProgram::ReadStreams(ByteSourceSet* streams)
{
    return ReadStreamsFrom(streams, false);
}

bool EncodedProgram::ReadStreamsInPlace(ByteSourceSet* streams)
{
    return ReadStreamsFrom(streams, true);
}

bool EncodedProgram::ReadStreamsFrom(ByteSourceSet* streams, bool inPlace)
{
    // A set with fewer than 8 streams is refused before any table is replaced.
    if (streams->count() < kStreamsRead) {
        return false;
    }
    ByteSource* misc = streams->StreamAt(kStreamMisc);
    uint32_t imageBase = 0;
    if (!misc->ReadVarint(&imageBase)) {
        return false;
    }
    // Only 32 bits were stored, so the high half of the image base becomes 0.
    m_imageBase = imageBase;

    // Reading stops at the first failure, which leaves the tables read so far replaced and the
    // rest as they were. loadProgram deletes such a program.
    if (!readRvaTable(streams->StreamAt(kStreamAbs32Rvas), &m_abs32Rvas) ||
        !readRvaTable(streams->StreamAt(kStreamRel32Rvas), &m_rel32Rvas) || !readTable(misc, &m_origins) ||
        !readTable(streams->StreamAt(kStreamOps), &m_ops) ||
        !readTable(streams->StreamAt(kStreamCopyCounts), &m_copyCounts)) {
        return false;
    }

    ByteSource* bytes = streams->StreamAt(kStreamBytes);
    uint32_t byteCount = 0;
    // The byte count is checked against the bytes left, so neither mode can point past the stream
    // or copy past it.
    if (!bytes->ReadVarint(&byteCount) || byteCount > bytes->RemainingBytes()) {
        return false;
    }
    // Both modes first clear the previous literal bytes and the in-place pointer, so a program
    // never holds both.
    m_copyBytes.Reset();
    m_inPlaceBytes = nullptr;
    m_inPlaceLength = 0;
    if (inPlace) {
        // The pointer is taken before the skip moves the cursor past the bytes it refers to.
        m_inPlaceBytes = bytes->cursor();
        m_inPlaceLength = byteCount;
        if (!bytes->SkipBytes(byteCount)) {
            return false;
        }
    } else if (byteCount > 0) {
        if (!m_copyBytes.ReserveBytes(byteCount) || !m_copyBytes.WriteBytes(bytes->cursor(), byteCount) ||
            !bytes->SkipBytes(byteCount)) {
            return false;
        }
    }

    if (!readTable(streams->StreamAt(kStreamAbs32Indexes), &m_abs32Ix) ||
        !readTable(streams->StreamAt(kStreamRel32Indexes), &m_rel32Ix)) {
        return false;
    }

    // Streams 0 to 8 must be used up; stream 9 is not looked at.
    for (size_t i = 0; i <= kStreamUnused; ++i) {
        const ByteSource* stream = streams->StreamAt(i);
        // A stream the set lacks is skipped. Any byte left in a stream that exists rejects the
        // whole program.
        if (stream != nullptr && stream->RemainingBytes() != 0) {
            return false;
        }
    }
    return true;
}

bool EncodedStreamWriter::Begin(ByteSinkSet* streams, uint64_t imageBase, const EncodedProgramSizes& sizes,
                                const RvaTable& abs32Rvas, const RvaTable& rel32Rvas)
{
    // m_ok is cleared first, so after a failed Begin every Add and Finish fails.
    m_ok = false;
    ByteSink* sinks[kStreamUnused];
    for (size_t i = 0; i < kStreamUnused; ++i) {
        sinks[i] = streams->StreamAt(i);
        if (sinks[i] == nullptr) {
            return false;
        }
    }
    m_misc = sinks[kStreamMisc];
    m_ops = sinks[kStreamOps];
    m_bytes = sinks[kStreamBytes];
    m_abs32Ix = sinks[kStreamAbs32Indexes];
    m_rel32Ix = sinks[kStreamRel32Indexes];
    m_copyCounts = sinks[kStreamCopyCounts];
    m_announced = sizes;
    m_written = EncodedProgramSizes();
    // The RVA tables are written whole here, so their written counts are simply their sizes.
    // Finish then requires sizes.abs32Rvas and sizes.rel32Rvas to equal them.
    m_written.abs32Rvas = abs32Rvas.count();
    m_written.rel32Rvas = rel32Rvas.count();
    m_pending = kNoCopy;
    m_runLength = 0;

    // Each count is written as a 32-bit varint, so a larger size is refused before anything is
    // written.
    if (sizes.ops > 0xFFFFFFFFu || sizes.origins > 0xFFFFFFFFu || sizes.copyCounts > 0xFFFFFFFFu ||
        sizes.copyBytes > 0xFFFFFFFFu || sizes.abs32Indexes > 0xFFFFFFFFu || sizes.rel32Indexes > 0xFFFFFFFFu) {
        return false;
    }
    // Only the low half of the image base travels, as WriteStreams writes it.
    bool ok = m_misc->WriteVarint(static_cast<uint32_t>(imageBase));
    ok = writeRvaTable(sinks[kStreamAbs32Rvas], abs32Rvas) && ok;
    ok = writeRvaTable(sinks[kStreamRel32Rvas], rel32Rvas) && ok;
    // Only the origin count goes to misc now. Each AddOrigin appends its RVA after it, which is
    // the layout writeTable gives the misc stream in WriteStreams.
    ok = m_misc->WriteVarint(static_cast<uint32_t>(sizes.origins)) && ok;
    // Ops are one byte each but for ARM branches; the literal bytes are exactly known.
    uint64_t reserve = static_cast<uint64_t>(m_ops->length()) + sizes.ops + kMaxVarintLength;
    // A reservation too large to request is skipped rather than treated as a failure; the sink
    // then grows as it is written.
    ok = (reserve > 0xFFFFFFFEu || m_ops->ReserveBytes(static_cast<size_t>(reserve))) && ok;
    ok = m_ops->WriteVarint(static_cast<uint32_t>(sizes.ops)) && ok;
    ok = m_copyCounts->WriteVarint(static_cast<uint32_t>(sizes.copyCounts)) && ok;
    reserve = static_cast<uint64_t>(m_bytes->length()) + kMaxVarintLength + sizes.copyBytes;
    ok = (reserve > 0xFFFFFFFEu || m_bytes->ReserveBytes(static_cast<size_t>(reserve))) && ok;
    ok = m_bytes->WriteVarint(static_cast<uint32_t>(sizes.copyBytes)) && ok;
    ok = m_abs32Ix->WriteVarint(static_cast<uint32_t>(sizes.abs32Indexes)) && ok;
    ok = m_rel32Ix->WriteVarint(static_cast<uint32_t>(sizes.rel32Indexes)) && ok;
    m_ok = ok;
    return ok;
}

// The op is counted even when the write fails or m_ok is already false, so Finish's comparison
// still sees every call. No write is made once m_ok is false.
bool EncodedStreamWriter::AddOp(uint32_t op)
{
    ++m_written.ops;
    m_ok = m_ok && m_ops->WriteVarint(op);
    return m_ok;
}

// A literal run's op and count are known only when something else follows it.
bool EncodedStreamWriter::EndCopy()
{
    // The literal bytes are already in the byte stream. Here the pending run's count and op are
    // written, ahead of the op that ended the run, which keeps the op order of
    // EncodedProgram::AddCopy.
    const PendingCopy pending = m_pending;
    m_pending = kNoCopy;
    if (pending == kLoneByte) {
        return AddOp(OP_COPY1);
    }
    if (pending == kRun) {
        ++m_written.copyCounts;
        m_ok = m_ok && m_copyCounts->WriteVarint(m_runLength);
        return AddOp(OP_COPY);
    }
    return m_ok;
}

bool EncodedStreamWriter::AddOrigin(uint32_t rva)
{
    ++m_written.origins;
    // The run must end first so that its op comes before OP_ORIGIN.
    m_ok = EndCopy() && m_misc->WriteVarint(rva);
    return m_ok && AddOp(OP_ORIGIN);
}

// Trace: AddCopy(1) leaves a lone byte pending, and AddCopy(3) turns it into a run of 4. The next
// AddRel32 then writes count 4, OP_COPY and OP_REL32.
bool EncodedStreamWriter::AddCopy(uint32_t n, const uint8_t* bytes)
{
    // The rules of EncodedProgram::AddCopy: a lone byte followed by more literal bytes becomes a
    // run of them all; a lone byte on its own is OP_COPY1.
    if (m_pending == kLoneByte) {
        m_pending = kRun;
        m_runLength = 1 + n;
    } else if (m_pending == kRun) {
        m_runLength += n;
    } else if (n == 1) {
        m_pending = kLoneByte;
    } else {
        m_pending = kRun;
        m_runLength = n;
    }
    // Bytes are counted before the write, as ops are in AddOp.
    m_written.copyBytes += n;
    m_ok = m_ok && m_bytes->WriteBytes(bytes, n);
    return m_ok;
}

bool EncodedStreamWriter::AddRel32(uint32_t index)
{
    ++m_written.rel32Indexes;
    m_ok = EndCopy() && m_rel32Ix->WriteVarint(index);
    return m_ok && AddOp(OP_REL32);
}

bool EncodedStreamWriter::AddAbs32(uint32_t index)
{
    ++m_written.abs32Indexes;
    m_ok = EndCopy() && m_abs32Ix->WriteVarint(index);
    return m_ok && AddOp(OP_ABS32);
}

bool EncodedStreamWriter::AddArmRel32(uint16_t compressedOp, uint32_t index)
{
    ++m_written.rel32Indexes;
    // Shares the rel32 index stream with AddRel32, as EncodedProgram does.
    m_ok = EndCopy() && m_rel32Ix->WriteVarint(index);
    return m_ok && AddOp(compressedOp);
}

bool EncodedStreamWriter::AddPeRelocs(ExecutableKind kind)
{
    return EndCopy() && AddOp(kind == EXE_WIN_32_X86 ? OP_MAKE_PE_RELOCATION_TABLE : OP_MAKE_PE64_RELOCATION_TABLE);
}

bool EncodedStreamWriter::AddElfRelocs()
{
    return EndCopy() && AddOp(OP_MAKE_ELF_RELOCATION_TABLE);
}

bool EncodedStreamWriter::AddElfArmRelocs()
{
    return EndCopy() && AddOp(OP_MAKE_ELF_ARM_RELOCATION_TABLE);
}

bool EncodedStreamWriter::Finish()
{
    const EncodedProgramSizes& a = m_announced;
    const EncodedProgramSizes& w = m_written;
    // EndCopy flushes any pending run first. Then every announced count must match what was
    // written; for example, sizes that count a merged run as two ops make Finish return false even
    // though each write succeeded.
    return EndCopy() && a.ops == w.ops && a.origins == w.origins && a.copyCounts == w.copyCounts &&
        a.copyBytes == w.copyBytes && a.abs32Indexes == w.abs32Indexes && a.rel32Indexes == w.rel32Indexes &&
        a.abs32Rvas == w.abs32Rvas && a.rel32Rvas == w.rel32Rvas;
}

}  // namespace binpatch

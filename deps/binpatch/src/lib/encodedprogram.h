#pragma once
// The serialisable form of a disassembled program: a list of ops with the operands of each
// kind of op in tables of their own. Built from an InstructionProgram, written to and read from
// a stream set, and assembled back into executable bytes with the branch displacements,
// absolute addresses, ARM branches and relocation tables regenerated from the label RVAs.
// Everything read is untrusted: indexes, counts and cursors are checked before use.

#include "bytesink.h"
#include "executablekind.h"
#include "falliblearray.h"
#include "patchstatus.h"

#include <cstdint>
#include <memory>

namespace binpatch {

class ByteSinkSet;
class ByteSourceSet;

// Values of the op table.
enum EncodedOp : uint32_t {
    OP_ORIGIN = 0,
    OP_COPY = 1,
    OP_COPY1 = 2,
    OP_REL32 = 3,
    OP_ABS32 = 4,
    OP_MAKE_PE_RELOCATION_TABLE = 5,
    OP_MAKE_ELF_RELOCATION_TABLE = 6,
    OP_MAKE_ELF_ARM_RELOCATION_TABLE = 7,
    OP_MAKE_PE64_RELOCATION_TABLE = 8,
    OP_LAST_FIXED = 8,  // above: an ARM branch, the op being its compressed form
};

using RvaTable = FallibleArray<uint32_t>;

// Entries of each table of a program about to be built, so that every table is allocated once.
struct EncodedProgramSizes
{
    size_t abs32Rvas = 0;
    size_t rel32Rvas = 0;
    size_t ops = 0;
    size_t origins = 0;
    size_t copyCounts = 0;
    size_t copyBytes = 0;
    size_t rel32Indexes = 0;
    size_t abs32Indexes = 0;
};

class EncodedProgram
{
public:
    // Marks a label slot that no label filled; CloseLabels replaces it.
    static constexpr uint32_t kUnassignedRva = 0xFFFFFFFFu;
    // Indexes at or above this are refused (the largest table holds one fewer entries).
    static constexpr uint32_t kMaxLabelIndex = 0x3FFFFFFFu;

    EncodedProgram() = default;
    EncodedProgram(const EncodedProgram&) = delete;
    EncodedProgram& operator=(const EncodedProgram&) = delete;

    uint64_t imageBase() const { return m_imageBase; }
    void setImageBase(uint64_t base) { m_imageBase = base; }

    // Reserves every building table for sizes; false when one cannot be had (it is then failed).
    bool ReserveTables(const EncodedProgramSizes& sizes);

    // rvas[index] := rva, growing the table with kUnassignedRva entries when it is shorter.
    bool SetRel32Rva(uint32_t index, uint32_t rva) { return SetRvaSlot(&m_rel32Rvas, index, rva); }
    bool SetAbs32Rva(uint32_t index, uint32_t rva) { return SetRvaSlot(&m_abs32Rvas, index, rva); }
    static bool SetRvaSlot(RvaTable* table, uint32_t index, uint32_t rva);
    // Fills the gaps of both tables (abs32 first) with the entry before them, 0 at the start.
    void CloseLabels();
    static void CloseTable(RvaTable* table);

    bool AddOrigin(uint32_t rva);
    // Literal bytes; consecutive literal bytes always end up in one op.
    bool AddCopy(uint32_t n, const uint8_t* bytes);
    bool AddRel32(uint32_t index);
    bool AddAbs32(uint32_t index);
    bool AddArmRel32(uint16_t compressedOp, uint32_t index);
    // Op 5 for a PE32 image (kind 1), op 8 for any other kind.
    bool AddPeRelocs(ExecutableKind kind);
    bool AddElfRelocs();
    bool AddElfArmRelocs();

    bool WriteStreams(ByteSinkSet* streams);
    // Replaces every table from the streams; false when anything is missing, malformed or left
    // over.
    bool ReadStreams(ByteSourceSet* streams);
    // The same, except that the literal bytes are not copied: the program refers to them where
    // the streams hold them, so that buffer must outlive the program (copyBytes() stays empty).
    bool ReadStreamsInPlace(ByteSourceSet* streams);
    // Appends the program's bytes to output. A program is assembled at most once: the abs32
    // relocation list it fills is not cleared first.
    bool AssembleInto(ByteSink* output);

    // Relocation tables built from the abs32 relocation list (sorted first).
    bool WritePeRelocTable(ByteSink* output, uint32_t type);
    bool WriteElfRelocs(ByteSink* output, uint32_t type);
    // Sorts the abs32 relocation list ascending over all entries but the last, which keeps its
    // place.
    void SortAbs32Relocs();

    const RvaTable& rel32Rvas() const { return m_rel32Rvas; }
    const RvaTable& abs32Rvas() const { return m_abs32Rvas; }
    const FallibleArray<uint32_t>& ops() const { return m_ops; }
    const RvaTable& origins() const { return m_origins; }
    const FallibleArray<uint32_t>& copyCounts() const { return m_copyCounts; }
    const ByteSink& copyBytes() const { return m_copyBytes; }
    // The literal bytes the program assembles from: copyBytes(), or those read in place.
    size_t literalByteCount() const { return m_inPlaceBytes ? m_inPlaceLength : m_copyBytes.length(); }
    const FallibleArray<uint32_t>& rel32Indexes() const { return m_rel32Ix; }
    const FallibleArray<uint32_t>& abs32Indexes() const { return m_abs32Ix; }
    const RvaTable& abs32Relocs() const { return m_abs32Relocs; }
    // Appends to the abs32 relocation list, for building relocation tables on their own.
    bool AddAbs32Reloc(uint32_t rva) { return m_abs32Relocs.AppendElement(rva); }

private:
    bool ReadStreamsFrom(ByteSourceSet* streams, bool inPlace);
    bool DecodeArmRel32(uint32_t op, uint32_t currentRva, size_t* rel32Cursor, ByteSink* sink, uint32_t* size);

    uint64_t m_imageBase = 0;
    RvaTable m_rel32Rvas;
    RvaTable m_abs32Rvas;
    FallibleArray<uint32_t> m_ops;
    RvaTable m_origins;
    FallibleArray<uint32_t> m_copyCounts;
    ByteSink m_copyBytes;
    const uint8_t* m_inPlaceBytes = nullptr;  // set only by ReadStreamsInPlace
    size_t m_inPlaceLength = 0;
    FallibleArray<uint32_t> m_rel32Ix;
    FallibleArray<uint32_t> m_abs32Ix;
    RvaTable m_abs32Relocs;
};

// Writes a program's streams while the program is being built, byte for byte as
// EncodedProgram::WriteStreams would write the finished program, without holding its tables:
// each stream starts with its table's count, so the counts must be known before the first entry
// (EncodedProgramSizes), and the literal bytes go into their stream directly. The Add calls
// follow EncodedProgram's, merging rules included.
class EncodedStreamWriter
{
public:
    // Writes the image base, the label RVA tables (closed: no kUnassignedRva left) and every
    // count; false when the set lacks a stream or a write fails.
    bool Begin(ByteSinkSet* streams, uint64_t imageBase, const EncodedProgramSizes& sizes, const RvaTable& abs32Rvas,
               const RvaTable& rel32Rvas);

    bool AddOrigin(uint32_t rva);
    bool AddCopy(uint32_t n, const uint8_t* bytes);
    bool AddRel32(uint32_t index);
    bool AddAbs32(uint32_t index);
    bool AddArmRel32(uint16_t compressedOp, uint32_t index);
    bool AddPeRelocs(ExecutableKind kind);
    bool AddElfRelocs();
    bool AddElfArmRelocs();

    // Ends the last literal run. False when a write failed or a table did not get exactly the
    // entries its count announced (the streams are then not a program).
    bool Finish();

private:
    enum PendingCopy { kNoCopy, kLoneByte, kRun };
    bool AddOp(uint32_t op);
    bool EndCopy();

    ByteSink* m_misc = nullptr;
    ByteSink* m_ops = nullptr;
    ByteSink* m_bytes = nullptr;
    ByteSink* m_abs32Ix = nullptr;
    ByteSink* m_rel32Ix = nullptr;
    ByteSink* m_copyCounts = nullptr;
    EncodedProgramSizes m_announced;
    EncodedProgramSizes m_written;
    PendingCopy m_pending = kNoCopy;
    uint32_t m_runLength = 0;
    bool m_ok = false;
};

// One DEBUG line with the image base and the size of every table.
void PrintSummary(EncodedProgram* program);

PatchStatus SaveEncodedProgram(EncodedProgram* program, ByteSinkSet* streams);
PatchStatus LoadEncodedProgram(ByteSourceSet* streams, EncodedProgram** out);
// LoadEncodedProgram through ReadStreamsInPlace: the streams' buffer must outlive the program.
PatchStatus LoadEncodedProgramInPlace(ByteSourceSet* streams, EncodedProgram** out);
PatchStatus AssembleProgram(EncodedProgram* program, ByteSink* output);
void FreeEncodedProgram(EncodedProgram* program);

// Holds a program from EncodeProgram or LoadEncodedProgram and frees it with FreeEncodedProgram.
struct EncodedProgramDeleter
{
    void operator()(EncodedProgram* program) const { FreeEncodedProgram(program); }
};
using EncodedProgramPtr = std::unique_ptr<EncodedProgram, EncodedProgramDeleter>;

}  // namespace binpatch

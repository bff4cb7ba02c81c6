#pragma once
// The disassembled form of one executable region: a list of instructions that, replayed in
// order, give back the region's bytes, with the recognised absolute addresses (abs32) and
// relative branch displacements (rel32) held as references to labels. Disassemblers fill it;
// it is then numbered, trimmed (ARM only) and turned into an EncodedProgram.
//
// Instruction records and labels live in the program's arena; the one-byte instructions are
// 256 shared records. Nothing here throws: a push or find-or-make that cannot allocate reports
// false or none and leaves the program as it was.

#include "executablekind.h"
#include "falliblearray.h"
#include "instruction.h"
#include "labelmap.h"
#include "patchstatus.h"
#include "recordarena.h"

#include <cstdint>

namespace binpatch {

class ByteSinkSet;
class EncodedProgram;

class InstructionProgram
{
public:
    explicit InstructionProgram(ExecutableKind kind);
    ~InstructionProgram();
    InstructionProgram(const InstructionProgram&) = delete;
    InstructionProgram& operator=(const InstructionProgram&) = delete;

    ExecutableKind kind() const { return m_kind; }
    // Set by the disassembler before it pushes anything (0 for ELF and Mach-O).
    uint64_t imageBase() const { return m_imageBase; }
    void setImageBase(uint64_t base) { m_imageBase = base; }

    bool PushOrigin(uint32_t rva);
    bool PushPeRelocs();
    bool PushElfRelocs();
    bool PushElfArmRelocs();
    bool PushByte(uint8_t value);
    // data must stay alive and unchanged until the program has been encoded.
    bool PushByteRun(const uint8_t* data, uint32_t length);
    bool PushRel32(Label* label);
    bool PushAbs32(Label* label);
    bool PushArmRel32(uint16_t compressedOp, Label* label, const uint8_t* opPointer, uint16_t opSize);
    // Advice from a disassembler that knows roughly how much it will push: room for
    // instructions list entries, recordBytes of records and up to labels labels in one piece
    // each, so that none grows step by step. Asks nothing once something was pushed; room that
    // cannot be had is left to the pushes to find.
    void Reserve(size_t instructions, size_t recordBytes, size_t labels = 0);
    // The append step every push ends with. The record must be one of this program's: made by
    // a push's allocator (NewRecord) or a shared one-byte instruction.
    bool AppendInstruction(Instruction* instruction);
    // The shared record of a one-byte instruction; the 256 records are made on first use.
    Instruction* ByteInstruction(uint8_t value);

    Label* FindOrMakeAbs32Label(uint32_t rva) { return FindOrMakeLabel(rva, &m_abs32Labels); }
    Label* FindOrMakeRel32Label(uint32_t rva) { return FindOrMakeLabel(rva, &m_rel32Labels); }
    // Finds the label of rva in map (one of this program's) or makes it; adds one to its count.
    Label* FindOrMakeLabel(uint32_t rva, LabelMap* map);

    // Numbers the abs32 labels, then the rel32 labels, 0, 1, 2 ... in ascending RVA order.
    void AssignLabelIndexes();
    // ARM programs only: drops the rel32 labels referenced 5 times or less and turns their
    // branches back into literal bytes. Indexes are kept (with gaps).
    bool TrimLabels();
    // A new EncodedProgram that the caller owns, or none when it cannot be built.
    EncodedProgram* ToEncodedProgram();
    // Appends to streams what SaveEncodedProgram writes for ToEncodedProgram's program, byte for
    // byte, without building that program: STATUS_GENERAL_ERROR where ToEncodedProgram fails,
    // STATUS_STREAM_ERROR when a stream cannot be written. With releaseAsWritten the instruction
    // list and records are given back as the writing passes them, so that they and the streams
    // are not held whole together; the program can then only be freed.
    PatchStatus WriteEncodedStreams(ByteSinkSet* streams, bool releaseAsWritten);

    const FallibleArray<Instruction*>& instructions() const { return m_instructions; }
    LabelMap& abs32Labels() { return m_abs32Labels; }
    LabelMap& rel32Labels() { return m_rel32Labels; }
    const RecordArena& arena() const { return m_arena; }

    // Instructions written between two releases of what the writing has passed.
    static constexpr size_t kReleaseStep = 65536;

    // Labels referenced at most this often are trimmed from ARM programs.
    static constexpr int32_t kTrimThreshold = 5;

private:
    template <class Record>
    Record* NewRecord(uint32_t op);
    template <class Record>
    bool AppendNew(Record* record);
    bool PushLabel(InstructionKind kind, Label* label);

    ExecutableKind m_kind;
    Instruction* m_byteTable = nullptr;  // 256 records, value v at index v
    uint64_t m_imageBase = 0;
    FallibleArray<Instruction*> m_instructions;
    LabelMap m_rel32Labels;
    LabelMap m_abs32Labels;
    RecordArena m_arena;
    // Labels apart from the instruction records: the records are given back in order as the
    // streams are written, while any record may still point at any label.
    RecordArena m_labelArena;
};

// STATUS_OK when TrimLabels succeeds, STATUS_TRIM_FAILED when it fails.
PatchStatus TrimProgramLabels(InstructionProgram* program);
// Sets *out to none, then STATUS_OK with *out the new program, or STATUS_GENERAL_ERROR when
// encoding fails.
PatchStatus EncodeProgram(InstructionProgram* program, EncodedProgram** out);
// EncodeProgram and SaveEncodedProgram in one pass, for a caller that only wants the streams:
// the literal bytes are written once and no table of the encoded program is held. The program is
// used up: its instructions are given back as they are written, and it can only be freed after.
PatchStatus EncodeProgramStreams(InstructionProgram* program, ByteSinkSet* streams);

// Label-index tools beside AssignLabelIndexes.
void ResetLabelMapIndexes(LabelMap* map);
void ResetLabelIndexes(InstructionProgram* program);
// Gives indexes to the labels that have none, close to their neighbours' where possible.
void FillRemainingIndexes(LabelMap* map);
void FillRemainingIndexes(InstructionProgram* program);
Label* Abs32LabelOf(const Instruction* instruction);
Label* Rel32LabelOf(const Instruction* instruction);
// Writes the count of every numbered label, one "%d\n" line each, to the standard output.
void PrintLabelCounts(LabelMap* map);
void PrintLabelCounts(InstructionProgram* program);

}  // namespace binpatch

#include "instructionprogram.h"

#include "encodedprogram.h"

#include <log.h>

#include <algorithm>
#include <cassert>
#include <new>

namespace binpatch {

InstructionProgram::InstructionProgram(ExecutableKind kind)
    : m_kind(kind)
{
}

// Records and labels go with the arena; the label maps hold only pointers.
InstructionProgram::~InstructionProgram()
{
    delete[] m_byteTable;
}

template <class Record>
Record* InstructionProgram::NewRecord(uint32_t op)
{
    void* memory = m_arena.Allocate(sizeof(Record));
    if (memory == nullptr) {
        return nullptr;
    }
    Record* record = new (memory) Record();
    record->op = op;
    return record;
}

template <class Record>
bool InstructionProgram::AppendNew(Record* record)
{
    if (!m_instructions.AppendElement(record)) {
        m_arena.ReleaseLast(record);
        return false;
    }
    return true;
}

void InstructionProgram::Reserve(size_t instructions, size_t recordBytes, size_t labels)
{
    if (m_instructions.count() != 0) {
        return;
    }
    if (!m_instructions.ReserveElements(instructions)) {
        m_instructions.Reset();  // a failed reservation must not fail the pushes
    }
    m_arena.Reserve(recordBytes);
    if (labels != 0 && labels <= static_cast<size_t>(-1) / RecordArena::RecordBytes(sizeof(Label))) {
        // Most locations share their label with others: the bound is far from reached.
        m_labelArena.Reserve(labels * RecordArena::RecordBytes(sizeof(Label)), BLOCK_SPARSE);
    }
}

bool InstructionProgram::AppendInstruction(Instruction* instruction)
{
    return m_instructions.AppendElement(instruction);
}

Instruction* InstructionProgram::ByteInstruction(uint8_t value)
{
    if (m_byteTable == nullptr) {
        Instruction* table = new (std::nothrow) Instruction[256];
        if (table == nullptr) {
            return nullptr;
        }
        for (uint32_t v = 0; v < 256; ++v) {
            table[v].op = v * 16 + INSN_BYTE;
        }
        m_byteTable = table;
    }
    return &m_byteTable[value];
}

bool InstructionProgram::PushOrigin(uint32_t rva)
{
    OriginInstruction* record = NewRecord<OriginInstruction>(INSN_ORIGIN);
    if (record == nullptr) {
        return false;
    }
    record->rva = rva;
    return AppendNew(record);
}

bool InstructionProgram::PushPeRelocs()
{
    Instruction* record = NewRecord<Instruction>(INSN_PE_RELOCS);
    return record != nullptr && AppendNew(record);
}

bool InstructionProgram::PushElfRelocs()
{
    Instruction* record = NewRecord<Instruction>(INSN_ELF_RELOCS);
    return record != nullptr && AppendNew(record);
}

bool InstructionProgram::PushElfArmRelocs()
{
    Instruction* record = NewRecord<Instruction>(INSN_ELF_ARM_RELOCS);
    return record != nullptr && AppendNew(record);
}

bool InstructionProgram::PushByte(uint8_t value)
{
    Instruction* record = ByteInstruction(value);
    // The shared record stays in the table when the list refuses it.
    return record != nullptr && m_instructions.AppendElement(record);
}

bool InstructionProgram::PushByteRun(const uint8_t* data, uint32_t length)
{
    // No disassembler pushes an empty run; one would encode as a copy of 0 bytes.
    assert(length != 0);
    ByteRunInstruction* record = NewRecord<ByteRunInstruction>(INSN_BYTE_RUN);
    if (record == nullptr) {
        return false;
    }
    record->data = data;
    record->length = length;
    return AppendNew(record);
}

bool InstructionProgram::PushLabel(InstructionKind kind, Label* label)
{
    if (label == nullptr) {
        fernlog::LogStream(fernlog::ERROR) << "REACHED UNREACHABLE";
        return false;
    }
    LabelInstruction* record = NewRecord<LabelInstruction>(kind);
    if (record == nullptr) {
        return false;
    }
    record->label = label;
    return AppendNew(record);
}

bool InstructionProgram::PushRel32(Label* label)
{
    return PushLabel(INSN_REL32, label);
}

bool InstructionProgram::PushAbs32(Label* label)
{
    return PushLabel(INSN_ABS32, label);
}

bool InstructionProgram::PushArmRel32(uint16_t compressedOp, Label* label, const uint8_t* opPointer, uint16_t opSize)
{
    if (label == nullptr) {
        fernlog::LogStream(fernlog::ERROR) << "REACHED UNREACHABLE";
        return false;
    }
    ArmLabelInstruction* record = NewRecord<ArmLabelInstruction>(INSN_ARM_REL32);
    if (record == nullptr) {
        return false;
    }
    record->label = label;
    record->compressedOp = compressedOp;
    record->opPointer = opPointer;
    record->opSize = opSize;
    return AppendNew(record);
}

Label* InstructionProgram::FindOrMakeLabel(uint32_t rva, LabelMap* map)
{
    Label* label = map->Find(rva);
    if (label == nullptr) {
        void* memory = m_labelArena.Allocate(sizeof(Label));
        if (memory == nullptr) {
            return nullptr;
        }
        label = new (memory) Label{rva, -1, 0};
        if (!map->Insert(label)) {
            m_labelArena.ReleaseLast(memory);
            return nullptr;
        }
    }
    ++label->count;
    return label;
}

namespace {

void assignMapIndexes(LabelMap* map)
{
    int32_t index = 0;
    for (Label* label : *map) {
        if (label->index != -1) {
            fernlog::LogStream(fernlog::ERROR) << "REACHED UNREACHABLE";
        }
        label->index = index++;
    }
}

}  // namespace

void InstructionProgram::AssignLabelIndexes()
{
    assignMapIndexes(&m_abs32Labels);
    assignMapIndexes(&m_rel32Labels);
}

bool InstructionProgram::TrimLabels()
{
    if (m_kind != EXE_ELF_32_ARM) {
        return true;
    }
    fernlog::LogStream(fernlog::DEBUG) << "TrimLabels: threshold " << kTrimThreshold;

    // Removed labels stay alive in the arena: the branches below still look at their counts.
    m_rel32Labels.RemoveIf([](const Label* label) { return label->count <= kTrimThreshold; });

    const size_t count = m_instructions.count();
    for (size_t i = 0; i < count; ++i) {
        Instruction* instruction = m_instructions[i];
        if (instruction->kind() != INSN_ARM_REL32) {
            continue;
        }
        ArmLabelInstruction* branch = static_cast<ArmLabelInstruction*>(instruction);
        if (branch->label->count > kTrimThreshold) {
            continue;
        }
        if (branch->opSize == 0) {
            return false;
        }
        // The branch's bytes go back in as literal bytes. The byte run takes over the branch's
        // own record, so the list entry stays where it is and nothing is allocated or leaked.
        const uint8_t* data = branch->opPointer;
        const uint32_t length = branch->opSize;
        branch->~ArmLabelInstruction();
        ByteRunInstruction* run = new (static_cast<void*>(branch)) ByteRunInstruction();
        run->op = INSN_BYTE_RUN;
        run->data = data;
        run->length = length;
        m_instructions[i] = run;
    }
    return true;
}

namespace {

// The table sizes ToEncodedProgram will produce, found by replaying the instruction list
// through the merging rules of EncodedProgram::AddCopy, so every table is allocated once.
size_t rvaTableSize(LabelMap* labels)
{
    size_t size = 0;
    for (const Label* label : *labels) {
        // Indexes the table refuses (none, or too large) reserve nothing; SetRvaSlot fails on them.
        if (label->index >= 0 && static_cast<uint32_t>(label->index) < EncodedProgram::kMaxLabelIndex) {
            size = std::max(size, static_cast<size_t>(label->index) + 1);
        }
    }
    return size;
}

EncodedProgramSizes encodedSizes(const FallibleArray<Instruction*>& instructions, LabelMap* abs32Labels,
                                 LabelMap* rel32Labels)
{
    EncodedProgramSizes sizes;
    sizes.abs32Rvas = rvaTableSize(abs32Labels);
    sizes.rel32Rvas = rvaTableSize(rel32Labels);
    enum { kOther, kLoneByte, kRun } last = kOther;
    for (size_t i = 0; i < instructions.count(); ++i) {
        const Instruction* instruction = instructions[i];
        uint32_t literal = 0;
        switch (instruction->kind()) {
        case INSN_ORIGIN:
            ++sizes.origins;
            ++sizes.ops;
            break;
        case INSN_PE_RELOCS:
        case INSN_ELF_RELOCS:
        case INSN_ELF_ARM_RELOCS:
            ++sizes.ops;
            break;
        case INSN_REL32:
        case INSN_ARM_REL32:
            ++sizes.rel32Indexes;
            ++sizes.ops;
            break;
        case INSN_ABS32:
            ++sizes.abs32Indexes;
            ++sizes.ops;
            break;
        case INSN_BYTE:
            literal = 1;
            break;
        case INSN_BYTE_RUN:
            literal = static_cast<const ByteRunInstruction*>(instruction)->length;
            break;
        default:
            continue;  // adds nothing to the encoded program
        }
        if (instruction->kind() != INSN_BYTE && instruction->kind() != INSN_BYTE_RUN) {
            last = kOther;
            continue;
        }
        sizes.copyBytes += literal;
        if (last == kLoneByte) {
            ++sizes.copyCounts;  // the lone byte becomes a run
            last = kRun;
        } else if (last == kOther) {
            ++sizes.ops;
            if (literal == 1) {
                last = kLoneByte;
            } else {
                ++sizes.copyCounts;
                last = kRun;
            }
        }
    }
    return sizes;
}

// Replays the instruction list into target (an EncodedProgram or an EncodedStreamWriter, which
// take the same calls).
template <class Target>
bool emitInstructions(const FallibleArray<Instruction*>& instructions, size_t begin, size_t end, ExecutableKind kind,
                      Target* target)
{
    bool ok = true;
    for (size_t i = begin; ok && i < end; ++i) {
        const Instruction* instruction = instructions[i];
        switch (instruction->kind()) {
        case INSN_ORIGIN:
            ok = target->AddOrigin(static_cast<const OriginInstruction*>(instruction)->rva);
            break;
        case INSN_PE_RELOCS:
            ok = target->AddPeRelocs(kind);
            break;
        case INSN_ELF_RELOCS:
            ok = target->AddElfRelocs();
            break;
        case INSN_BYTE: {
            const uint8_t value = instruction->byteValue();
            ok = target->AddCopy(1, &value);
            break;
        }
        case INSN_REL32:
            ok = target->AddRel32(
                static_cast<uint32_t>(static_cast<const LabelInstruction*>(instruction)->label->index));
            break;
        case INSN_ABS32:
            ok = target->AddAbs32(
                static_cast<uint32_t>(static_cast<const LabelInstruction*>(instruction)->label->index));
            break;
        case INSN_ARM_REL32: {
            const ArmLabelInstruction* branch = static_cast<const ArmLabelInstruction*>(instruction);
            ok = target->AddArmRel32(branch->compressedOp, static_cast<uint32_t>(branch->label->index));
            break;
        }
        case INSN_ELF_ARM_RELOCS:
            ok = target->AddElfArmRelocs();
            break;
        case INSN_BYTE_RUN: {
            const ByteRunInstruction* run = static_cast<const ByteRunInstruction*>(instruction);
            ok = target->AddCopy(run->length, run->data);
            break;
        }
        default:
            fernlog::LogStream(fernlog::ERROR) << "REACHED UNREACHABLE"
                                               << "Unknown Insn OP kind";
            break;
        }
    }
    return ok;
}

// The label RVA tables of the encoded program, gaps closed; false when a label's index is not one
// the tables take.
bool fillRvaTable(LabelMap* labels, RvaTable* table)
{
    for (const Label* label : *labels) {
        if (!EncodedProgram::SetRvaSlot(table, static_cast<uint32_t>(label->index), label->rva)) {
            return false;
        }
    }
    EncodedProgram::CloseTable(table);
    return true;
}

}  // namespace

EncodedProgram* InstructionProgram::ToEncodedProgram()
{
    EncodedProgram* encoded = new (std::nothrow) EncodedProgram();
    if (encoded == nullptr) {
        return nullptr;
    }
    encoded->setImageBase(m_imageBase);

    bool ok = encoded->ReserveTables(encodedSizes(m_instructions, &m_abs32Labels, &m_rel32Labels));
    for (const Label* label : m_abs32Labels) {
        if (!encoded->SetAbs32Rva(static_cast<uint32_t>(label->index), label->rva)) {
            ok = false;
            break;
        }
    }
    if (ok) {
        for (const Label* label : m_rel32Labels) {
            if (!encoded->SetRel32Rva(static_cast<uint32_t>(label->index), label->rva)) {
                ok = false;
                break;
            }
        }
    }
    if (ok) {
        encoded->CloseLabels();
    }
    ok = ok && emitInstructions(m_instructions, 0, m_instructions.count(), m_kind, encoded);
    if (!ok) {
        delete encoded;
        return nullptr;
    }
    return encoded;
}

PatchStatus InstructionProgram::WriteEncodedStreams(ByteSinkSet* streams, bool releaseAsWritten)
{
    RvaTable abs32Rvas, rel32Rvas;
    const EncodedProgramSizes sizes = encodedSizes(m_instructions, &m_abs32Labels, &m_rel32Labels);
    if (!abs32Rvas.ReserveElements(sizes.abs32Rvas) || !rel32Rvas.ReserveElements(sizes.rel32Rvas) ||
        !fillRvaTable(&m_abs32Labels, &abs32Rvas) || !fillRvaTable(&m_rel32Labels, &rel32Rvas)) {
        return STATUS_GENERAL_ERROR;
    }
    EncodedStreamWriter writer;
    if (!writer.Begin(streams, m_imageBase, sizes, abs32Rvas, rel32Rvas)) {
        return STATUS_STREAM_ERROR;
    }
    // Records are allocated in list order (each push makes its record and appends it), so once the
    // list is written up to an instruction, every record before that instruction's is done with.
    const size_t count = m_instructions.count();
    const size_t step = releaseAsWritten ? kReleaseStep : count;
    for (size_t begin = 0; begin < count; begin += step) {
        const size_t end = count - begin > step ? begin + step : count;
        if (!emitInstructions(m_instructions, begin, end, m_kind, &writer)) {
            return STATUS_STREAM_ERROR;
        }
        // Nothing after the last step: the program is freed whole right after, and its pages
        // may go to the next buffer as they are.
        if (releaseAsWritten && end < count) {
            // A shared one-byte record lies outside the arena: nothing is released for it.
            m_arena.ReleaseBefore(m_instructions[end]);
            m_instructions.ReleaseBefore(end);
        }
    }
    return writer.Finish() ? STATUS_OK : STATUS_STREAM_ERROR;
}

PatchStatus TrimProgramLabels(InstructionProgram* program)
{
    return program->TrimLabels() ? STATUS_OK : STATUS_TRIM_FAILED;
}

PatchStatus EncodeProgramStreams(InstructionProgram* program, ByteSinkSet* streams)
{
    return program->WriteEncodedStreams(streams, true);
}

PatchStatus EncodeProgram(InstructionProgram* program, EncodedProgram** out)
{
    *out = nullptr;
    EncodedProgram* encoded = program->ToEncodedProgram();
    if (encoded == nullptr) {
        return STATUS_GENERAL_ERROR;
    }
    *out = encoded;
    return STATUS_OK;
}

}  // namespace binpatch

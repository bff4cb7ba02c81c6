/*
 * Builds the tables of an EncodedProgram during encoding, and wraps saving, loading, assembling
 * and freeing it in functions that return a status. Each Add method appends an op to the op table
 * and its operand, if any, to the table for that op's kind. Assembly later reads every operand
 * table in op order. Label RVAs are set by index; slots that no label filled hold kUnassignedRva
 * until CloseLabels replaces them. Loaded programs are allocated on the heap and owned by the
 * caller, who releases them with FreeEncodedProgram.
 */
#include "encodedprogram.h"

#include "bytesinkset.h"
#include "bytesourceset.h"

#include <log.h>

#include <new>

namespace binpatch {

bool EncodedProgram::ReserveTables(const EncodedProgramSizes& sizes)
{
    // Every reservation is attempted even after an earlier one fails, because each call comes
    // before the && ok. The result is false if any of them failed.
    bool ok = m_abs32Rvas.ReserveElements(sizes.abs32Rvas);
    ok = m_rel32Rvas.ReserveElements(sizes.rel32Rvas) && ok;
    ok = m_ops.ReserveElements(sizes.ops) && ok;
    ok = m_origins.ReserveElements(sizes.origins) && ok;
    ok = m_copyCounts.ReserveElements(sizes.copyCounts) && ok;
    // ReserveBytes takes a total size, so the bytes already held are added to the ones still to
    // come.
    ok = m_copyBytes.ReserveBytes(m_copyBytes.length() + sizes.copyBytes) && ok;
    ok = m_rel32Ix.ReserveElements(sizes.rel32Indexes) && ok;
    ok = m_abs32Ix.ReserveElements(sizes.abs32Indexes) && ok;
    return ok;
}

bool EncodedProgram::SetRvaSlot(RvaTable* table, uint32_t index, uint32_t rva)
{
    if (index >= kMaxLabelIndex) {
        return false;
    }
    // Pads the table up to index. For example, with 2 entries and index 5, slots 2 to 5 are
    // appended as kUnassignedRva and slot 5 then takes rva. An index that already exists is simply
    // overwritten.
    while (table->count() <= index) {
        if (!table->AppendElement(kUnassignedRva)) {
            return false;
        }
    }
    (*table)[index] = rva;
    return true;
}

void EncodedProgram::CloseTable(RvaTable* table)
{
    // Each unassigned slot takes the value of the entry before it, which is already filled, or 0
    // at the start. For example, [U, 7, U, U, 9] becomes [0, 7, 7, 7, 9], which writeRvaTable then
    // stores as zero differences.
    uint32_t previous = 0;
    for (size_t i = 0; i < table->count(); ++i) {
        if ((*table)[i] == kUnassignedRva) {
            (*table)[i] = previous;
        }
        previous = (*table)[i];
    }
}

void EncodedProgram::CloseLabels()
{
    CloseTable(&m_abs32Rvas);
    CloseTable(&m_rel32Rvas);
}

bool EncodedProgram::AddOrigin(uint32_t rva)
{
    return m_ops.AppendElement(OP_ORIGIN) && m_origins.AppendElement(rva);
}

bool EncodedProgram::AddCopy(uint32_t n, const uint8_t* bytes)
{
    // Trace: AddCopy(1, a) gives OP_COPY1. A following AddCopy(3, bcd) turns that op into OP_COPY
    // with count 1; the next branch then raises the count to 4 and appends the three bytes.
    const size_t opCount = m_ops.count();
    if (opCount > 0 && m_ops[opCount - 1] == OP_COPY1) {
        // A lone byte followed by more literal bytes becomes a run.
        m_ops[opCount - 1] = OP_COPY;
        if (!m_copyCounts.AppendElement(1)) {
            return false;
        }
    }
    // After the conversion above, the last op is OP_COPY, so this branch always extends the run
    // that was just made.
    if (opCount > 0 && m_ops[opCount - 1] == OP_COPY) {
        if (m_copyCounts.count() == 0) {
            return false;  // the run's count was never recorded (its table failed)
        }
        m_copyCounts[m_copyCounts.count() - 1] += n;
        return m_copyBytes.WriteBytes(bytes, n);
    }
    // A single byte with no literal op before it needs no count entry. Any other n, including 0,
    // opens a new run with its own count.
    if (n == 1) {
        return m_ops.AppendElement(OP_COPY1) && m_copyBytes.WriteBytes(bytes, 1);
    }
    return m_ops.AppendElement(OP_COPY) && m_copyCounts.AppendElement(n) && m_copyBytes.WriteBytes(bytes, n);
}

bool EncodedProgram::AddRel32(uint32_t index)
{
    return m_ops.AppendElement(OP_REL32) && m_rel32Ix.AppendElement(index);
}

bool EncodedProgram::AddAbs32(uint32_t index)
{
    return m_ops.AppendElement(OP_ABS32) && m_abs32Ix.AppendElement(index);
}

bool EncodedProgram::AddArmRel32(uint16_t compressedOp, uint32_t index)
{
    // The compressed op is stored as the op itself. Its index shares m_rel32Ix with OP_REL32, so
    // both kinds draw from one cursor during assembly.
    return m_ops.AppendElement(compressedOp) && m_rel32Ix.AppendElement(index);
}

bool EncodedProgram::AddPeRelocs(ExecutableKind kind)
{
    return m_ops.AppendElement(kind == EXE_WIN_32_X86 ? OP_MAKE_PE_RELOCATION_TABLE : OP_MAKE_PE64_RELOCATION_TABLE);
}

bool EncodedProgram::AddElfRelocs()
{
    return m_ops.AppendElement(OP_MAKE_ELF_RELOCATION_TABLE);
}

bool EncodedProgram::AddElfArmRelocs()
{
    return m_ops.AppendElement(OP_MAKE_ELF_ARM_RELOCATION_TABLE);
}

void PrintSummary(EncodedProgram* program)
{
    fernlog::LogStream(fernlog::DEBUG) << "EncodedProgram Summary"
                                       << "\n  image base  " << program->imageBase() << "\n  abs32 rvas  "
                                       << program->abs32Rvas().count() << "\n  rel32 rvas  "
                                       << program->rel32Rvas().count() << "\n  ops         " << program->ops().count()
                                       << "\n  origins     " << program->origins().count() << "\n  copy_counts "
                                       << program->copyCounts().count() << "\n  copy_bytes  "
                                       << program->literalByteCount() << "\n  abs32_ix    "
                                       << program->abs32Indexes().count() << "\n  rel32_ix    "
                                       << program->rel32Indexes().count();
}

PatchStatus SaveEncodedProgram(EncodedProgram* program, ByteSinkSet* streams)
{
    return program->WriteStreams(streams) ? STATUS_OK : STATUS_STREAM_ERROR;
}

namespace {

PatchStatus loadProgram(ByteSourceSet* streams, bool inPlace, EncodedProgram** out)
{
    EncodedProgram* program = new (std::nothrow) EncodedProgram();
    if (program == nullptr) {
        return STATUS_PROGRAM_UNREADABLE;
    }
    // On failure the partly read program is deleted and *out is left untouched. An allocation
    // failure and bad streams give the same status.
    if (!(inPlace ? program->ReadStreamsInPlace(streams) : program->ReadStreams(streams))) {
        delete program;
        return STATUS_PROGRAM_UNREADABLE;
    }
    *out = program;
    return STATUS_OK;
}

}  // namespace

PatchStatus LoadEncodedProgram(ByteSourceSet* streams, EncodedProgram** out)
{
    return loadProgram(streams, false, out);
}

PatchStatus LoadEncodedProgramInPlace(ByteSourceSet* streams, EncodedProgram** out)
{
    return loadProgram(streams, true, out);
}

PatchStatus AssembleProgram(EncodedProgram* program, ByteSink* output)
{
    return program->AssembleInto(output) ? STATUS_OK : STATUS_ASSEMBLY_FAILED;
}

void FreeEncodedProgram(EncodedProgram* program)
{
    // Deleting a null pointer does nothing, so a pointer that was never set to a loaded program
    // can be passed.
    delete program;
}

}  // namespace binpatch

#include "patcherx86_32.h"

#include "bytesink.h"
#include "bytesinkset.h"
#include "bytesource.h"
#include "bytesourceset.h"
#include "encodedprogram.h"
#include "executabledetection.h"
#include "instructionprogram.h"

namespace binpatch {

PatcherX86_32::PatcherX86_32(const uint8_t* oldStart, uint32_t oldLength)
    : m_OldStart(oldStart)
    , m_OldLength(oldLength)
{
}

PatcherX86_32::~PatcherX86_32() = default;

PatchStatus PatcherX86_32::ReadBase(ByteSource* elementList)
{
    uint32_t offset, length;
    if (!elementList->ReadVarint(&offset) || !elementList->ReadVarint(&length))
        return STATUS_BAD_BASE;
    if (offset > m_OldLength || length > m_OldLength - offset)
        return STATUS_BAD_BASE;
    m_BaseOffset = offset;
    m_BaseLength = length;
    return STATUS_OK;
}

PatchStatus PatcherX86_32::ProposeParameters(ByteSinkSet*)
{
    return STATUS_OK;
}

PatchStatus PatcherX86_32::EncodeElement(ByteSourceSet* parameters, ByteSinkSet* transformed)
{
    if (!parameters->AllConsumed())
        return STATUS_GENERAL_ERROR;

    InstructionProgram* parsed = nullptr;
    PatchStatus status = ParseExecutable(m_OldStart + m_BaseOffset, m_BaseLength, &parsed);
    InstructionProgramPtr program(parsed);
    if (status != STATUS_OK)
        return status;
    status = TrimProgramLabels(program.get());
    if (status != STATUS_OK)
        return status;
    // The streams are written straight from the instructions: no encoded program (a second copy
    // of every literal byte and a table entry per instruction) is built on the way.
    return EncodeProgramStreams(program.get(), transformed);
}

PatchStatus PatcherX86_32::RebuildElement(ByteSourceSet* corrected, ByteSink* output)
{
    EncodedProgram* loaded = nullptr;
    // The corrected element bytes outlive the program: its literal bytes are read where they lie.
    const PatchStatus status = LoadEncodedProgramInPlace(corrected, &loaded);
    const EncodedProgramPtr program(loaded);
    if (status != STATUS_OK)
        return status;
    return AssembleProgram(program.get(), output);
}

}  // namespace binpatch

#include "transformationpatcher.h"

#include "bytesink.h"
#include "bytesinkset.h"
#include "bytesource.h"
#include "bytesourceset.h"
#include "encodedprogram.h"
#include "executabledetection.h"
#include "instructionprogram.h"

namespace binpatch {

TransformationPatcher::~TransformationPatcher() = default;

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

    InstructionProgram* program = nullptr;
    PatchStatus status = ParseExecutable(m_OldStart + m_BaseOffset, m_BaseLength, &program);
    if (status != STATUS_OK)
        return status;
    status = TrimProgramLabels(program);
    if (status != STATUS_OK) {
        FreeInstructionProgram(program);
        return status;
    }
    EncodedProgram* encoded = nullptr;
    status = EncodeProgram(program, &encoded);
    FreeInstructionProgram(program);
    if (status != STATUS_OK)
        return status;
    status = SaveEncodedProgram(encoded, transformed);
    FreeEncodedProgram(encoded);
    return status;
}

PatchStatus PatcherX86_32::RebuildElement(ByteSourceSet* corrected, ByteSink* output)
{
    EncodedProgram* program = nullptr;
    // The corrected element bytes outlive the program: its literal bytes are read where they lie.
    PatchStatus status = LoadEncodedProgramInPlace(corrected, &program);
    if (status != STATUS_OK)
        return status;
    status = AssembleProgram(program, output);
    FreeEncodedProgram(program);
    return status;
}

}  // namespace binpatch

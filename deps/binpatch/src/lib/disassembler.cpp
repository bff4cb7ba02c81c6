#include "disassembler.h"

#include "instructionprogram.h"

#include <new>

namespace binpatch {

Disassembler::Disassembler(const void* start, uint32_t length)
    : m_failureReason("uninitialized")
    , m_length(length)
    , m_start(static_cast<const uint8_t*>(start))
    , m_end(static_cast<const uint8_t*>(start) + length)
{
}

Disassembler::~Disassembler() = default;

bool Disassembler::MarkGood()
{
    m_failureReason = nullptr;
    return true;
}

bool Disassembler::MarkBad(const char* reason)
{
    m_failureReason = reason;
    return false;
}

void Disassembler::ShrinkLength(uint32_t n)
{
    if (n < m_length) {
        m_length = n;
    }
}

bool Disassembler::DisassembleTo(InstructionProgram* program)
{
    if (!good()) {
        return false;
    }
    program->setImageBase(ProgramImageBase());
    try {
        if (!CollectLocations() || !EmitSections(program)) {
            return false;
        }
    } catch (const std::bad_alloc&) {
        // A list that cannot grow fails the disassembly.
        return false;
    }
    program->AssignLabelIndexes();
    return true;
}

bool Disassembler::EmitBytes(uint64_t startOffset, uint64_t endOffset, InstructionProgram* program)
{
    if (startOffset >= endOffset) {
        return true;
    }
    if (endOffset > dataSize()) {
        return false;
    }
    // One run however long: the encoded program merges consecutive literal bytes into one copy
    // anyway, and a record per byte would cost several times the bytes themselves.
    return program->PushByteRun(m_start + startOffset, static_cast<uint32_t>(endOffset - startOffset));
}

}  // namespace binpatch

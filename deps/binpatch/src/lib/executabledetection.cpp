/*
 * Picks a disassembler by trying each format's header check in turn, then uses the winner either
 * to report the format and the length its headers describe or to disassemble into a new
 * InstructionProgram. ProbeDisassembler hands ownership to its caller, and both callers here take
 * it at once into a unique_ptr, so every early return destroys it.
 */
#include "executabledetection.h"

#include "disassembler_elf32.h"
#include "disassembler_elf32_arm.h"
#include "disassembler_elf64.h"
#include "disassembler_macho.h"
#include "disassembler_win32.h"
#include "instructionprogram.h"

#include <memory>

namespace binpatch {

namespace {

// Builds a D over the data and keeps it only if its header check accepts, so at most one candidate
// is alive at a time.
template <class D>
Disassembler* TryFormat(const void* start, uint32_t length)
{
    std::unique_ptr<Disassembler> candidate(new D(start, length));
    if (!candidate->CheckHeader()) {
        return nullptr;  // destroyed before the next candidate is built
    }
    return candidate.release();
}

}  // namespace

Disassembler* ProbeDisassembler(const void* start, uint32_t length)
{
    using Probe = Disassembler* (*)(const void*, uint32_t);
    // This order decides the winner when several formats would accept the same data.
    static const Probe kOrder[] = {
        TryFormat<DisassemblerWin32X86>, TryFormat<DisassemblerWin32X64>, TryFormat<DisassemblerElf32X86>,
        TryFormat<DisassemblerElf64X64>, TryFormat<DisassemblerElf32ARM>, TryFormat<DisassemblerMacho>,
    };
    for (Probe probe : kOrder) {
        if (Disassembler* found = probe(start, length)) {
            return found;
        }
    }
    return nullptr;
}

PatchStatus DetectExecutableKind(const void* start, uint32_t length, ExecutableKind* kind, uint32_t* detectedLength)
{
    std::unique_ptr<Disassembler> disassembler(ProbeDisassembler(start, length));
    if (!disassembler) {
        *kind = EXE_UNKNOWN;
        *detectedLength = 0;
        return STATUS_UNKNOWN_EXECUTABLE;
    }
    *kind = disassembler->GetKind();
    *detectedLength = disassembler->length();
    return STATUS_OK;
}

PatchStatus ParseExecutable(const void* start, uint32_t length, InstructionProgram** program)
{
    *program = nullptr;
    std::unique_ptr<Disassembler> disassembler(ProbeDisassembler(start, length));
    if (!disassembler) {
        return STATUS_UNKNOWN_EXECUTABLE;
    }
    std::unique_ptr<InstructionProgram> result(new InstructionProgram(disassembler->GetKind()));
    // Nothing here looks at the disassembler's tables once the program is made.
    disassembler->SetReleaseTablesAsWalked(true);
    // On failure the partly filled program is freed by its unique_ptr and *program stays null.
    if (!disassembler->DisassembleTo(result.get())) {
        return STATUS_DISASSEMBLY_FAILED;
    }
    *program = result.release();
    return STATUS_OK;
}

void FreeInstructionProgram(InstructionProgram* program)
{
    delete program;
}

}  // namespace binpatch

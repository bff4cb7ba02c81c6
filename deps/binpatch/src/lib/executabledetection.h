#pragma once
// Chooses the disassembler for a piece of data and runs it. The formats are tried in a fixed
// order (PE32, PE32+, ELF32 x86, ELF64 x86-64, ELF32 ARM, Mach-O), and the first whose header
// check accepts the data wins; that order is part of the patch format.

#include "executablekind.h"
#include "patchstatus.h"

#include <cstdint>
#include <memory>

namespace binpatch {

class Disassembler;
class InstructionProgram;

// The first disassembler whose CheckHeader accepts the data (owned by the caller), or none.
Disassembler* ProbeDisassembler(const void* start, uint32_t length);

// STATUS_OK with the kind and the length the headers describe (possibly shorter than the data);
// STATUS_UNKNOWN_EXECUTABLE with kind 0 and length 0 when no format accepts the data.
PatchStatus DetectExecutableKind(const void* start, uint32_t length, ExecutableKind* kind, uint32_t* detectedLength);

// STATUS_OK with a new program (owned by the caller), STATUS_UNKNOWN_EXECUTABLE when no format
// accepts the data, STATUS_DISASSEMBLY_FAILED when the accepted disassembler fails; *program
// stays none on failure.
PatchStatus ParseExecutable(const void* start, uint32_t length, InstructionProgram** program);

// Destroys a program from ParseExecutable; none does nothing.
void FreeInstructionProgram(InstructionProgram* program);

// Holds a program from ParseExecutable and frees it with FreeInstructionProgram.
struct InstructionProgramDeleter
{
    void operator()(InstructionProgram* program) const { FreeInstructionProgram(program); }
};
using InstructionProgramPtr = std::unique_ptr<InstructionProgram, InstructionProgramDeleter>;

}  // namespace binpatch

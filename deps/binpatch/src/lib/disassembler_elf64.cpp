#include "disassembler_elf64.h"

#include "instructionprogram.h"

namespace binpatch {

bool DisassemblerElf64X64::RelocToRva(Reloc, uint32_t*) const
{
    // No x86-64 relocation in a SHT_REL section is turned into an abs32 location.
    return false;
}

bool DisassemblerElf64X64::ReadRelocSection(const Section& section, InstructionProgram* program)
{
    return EmitByteRange(section.offset, section.offset + section.size, program);
}

bool DisassemblerElf64X64::ScanRel32InSection(const Section& section)
{
    return ScanX86Rel32InSection(section, X86_64_ALL_FORMS);
}

}  // namespace binpatch

/*
 * Binds the 32-bit x86 machine to the shared ELF walk. R_386_RELATIVE entries become abs32
 * locations. A relocation section whose leading entries reproduce the abs32 list becomes one
 * relocation instruction plus its remaining bytes. The rel32 scan uses the x86 branch forms.
 */
#include "disassembler_elf32.h"

#include "instructionprogram.h"

namespace binpatch {

bool DisassemblerElf32X86::RelocToRva(Reloc entry, uint32_t* rva) const
{
    if (entry.info != elf::R_386_RELATIVE) {
        return false;
    }
    *rva = static_cast<uint32_t>(entry.offset);
    return true;
}

bool DisassemblerElf32X86::ReadRelocSection(const Section& section, InstructionProgram* program)
{
    const std::vector<uint32_t>& abs32 = abs32Rvas();
    const size_t n = abs32.size();
    const uint32_t count = RelocCount(section);
    const uint64_t end = section.offset + section.size;
    // Example: abs32 {0x1000, 0x1008} matches only when entries 0 and 1 are R_386_RELATIVE at
    // 0x1000 and 0x1008, in that order; any other case sends the whole section out as bytes.
    bool matches = n != 0 && n <= count;
    for (size_t k = 0; matches && k < n; ++k) {
        const Reloc r = RelocAt(section, static_cast<uint32_t>(k));
        matches = r.info == elf::R_386_RELATIVE && r.offset == abs32[k];
    }
    if (!matches) {
        return EmitByteRange(section.offset, end, program);
    }
    // The assembler writes these n entries back from the abs32 labels.
    return program->PushElfRelocs() && EmitByteRange(section.offset + sizeof(elf::Elf32_Rel) * n, end, program);
}

bool DisassemblerElf32X86::ScanRel32InSection(const Section& section)
{
    return ScanX86Rel32InSection(section, X86_BRANCHES);
}

}  // namespace binpatch

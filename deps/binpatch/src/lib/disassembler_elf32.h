#pragma once
// 32-bit little-endian ELF executables and shared libraries, and the x86 machine
// (ExecutableKind 2): abs32 locations from R_386_RELATIVE relocations, rel32 locations from
// call, jmp and Jcc displacements.

#include "disassembler_elf.h"
#include "elfformat.h"

namespace binpatch {

class DisassemblerElf32 : public DisassemblerElf
{
protected:
    DisassemblerElf32(const void* start, uint32_t length)
        : DisassemblerElf(start, length, false)
    {
    }
};

class DisassemblerElf32X86 : public DisassemblerElf32
{
public:
    DisassemblerElf32X86(const void* start, uint32_t length)
        : DisassemblerElf32(start, length)
    {
    }

    ExecutableKind GetKind() const override { return EXE_ELF_32_X86; }
    uint16_t ElfMachine() const override { return elf::EM_386; }

protected:
    bool RelocToRva(Reloc entry, uint32_t* rva) const override;
    bool ReadRelocSection(const Section& section, InstructionProgram* program) override;
    bool ScanRel32InSection(const Section& section) override;
};

}  // namespace binpatch

#pragma once
// 64-bit little-endian ELF executables and shared libraries, and the x86-64 machine
// (ExecutableKind 5). x86-64 files carry their relocations with addends (SHT_RELA), which this
// disassembler does not read, so its programs hold origins, byte runs and rel32 locations only.

#include "disassembler_elf.h"
#include "elfformat.h"

namespace binpatch {

class DisassemblerElf64 : public DisassemblerElf
{
protected:
    DisassemblerElf64(const void* start, uint32_t length)
        : DisassemblerElf(start, length, true)
    {
    }
};

class DisassemblerElf64X64 : public DisassemblerElf64
{
public:
    DisassemblerElf64X64(const void* start, uint32_t length)
        : DisassemblerElf64(start, length)
    {
    }

    ExecutableKind GetKind() const override { return EXE_ELF_64_X64; }
    uint16_t ElfMachine() const override { return elf::EM_X86_64; }

protected:
    bool RelocToRva(Reloc entry, uint32_t* rva) const override;
    bool ReadRelocSection(const Section& section, InstructionProgram* program) override;
    bool ScanRel32InSection(const Section& section) override;
};

}  // namespace binpatch

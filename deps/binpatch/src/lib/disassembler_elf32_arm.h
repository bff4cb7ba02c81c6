#pragma once
// 32-bit ARM ELF executables and shared libraries (ExecutableKind 3): abs32 locations from
// R_ARM_RELATIVE relocations, rel32 locations from Thumb, Thumb-2 and ARM branches, each
// carried with its compressed form so that it can be rebuilt around a new target.

#include "armcodec.h"
#include "disassembler_elf32.h"
#include "elfformat.h"

namespace binpatch {

class DisassemblerElf32ARM : public DisassemblerElf32
{
public:
    DisassemblerElf32ARM(const void* start, uint32_t length)
        : DisassemblerElf32(start, length)
    {
    }

    ExecutableKind GetKind() const override { return EXE_ELF_32_ARM; }
    uint16_t ElfMachine() const override { return elf::EM_ARM; }

    static bool ArmCompress(uint32_t type, uint32_t bits, uint32_t rva, uint16_t* compressedOp,
                            uint32_t* relativeTarget)
    {
        return binpatch::ArmCompress(type, bits, rva, compressedOp, relativeTarget);
    }
    static bool ArmDecompress(uint32_t type, uint16_t compressedOp, uint32_t relativeTarget, uint32_t* bits)
    {
        return binpatch::ArmDecompress(type, compressedOp, relativeTarget, bits);
    }

protected:
    bool RelocToRva(Reloc entry, uint32_t* rva) const override;
    bool ReadRelocSection(const Section& section, InstructionProgram* program) override;
    bool ScanRel32InSection(const Section& section) override;
    uint32_t MinRel32Step() const override { return 2; }
    bool EmitRel32(const Rel32Location& location, uint32_t targetRva, InstructionProgram* program) override;
};

// The instruction bits of a branch of the type at p: the u16 (types 0, 1), the u32 (type 2),
// or the first halfword shifted left 16 OR the second (types 3, 4). False for another type.
bool ReadArmInstructionBits(uint32_t type, const uint8_t* p, uint32_t* bits);

}  // namespace binpatch

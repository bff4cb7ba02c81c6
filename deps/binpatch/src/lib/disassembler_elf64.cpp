#include "disassembler_elf64.h"

#include "disassembler_elf32.h"
#include "instructionprogram.h"
#include "x86branches.h"

#include <new>

namespace binpatch {

bool DisassemblerElf64X64::TypedRVAX64::DecodeTarget(const uint8_t* bytes)
{
    int32_t target;
    DecodeX86Displacement(bytes, &target);
    setRelativeTarget(target);
    return true;
}

bool DisassemblerElf64X64::TypedRVAX64::EmitTo(InstructionProgram* program, uint32_t targetRva)
{
    return EmitX86Rel32(program, targetRva);
}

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
    const uint8_t* base = PointerAt(static_cast<uint32_t>(section.offset));
    const uint64_t size = section.size;
    const uint32_t addr = static_cast<uint32_t>(section.addr);
    uint64_t i = 0;
    while (i < size) {
        const X86Form form = MatchX86Form(base + i, size - i, X86_64_ALL_FORMS);
        if (form.displacement == 0) {
            ++i;
            continue;
        }
        const uint64_t d = i + form.displacement;
        const uint32_t rva = static_cast<uint32_t>(d) + addr;
        int32_t relative;
        DecodeX86Displacement(base + d, &relative);
        if (!IsLoadedRva(rva + static_cast<uint32_t>(relative))) {
            ++i;
            continue;
        }
        TypedRVAX64* location = new (std::nothrow) TypedRVAX64(rva);
        if (location == nullptr || !location->DecodeTarget(base + d) || !AppendRel32(location)) {
            return false;
        }
        i = d + 4;
    }
    return true;
}

}  // namespace binpatch

#include "disassembler_elf32.h"

#include "disassembler_read.h"
#include "instructionprogram.h"
#include "x86branches.h"

#include <new>

namespace binpatch {

namespace {
constexpr uint64_t R_386_RELATIVE = 8;  // with symbol 0: the whole r_info word
}

bool DecodeX86Displacement(const uint8_t* bytes, int32_t* relativeTarget)
{
    *relativeTarget = static_cast<int32_t>(ReadLe32(bytes) + 4u);
    return true;
}

bool EmitX86Rel32(InstructionProgram* program, uint32_t targetRva)
{
    Label* label = program->FindOrMakeRel32Label(targetRva);
    return label != nullptr && program->PushRel32(label);
}

bool DisassemblerElf32X86::TypedRVAX86::DecodeTarget(const uint8_t* bytes)
{
    int32_t target;
    DecodeX86Displacement(bytes, &target);
    setRelativeTarget(target);
    return true;
}

bool DisassemblerElf32X86::TypedRVAX86::EmitTo(InstructionProgram* program, uint32_t targetRva)
{
    return EmitX86Rel32(program, targetRva);
}

bool DisassemblerElf32X86::RelocToRva(Reloc entry, uint32_t* rva) const
{
    if (entry.info != R_386_RELATIVE) {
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
    bool matches = n != 0 && n <= count;
    for (size_t k = 0; matches && k < n; ++k) {
        const Reloc r = RelocAt(section, static_cast<uint32_t>(k));
        matches = r.info == R_386_RELATIVE && r.offset == abs32[k];
    }
    if (!matches) {
        return EmitByteRange(section.offset, end, program);
    }
    // The assembler writes these n entries back from the abs32 labels.
    return program->PushElfRelocs() && EmitByteRange(section.offset + 8 * n, end, program);
}

bool DisassemblerElf32X86::ScanRel32InSection(const Section& section)
{
    const uint8_t* base = PointerAt(static_cast<uint32_t>(section.offset));
    const uint64_t size = section.size;
    uint64_t i = 0;
    while (i < size) {
        const X86Form form = MatchX86Form(base + i, size - i, X86_BRANCHES);
        if (form.displacement == 0) {
            ++i;
            continue;
        }
        const uint64_t d = i + form.displacement;
        const uint32_t rva = static_cast<uint32_t>(d + section.addr);
        int32_t relative;
        DecodeX86Displacement(base + d, &relative);
        if (!IsLoadedRva(rva + static_cast<uint32_t>(relative))) {
            ++i;
            continue;
        }
        TypedRVAX86* location = new (std::nothrow) TypedRVAX86(rva);
        if (location == nullptr || !location->DecodeTarget(base + d) || !AppendRel32(location)) {
            return false;
        }
        i = d + 4;
    }
    return true;
}

}  // namespace binpatch

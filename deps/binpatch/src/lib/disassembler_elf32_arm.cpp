/*
 * Implements the 32-bit ARM machine. R_ARM_RELATIVE entries mark abs32 locations, and a run of
 * relocation entries that matches the abs32 list is carried as one instruction. The rel32 scan
 * walks each section two bytes at a time and sorts candidates into Thumb, Thumb-2 and ARM
 * branches. It compresses each through ArmCompress and keeps those with a loaded target. EmitRel32
 * later rebuilds each kept branch from its compressed form and the bytes at scanOffset.
 */
#include "disassembler_elf32_arm.h"

#include "datacursor.h"
#include "instructionprogram.h"

namespace binpatch {

namespace {
constexpr uint64_t kRelSize = sizeof(elf::Elf32_Rel);
}

bool ReadArmInstructionBits(uint32_t type, const uint8_t* p, uint32_t* bits)
{
    switch (type) {
    case ARM_THUMB_BCOND8:
    case ARM_THUMB_B11:
        *bits = ReadLe16(p);
        return true;
    case ARM_B24:
        *bits = ReadLe32(p);
        return true;
    case ARM_THUMB2_BL25:
    case ARM_THUMB2_BCOND21:
        *bits = (uint32_t{ReadLe16(p)} << 16) | ReadLe16(p + 2);
        return true;
    default:
        return false;
    }
}

bool DisassemblerElf32ARM::EmitRel32(const Rel32Location& location, uint32_t targetRva, InstructionProgram* program)
{
    // A null label fails the push; otherwise the branch is rebuilt from its compressed form, the
    // bytes the scan found at scanOffset and its size.
    Label* label = program->FindOrMakeRel32Label(targetRva);
    return label != nullptr &&
        program->PushArmRel32(location.compressedOp, label, PointerAt(location.scanOffset), location.opSize);
}

bool DisassemblerElf32ARM::RelocToRva(Reloc entry, uint32_t* rva) const
{
    if (entry.info != elf::R_ARM_RELATIVE) {
        return false;
    }
    *rva = static_cast<uint32_t>(entry.offset);
    return true;
}

bool DisassemblerElf32ARM::ReadRelocSection(const Section& section, InstructionProgram* program)
{
    const std::vector<uint32_t>& abs32 = abs32Rvas();
    uint64_t pos = section.offset;
    const uint64_t end = section.offset + section.size;
    const uint32_t count = RelocCount(section);
    const size_t n = abs32.size();
    // Without abs32 locations nothing can be carried, so the whole section goes out as bytes.
    if (n == 0) {
        return EmitByteRange(pos, end, program);
    }
    // Entries before the one for the first abs32 location go out 8 bytes at a time.
    uint32_t entry = 0;
    while (entry < count && RelocAt(section, entry).offset != abs32[0]) {
        if (!EmitByteRange(pos, pos + kRelSize, program)) {
            return false;
        }
        pos += kRelSize;
        ++entry;
    }
    if (n > count) {
        return EmitByteRange(pos, end, program);
    }
    for (size_t j = 0; j < n; ++j) {
        const uint64_t index = entry + j;
        bool same = index < count;
        if (same) {
            const Reloc r = RelocAt(section, static_cast<uint32_t>(index));
            same = r.info == elf::R_ARM_RELATIVE && r.offset == abs32[j];
        }
        if (!same) {
            // The entries compared so far, and the one that differs, are not carried.
            return EmitByteRange(pos + kRelSize * (j + 1), end, program);
        }
    }
    // All n entries from `entry` on matched, so one instruction stands for them and the bytes
    // after them follow. Example: with abs32[0] at entry 2 and n = 3, entries 0 and 1 go out as
    // 8-byte runs, entries 2 to 4 are carried, and bytes run from section.offset + 40 to the end.
    return program->PushElfArmRelocs() && EmitByteRange(pos + kRelSize * n, end, program);
}

bool DisassemblerElf32ARM::ScanRel32InSection(const Section& section)
{
    const uint8_t* base = PointerAt(static_cast<uint32_t>(section.offset));
    const uint64_t size = section.size;
    const uint32_t addr = static_cast<uint32_t>(section.addr);
    // ARM words are tested only while armFlag is set. It flips on every 2-byte step and resets
    // after a taken location, so the ARM test falls on every fourth byte counted from the section
    // start or from the last location's end.
    bool armFlag = true;
    uint64_t i = 0;
    while (i < size) {
        const uint64_t remain = size - i;
        const uint8_t* p = base + i;
        uint32_t type = UINT32_MAX;
        // The 16-bit Thumb forms are tried first, so a halfword matching them is never read as the
        // start of a Thumb-2 or ARM branch.
        if (remain >= 3) {
            const uint16_t hw = ReadLe16(p);
            if ((hw & 0xF000) == 0xD000) {
                type = ARM_THUMB_BCOND8;
            } else if ((hw & 0xF800) == 0xE000) {
                type = ARM_THUMB_B11;
            }
        }
        // Every 4-byte read below needs 5 bytes to remain, the ARM test included.
        if (type == UINT32_MAX && remain >= 5) {
            const uint32_t w = (uint32_t{ReadLe16(p)} << 16) | ReadLe16(p + 2);
            if ((w & 0xF8008000u) == 0xF0008000u) {
                // The top five bits 11110 of the first halfword and bit 15 of the second select
                // Thumb-2. Bit 12 or 14 of the second halfword set means BL25; neither means
                // BCOND21.
                type = (w & ((1u << 12) | (1u << 14))) != 0 ? ARM_THUMB2_BL25 : ARM_THUMB2_BCOND21;
            } else if (armFlag && (ReadLe32(p) & 0x0E000000u) == 0x0A000000u) {
                type = ARM_B24;
            }
        }
        if (type == UINT32_MAX) {
            i += 2;
            armFlag = !armFlag;
            continue;
        }
        const uint32_t rva = static_cast<uint32_t>(i) + addr;
        uint32_t bits;
        uint16_t compressed;
        uint32_t relative;
        // A branch that ArmCompress refuses makes the whole scan fail rather than being skipped.
        if (!ReadArmInstructionBits(type, p, &bits) || !ArmCompress(type, bits, rva, &compressed, &relative)) {
            return false;
        }
        // The target is the RVA plus the relative value, wrapping in 32 bits. An unloaded target
        // counts as no branch, and the scan moves on 2 bytes.
        if (!IsLoadedRva(rva + relative)) {
            i += 2;
            armFlag = !armFlag;
            continue;
        }
        const uint16_t size16 = ArmOpSize(type);
        const Rel32Location location{rva,        static_cast<int32_t>(relative),
                                     UINT32_MAX, static_cast<uint32_t>(section.offset + i),
                                     compressed, size16};
        if (!AppendRel32(location)) {
            return false;
        }
        // The bytes of a taken location are not scanned again.
        i += size16;
        armFlag = true;
    }
    return true;
}

}  // namespace binpatch

#pragma once
// The x86 and x86-64 instruction forms whose 4-byte displacement the disassemblers treat as a
// branch or RIP-relative reference, and the one scan that finds them in a code region. Which
// forms count, how many bytes must remain for each and where the scan goes on after a
// candidate are part of the patch format.

#include "datacursor.h"

#include <cstdint>

namespace binpatch {

class InstructionProgram;

// The width parameter of the scan: which forms it recognises.
enum X86FormSet {
    X86_BRANCHES = 0,  // E8/E9 call/jmp rel32 and 0F 8x Jcc rel32
    X86_64_ALL_FORMS = 1,  // also FF 15/25 and REX.W mov/lea with a RIP-relative operand
};

struct X86Form
{
    uint32_t displacement;  // offset of the displacement from the opcode; 0 for no form
    bool ripRelative;  // FF 15/25 or 48/49 8B/8D: a memory operand, not a branch
};

// remain: bytes from p to the end of the scanned region (at least 1).
inline X86Form MatchX86Form(const uint8_t* p, uint64_t remain, X86FormSet forms)
{
    const uint8_t b = p[0];
    if (b == 0xE8 || b == 0xE9) {
        return X86Form{remain >= 5 ? 1u : 0u, false};
    }
    if (b == 0x0F) {
        // Jcc rel32 except JP and JNP (0F 8A, 0F 8B).
        if (remain >= 6 && (p[1] & 0xF0) == 0x80 && p[1] != 0x8A && p[1] != 0x8B) {
            return X86Form{2, false};
        }
        return X86Form{0, false};
    }
    if (forms == X86_64_ALL_FORMS) {
        if (b == 0xFF) {
            if (remain >= 6 && (p[1] == 0x15 || p[1] == 0x25)) {
                return X86Form{2, true};
            }
            return X86Form{0, false};
        }
        if (b == 0x48 || b == 0x49) {
            if (remain >= 7 && (p[1] == 0x8B || p[1] == 0x8D) && (p[2] & 0xC7) == 0x05) {
                return X86Form{3, true};
            }
        }
    }
    return X86Form{0, false};
}

// The relative target of the 4-byte displacement at bytes: the displacement plus its own 4
// bytes, since the branch counts from the end of the instruction.
inline int32_t DecodeX86Displacement(const uint8_t* bytes)
{
    return static_cast<int32_t>(ReadLe32(bytes) + 4u);
}

// Pushes a rel32 instruction on the rel32 label of targetRva.
bool EmitX86Rel32(InstructionProgram* program, uint32_t targetRva);

// One candidate of the scan.
struct X86Candidate
{
    uint64_t at;  // offset of the opcode in the region
    uint64_t displacement;  // offset of the 4-byte displacement in the region
    uint32_t rva;  // RVA of the displacement
    uint32_t target;  // rva + the relative target, in 32-bit arithmetic
    bool ripRelative;
};

constexpr uint64_t kStopX86Scan = UINT64_MAX;
constexpr uint64_t kNoX86Skip = UINT64_MAX;

// The first bytes of the forms of a set: every other byte is passed over without a match.
struct X86FormStarts
{
    bool byte[256];
    explicit constexpr X86FormStarts(X86FormSet forms)
        : byte()
    {
        byte[0xE8] = byte[0xE9] = byte[0x0F] = true;
        if (forms == X86_64_ALL_FORMS) {
            byte[0xFF] = byte[0x48] = byte[0x49] = true;
        }
    }
};

// The scan for one form set, fixed at compile time so that the per-byte match does not test it.
template <X86FormSet Forms, typename Visit>
bool ScanX86Rel32With(const uint8_t* region, uint64_t size, uint32_t regionRva, Visit& visit, uint64_t skipAt,
                      uint64_t skipLength)
{
    static constexpr X86FormStarts kStarts(Forms);
    uint64_t i = 0;
    while (i < size) {
        if (i == skipAt) {
            i += skipLength;
            continue;
        }
        // Most code bytes start no form; step over them up to the skip point or the end.
        const uint64_t limit = skipAt > i && skipAt < size ? skipAt : size;
        while (i < limit && !kStarts.byte[region[i]]) {
            ++i;
        }
        if (i == limit) {
            continue;
        }
        const X86Form form = MatchX86Form(region + i, size - i, Forms);
        if (form.displacement == 0) {
            ++i;
            continue;
        }
        X86Candidate candidate;
        candidate.at = i;
        candidate.displacement = i + form.displacement;
        candidate.rva = regionRva + static_cast<uint32_t>(candidate.displacement);
        candidate.target =
            candidate.rva + static_cast<uint32_t>(DecodeX86Displacement(region + candidate.displacement));
        candidate.ripRelative = form.ripRelative;
        i = visit(candidate);
        if (i == kStopX86Scan) {
            return false;
        }
    }
    return true;
}

// Scans region[0, size), whose first byte has RVA regionRva, for the forms of the set. At each
// candidate visit(candidate) says where the scan goes on: candidate.at + 1 when it is not a
// location, candidate.displacement + 4 when it was taken, any other offset, or kStopX86Scan to
// end the scan with false. A scan that stands exactly at skipAt jumps skipLength bytes (a table
// that lies inside the code) without looking at them.
template <typename Visit>
bool ScanX86Rel32(const uint8_t* region, uint64_t size, uint32_t regionRva, X86FormSet forms, Visit&& visit,
                  uint64_t skipAt = kNoX86Skip, uint64_t skipLength = 0)
{
    if (skipLength == 0) {
        skipAt = kNoX86Skip;
    }
    if (forms == X86_64_ALL_FORMS) {
        return ScanX86Rel32With<X86_64_ALL_FORMS>(region, size, regionRva, visit, skipAt, skipLength);
    }
    return ScanX86Rel32With<X86_BRANCHES>(region, size, regionRva, visit, skipAt, skipLength);
}

}  // namespace binpatch

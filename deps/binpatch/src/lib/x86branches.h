#pragma once
// The x86 and x86-64 instruction forms whose 4-byte displacement the disassemblers treat as a
// branch or RIP-relative reference. Which forms count, and how many bytes must remain for each,
// is part of the patch format.

#include <cstdint>

namespace binpatch {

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

}  // namespace binpatch

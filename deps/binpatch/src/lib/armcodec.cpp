/*
 * ArmCompress takes the signed offset out of a branch, adds the base for the branch type, and
 * returns that as the relative target. It packs the other bits with type + 1 into bits 12-15 of a
 * 16-bit op. ArmDecompress rebuilds the same bits from the op and a target.
 */
#include "armcodec.h"

namespace binpatch {
namespace {

inline uint32_t bit(uint32_t value, unsigned n)
{
    return (value >> n) & 1u;
}

// Sign-extends from bit n: when bit n is set, every higher bit becomes set.
inline uint32_t signExtendFrom(uint32_t value, unsigned n)
{
    if (bit(value, n) != 0) {
        value |= ~((1u << n) - 1u);
    }
    return value;
}

}  // namespace

uint16_t ArmOpSize(uint32_t type)
{
    // 16-bit Thumb branches cover 2 bytes and the other three types cover 4.
    switch (type) {
    case ARM_THUMB_BCOND8:
    case ARM_THUMB_B11:
        return 2;
    case ARM_B24:
    case ARM_THUMB2_BL25:
    case ARM_THUMB2_BCOND21:
        return 4;
    default:
        return 0xFFFF;
    }
}

bool ArmCompress(uint32_t type, uint32_t bits, uint32_t rva, uint16_t* compressedOp, uint32_t* relativeTarget)
{
    switch (type) {
    case ARM_THUMB_BCOND8: {
        // The low 8 bits, doubled, are the offset, with bit 8 as its sign. The op keeps the top
        // byte. For example, 0xD0FE gives an offset of -4, a target of 0 and an op of 0x10D0.
        const uint32_t offset = signExtendFrom((bits & 0xFFu) << 1, 8);
        *relativeTarget = offset + 4;
        *compressedOp = static_cast<uint16_t>((bits >> 8) | 0x1000u);
        return true;
    }
    case ARM_THUMB_B11: {
        const uint32_t offset = signExtendFrom((bits & 0x7FFu) << 1, 11);
        *relativeTarget = offset + 4;
        *compressedOp = static_cast<uint16_t>((bits >> 11) | 0x2000u);
        return true;
    }
    case ARM_B24: {
        // The 24-bit field times 4 has its sign in bit 25. The base is 8, not 4, and the op keeps
        // the top byte.
        const uint32_t offset = signExtendFrom((bits & 0xFFFFFFu) << 2, 25);
        *relativeTarget = offset + 8;
        *compressedOp = static_cast<uint16_t>((bits >> 24) | 0x3000u);
        return true;
    }
    case ARM_THUMB2_BL25: {
        const uint32_t s = bit(bits, 26);
        // Each of I1 and I2 is the inverse of J1 (bit 13) or J2 (bit 11) XORed with S.
        const uint32_t i1 = ~(bit(bits, 13) ^ s) & 1u;
        const uint32_t i2 = ~(bit(bits, 11) ^ s) & 1u;
        uint32_t offset =
            (s << 24) | (i1 << 23) | (i2 << 22) | (((bits >> 16) & 0x3FFu) << 12) | ((bits & 0x7FFu) << 1);
        offset = signExtendFrom(offset, 24);
        // A BLX from a halfword-aligned address lands on the word below: its base is 2, not 4.
        const uint32_t adjust = (bit(bits, 14) != 0 && bit(bits, 12) == 0 && (rva & 3u) != 0) ? 2u : 4u;
        *relativeTarget = offset + adjust;
        *compressedOp = static_cast<uint16_t>(0x4000u | (adjust << 8) | ((bits >> 24) & 0xF8u) | (bit(bits, 15) << 2) |
                                              (bit(bits, 14) << 1) | bit(bits, 12));
        return true;
    }
    case ARM_THUMB2_BCOND21: {
        // Here J2 and J1 go straight to offset bits 18 and 19 with no XOR, and S is the sign at
        // bit 20; the op keeps only the four bits 22-25.
        uint32_t offset = ((bits & 0x7FFu) << 1) | (((bits >> 16) & 0x3Fu) << 12) | (bit(bits, 11) << 18) |
            (bit(bits, 13) << 19) | (bit(bits, 26) << 20);
        offset = signExtendFrom(offset, 20);
        *relativeTarget = offset + 4;
        *compressedOp = static_cast<uint16_t>(0x5000u | ((bits >> 22) & 0xFu));
        return true;
    }
    default:
        return false;
    }
}

bool ArmDecompress(uint32_t type, uint16_t compressedOp, uint32_t relativeTarget, uint32_t* bits)
{
    const uint32_t op = compressedOp;
    const uint32_t t = relativeTarget;
    switch (type) {
    case ARM_THUMB_BCOND8:
        *bits = ((op << 8) & 0xFFF00u) | (((t + 0x1FCu) >> 1) & 0xFFu);
        return true;
    case ARM_THUMB_B11:
        *bits = ((op << 11) & 0x7FF800u) | (((t + 0xFFCu) >> 1) & 0x7FFu);
        return true;
    case ARM_B24:
        *bits = (op << 24) | (((t + 0x3FFFFF8u) >> 2) & 0xFFFFFFu);
        return true;
    case ARM_THUMB2_BL25: {
        // This recovers the base stored at compression, so u is the raw offset.
        const uint32_t a = (op >> 8) & 0xFu;
        const uint32_t u = t - a;
        const uint32_t s = bit(u, 24);
        *bits = (((op >> 3) & 0x1Fu) << 27) | (bit(op, 2) << 15) | (bit(op, 1) << 14) | (bit(op, 0) << 12) | (s << 26) |
            (((u >> 12) & 0x3FFu) << 16) | ((~(bit(u, 23) ^ s) & 1u) << 13) | ((~(bit(u, 22) ^ s) & 1u) << 11) |
            ((u >> 1) & 0x7FFu);
        return true;
    }
    case ARM_THUMB2_BCOND21: {
        // 0x1FFFFC is -4 modulo 2^21, and 0xF0008000 restores the fixed bits that the op does not
        // store.
        const uint32_t u = t + 0x1FFFFCu;
        *bits = 0xF0008000u | ((op & 0xFu) << 22) | (bit(u, 20) << 26) | (bit(u, 19) << 13) | (bit(u, 18) << 11) |
            (((u >> 12) & 0x3Fu) << 16) | ((u >> 1) & 0x7FFu);
        return true;
    }
    default:
        // An unknown type returns false, leaving *bits untouched.
        return false;
    }
}

}  // namespace binpatch

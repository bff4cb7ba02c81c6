#pragma once
// Compressed form of ARM, Thumb and Thumb-2 branches: the branch with its offset taken out, so
// that an encoded program can carry the branch apart from its target and rebuild it around a
// new target at assembly. Stored patches carry compressed ops, so both directions are fixed
// bit for bit.

#include <cstdint>

namespace binpatch {

// Branch classes. The numbers travel in patches (compressed op bits 12-15 hold the type + 1).
enum ArmOpType : uint32_t {
    ARM_THUMB_BCOND8 = 0,  // Thumb B<cond>, 16-bit, 8-bit offset
    ARM_THUMB_B11 = 1,  // Thumb B, 16-bit, 11-bit offset
    ARM_B24 = 2,  // ARM B/BL, 32-bit, 24-bit offset
    ARM_THUMB2_BL25 = 3,  // Thumb-2 BL, BLX or B.W, 32-bit, 25-bit offset
    ARM_THUMB2_BCOND21 = 4,  // Thumb-2 B<cond>.W, 32-bit, 21-bit offset
};

// Bytes a branch of the type covers; 0xFFFF for a type the codec does not know.
uint16_t ArmOpSize(uint32_t type);

// Splits instruction bits into the compressed op and the relative target (target - rva).
// Bits are the little-endian u16 (types 0, 1), the little-endian u32 (type 2), or the first
// halfword shifted left 16 OR the second halfword (types 3, 4). False for a type above 4.
bool ArmCompress(uint32_t type, uint32_t bits, uint32_t rva, uint16_t* compressedOp, uint32_t* relativeTarget);

// Rebuilds the instruction bits from a compressed op and a relative target. False for a type
// above 4.
bool ArmDecompress(uint32_t type, uint16_t compressedOp, uint32_t relativeTarget, uint32_t* bits);

}  // namespace binpatch

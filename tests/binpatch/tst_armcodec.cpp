// Compressed ARM branches: exact compressed ops for known instructions, and the round trip
// compress -> decompress for every branch class over random offsets and addresses.

#include "armcodec.h"

#include <gtest/gtest.h>

#include <random>

using namespace binpatch;

namespace {

struct GoldenBranch
{
    const char* name;
    uint32_t type;
    uint32_t bits;
    uint32_t rva;
    uint16_t compressedOp;
    uint32_t relativeTarget;
};

// Hand-encoded instructions with their expected split.
const GoldenBranch kGolden[] = {
    {"thumb bcond back 4", ARM_THUMB_BCOND8, 0xD0FE, 0x100, 0x10D0, 0},
    {"thumb bne forward", ARM_THUMB_BCOND8, 0xD110, 0x100, 0x10D1, 0x24},
    {"thumb b self", ARM_THUMB_B11, 0xE7FE, 0x100, 0x201C, 0},
    {"thumb b forward", ARM_THUMB_B11, 0xE010, 0x100, 0x201C, 0x24},
    {"arm b self", ARM_B24, 0xEAFFFFFE, 0x1000, 0x30EA, 0},
    {"arm bl next", ARM_B24, 0xEB000000, 0x1000, 0x30EB, 8},
    {"arm bne back", ARM_B24, 0x1AFFFFF0, 0x1000, 0x301A, 0xFFFFFFC8},
    {"thumb2 bl forward", ARM_THUMB2_BL25, 0xF000F880, 0x1000, 0x44F7, 0x104},
    {"thumb2 blx aligned", ARM_THUMB2_BL25, 0xF000E880, 0x1004, 0x44F6, 0x104},
    {"thumb2 blx misaligned", ARM_THUMB2_BL25, 0xF000E880, 0x1002, 0x42F6, 0x102},
    {"thumb2 bl misaligned", ARM_THUMB2_BL25, 0xF000F880, 0x1002, 0x44F7, 0x104},
    {"thumb2 b.w back 4", ARM_THUMB2_BL25, 0xF7FFBFFE, 0x1002, 0x44F5, 0},
    {"thumb2 beq.w forward", ARM_THUMB2_BCOND21, 0xF0008080, 0x1000, 0x5000, 0x104},
    {"thumb2 bne.w forward", ARM_THUMB2_BCOND21, 0xF0408080, 0x1000, 0x5001, 0x104},
    {"thumb2 beq.w back 4", ARM_THUMB2_BCOND21, 0xF43FAFFE, 0x1000, 0x5000, 0},
};

TEST(ArmCodec, GoldenBranchesCompressAndDecompressExactly)
{
    for (const GoldenBranch& g : kGolden) {
        SCOPED_TRACE(g.name);
        uint16_t op = 0;
        uint32_t target = 0;
        ASSERT_TRUE(ArmCompress(g.type, g.bits, g.rva, &op, &target));
        EXPECT_EQ(op, g.compressedOp);
        EXPECT_EQ(target, g.relativeTarget);
        EXPECT_EQ(op >> 12, g.type + 1);
        uint32_t bits = 0;
        ASSERT_TRUE(ArmDecompress(g.type, op, target, &bits));
        EXPECT_EQ(bits, g.bits);
    }
}

TEST(ArmCodec, UnknownTypeIsRefusedAndOutputsUntouched)
{
    for (uint32_t type : {5u, 6u, 15u, 0xFFFFFFFFu}) {
        uint16_t op = 0xABCD;
        uint32_t target = 0x12345678;
        uint32_t bits = 0x87654321;
        EXPECT_FALSE(ArmCompress(type, 0xD0FE, 0, &op, &target));
        EXPECT_FALSE(ArmDecompress(type, 0x10D0, 0, &bits));
        EXPECT_EQ(op, 0xABCD);
        EXPECT_EQ(target, 0x12345678u);
        EXPECT_EQ(bits, 0x87654321u);
        EXPECT_EQ(ArmOpSize(type), 0xFFFF);
    }
}

TEST(ArmCodec, OpSizes)
{
    EXPECT_EQ(ArmOpSize(ARM_THUMB_BCOND8), 2);
    EXPECT_EQ(ArmOpSize(ARM_THUMB_B11), 2);
    EXPECT_EQ(ArmOpSize(ARM_B24), 4);
    EXPECT_EQ(ArmOpSize(ARM_THUMB2_BL25), 4);
    EXPECT_EQ(ArmOpSize(ARM_THUMB2_BCOND21), 4);
}

// Random instruction bits of a class's encoding; the offset fields are random, so positive and
// negative offsets both occur.
uint32_t randomBranch(uint32_t type, std::mt19937& rng, int variant)
{
    const uint32_t r = rng();
    switch (type) {
    case ARM_THUMB_BCOND8:  // 1101 cond(0..13) imm8
        return 0xD000u | ((r % 14u) << 8) | ((r >> 8) & 0xFFu);
    case ARM_THUMB_B11:  // 11100 imm11
        return 0xE000u | (r & 0x7FFu);
    case ARM_B24:  // cond 101 L imm24
        return ((r % 15u) << 28) | 0x0A000000u | ((r & 1u) << 24) | ((r >> 4) & 0xFFFFFFu);
    case ARM_THUMB2_BL25: {
        // 11110 S imm10 : 1 op14 J1 op12 J2 imm11, with (op14, op12) = BL (1,1), BLX (1,0),
        // B.W (0,1).
        static const uint32_t kOps[3] = {0x5000u, 0x4000u, 0x1000u};
        uint32_t second = 0x8000u | kOps[variant % 3] | (r & 0x2FFFu & ~0x1000u & ~0x4000u);
        if (variant % 3 == 1)
            second &= ~1u;  // BLX targets are word aligned
        const uint32_t first = 0xF000u | (((r >> 16) & 1u) << 10) | ((r >> 17) & 0x3FFu);
        return (first << 16) | second;
    }
    case ARM_THUMB2_BCOND21: {
        // 11110 S cond(0..13) imm6 : 10 J1 0 J2 imm11
        const uint32_t first = 0xF000u | (((r >> 31) & 1u) << 10) | (((r >> 20) % 14u) << 6) | ((r >> 24) & 0x3Fu);
        const uint32_t second = 0x8000u | (r & 0x2FFFu & ~0x1000u);
        return (first << 16) | second;
    }
    }
    return 0;
}

TEST(ArmCodec, RoundTripEveryTypeAtAlignedAndMisalignedAddresses)
{
    std::mt19937 rng(0x5eed);
    for (uint32_t type = 0; type <= 4; ++type) {
        for (int i = 0; i < 20000; ++i) {
            const uint32_t bits = randomBranch(type, rng, i);
            // Halfword-aligned addresses, half of them not word aligned.
            const uint32_t rva = (rng() & 0x7FFFFFFCu) | ((i & 1) ? 2u : 0u);
            uint16_t op = 0;
            uint32_t target = 0;
            ASSERT_TRUE(ArmCompress(type, bits, rva, &op, &target));
            ASSERT_EQ(op >> 12, type + 1);
            uint32_t back = 0;
            ASSERT_TRUE(ArmDecompress(type, op, target, &back));
            ASSERT_EQ(back, bits) << "type " << type << " rva " << rva;
        }
    }
}

// The relative target grows one for one with the branch offset: moving a branch's target by d
// (in the class's granularity) changes the decompressed offset by exactly d.
TEST(ArmCodec, DecompressFollowsTheTarget)
{
    struct Case
    {
        uint32_t type;
        uint32_t bits;
        uint32_t rva;
        int32_t delta;
    };
    const Case cases[] = {
        {ARM_THUMB_BCOND8, 0xD0FE, 0, 2},
        {ARM_THUMB_B11, 0xE7FE, 0, -20},
        {ARM_B24, 0xEAFFFFFE, 0, 4096},
        {ARM_THUMB2_BL25, 0xF000F880, 0, -0x100000},
        {ARM_THUMB2_BCOND21, 0xF0008080, 0, 0x1000},
    };
    for (const Case& c : cases) {
        uint16_t op = 0;
        uint32_t target = 0;
        ASSERT_TRUE(ArmCompress(c.type, c.bits, c.rva, &op, &target));
        uint32_t moved = 0;
        ASSERT_TRUE(ArmDecompress(c.type, op, target + static_cast<uint32_t>(c.delta), &moved));
        uint16_t op2 = 0;
        uint32_t target2 = 0;
        ASSERT_TRUE(ArmCompress(c.type, moved, c.rva, &op2, &target2));
        EXPECT_EQ(op2, op) << c.type;
        EXPECT_EQ(target2, target + static_cast<uint32_t>(c.delta)) << c.type;
    }
}

}  // namespace

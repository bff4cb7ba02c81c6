// The disassembler base: failure reason, length bounds and the one-shot contract, through a
// small disassembler of a made-up format ("DATA" followed by a payload length).

#include "disassembler.h"
#include "instructionprogram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace binpatch;

namespace {

class TinyDisassembler : public Disassembler
{
public:
    using Disassembler::Disassembler;
    using Disassembler::MarkBad;
    using Disassembler::MarkGood;
    using Disassembler::PointerAt;
    using Disassembler::ShrinkLength;

    ExecutableKind GetKind() const override { return EXE_ELF_32_X86; }

    bool CheckHeader() override
    {
        if (length() < 5 || std::memcmp(PointerAt(0), "DATA", 4) != 0) {
            return MarkBad("not tiny data");
        }
        const uint32_t payload = *PointerAt(4);
        if (payload > length() - 5) {
            return MarkBad("payload past the end");
        }
        ShrinkLength(5 + payload);
        return MarkGood();
    }

    bool DisassembleTo(InstructionProgram* program) override
    {
        if (!good()) {
            return false;
        }
        return program->PushOrigin(0) && program->PushByteRun(PointerAt(0), length());
    }
};

TEST(Disassembler, ConstructionLeavesItUninitialized)
{
    const uint8_t data[10] = {};
    TinyDisassembler d(data, sizeof(data));
    EXPECT_STREQ(d.failureReason(), "uninitialized");
    EXPECT_FALSE(d.good());
    EXPECT_EQ(d.length(), 10u);
    EXPECT_EQ(d.start(), data);
    EXPECT_EQ(d.end(), data + 10);
    EXPECT_EQ(d.PointerAt(7), data + 7);
}

TEST(Disassembler, ShrinkOnlyShrinksAndEndStays)
{
    std::vector<uint8_t> data(100);
    TinyDisassembler d(data.data(), 100);
    d.ShrinkLength(60);
    d.ShrinkLength(80);
    EXPECT_EQ(d.length(), 60u);
    EXPECT_EQ(d.end(), data.data() + 100);
    d.ShrinkLength(0);
    EXPECT_EQ(d.length(), 0u);
}

TEST(Disassembler, MarkBadThenGoodClearsTheReason)
{
    const uint8_t data[1] = {};
    TinyDisassembler d(data, 1);
    EXPECT_FALSE(d.MarkBad("first"));
    EXPECT_STREQ(d.failureReason(), "first");
    EXPECT_TRUE(d.MarkGood());
    EXPECT_EQ(d.failureReason(), nullptr);
}

TEST(Disassembler, DisassemblyOnlyAfterAnAcceptedHeader)
{
    const char good[] = "DATA\x03xyz trailing";
    const char bad[] = "JUNK\x03xyz";
    {
        TinyDisassembler d(good, sizeof(good) - 1);
        InstructionProgram program(d.GetKind());
        EXPECT_FALSE(d.DisassembleTo(&program));  // CheckHeader never ran
        EXPECT_EQ(program.instructions().count(), 0u);
        ASSERT_TRUE(d.CheckHeader());
        EXPECT_EQ(d.length(), 8u);
        EXPECT_TRUE(d.DisassembleTo(&program));
        EXPECT_EQ(program.instructions().count(), 2u);
    }
    {
        TinyDisassembler d(bad, sizeof(bad) - 1);
        EXPECT_FALSE(d.CheckHeader());
        EXPECT_STREQ(d.failureReason(), "not tiny data");
        InstructionProgram program(d.GetKind());
        EXPECT_FALSE(d.DisassembleTo(&program));
        EXPECT_EQ(program.instructions().count(), 0u);
    }
}

TEST(Disassembler, BaseKindIsUnknown)
{
    struct Bare : Disassembler
    {
        using Disassembler::Disassembler;
        bool CheckHeader() override { return false; }
        bool DisassembleTo(InstructionProgram*) override { return false; }
    };
    Bare d(nullptr, 0);
    EXPECT_EQ(d.GetKind(), EXE_UNKNOWN);
}

}  // namespace

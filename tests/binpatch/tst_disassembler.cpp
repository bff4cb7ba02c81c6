// The disassembler base: failure reason, length bounds and the one-shot contract, through a
// small disassembler of a made-up format ("DATA" followed by a payload length).

#include "disassembler.h"
#include "instructionprogram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

using namespace binpatch;

namespace {

// The payload's first byte, when there is one, is taken as a branch displacement whose target
// gets a rel32 label; the rest of the image is one byte run.
class TinyDisassembler : public Disassembler
{
public:
    // Selects which overridden step misbehaves: the Fails values return false, the Throws values
    // throw std::bad_alloc.
    enum class Fault { None, CollectFails, CollectThrows, EmitFails, EmitThrows };

    using Disassembler::Disassembler;
    using Disassembler::MarkBad;
    using Disassembler::MarkGood;
    using Disassembler::PointerAt;
    using Disassembler::ShrinkLength;

    ExecutableKind GetKind() const override { return EXE_ELF_32_X86; }

    bool CheckHeader() override
    {
        // At least 5 bytes are needed: "DATA" plus one length byte. The check comes first, so
        // length() - 5 below cannot wrap.
        if (length() < 5 || std::memcmp(PointerAt(0), "DATA", 4) != 0) {
            return MarkBad("not tiny data");
        }
        const uint32_t payload = *PointerAt(4);
        if (payload > length() - 5) {
            return MarkBad("payload past the end");
        }
        // Bytes after the payload are dropped: "DATA\x03xyz trailing" has payload 3, so the length
        // becomes 8.
        ShrinkLength(5 + payload);
        return MarkGood();
    }

    // Public so tests can inject a fault and count how often each step ran.
    Fault fault = Fault::None;
    int collected = 0;
    int emitted = 0;

protected:
    // Tests expect the program's image base to equal this value after DisassembleTo.
    uint64_t ProgramImageBase() const override { return 0x400000; }

    bool CollectLocations() override
    {
        ++collected;
        if (fault == Fault::CollectThrows) {
            throw std::bad_alloc();
        }
        return fault != Fault::CollectFails;
    }

    // Pushes origin 0, then the 5-byte header as one run, a rel32 to the label at the first
    // payload byte's value, and the rest; "DATA\x03xyz" gives four instructions.
    bool EmitSections(InstructionProgram* program) override
    {
        ++emitted;
        if (fault == Fault::EmitThrows) {
            throw std::bad_alloc();
        }
        if (fault == Fault::EmitFails || !program->PushOrigin(0)) {
            return false;
        }
        // An empty payload has no byte at 5 to read, so the header is the whole image.
        if (length() == 5) {
            return program->PushByteRun(PointerAt(0), length());
        }
        return program->PushByteRun(PointerAt(0), 5) &&
            program->PushRel32(program->FindOrMakeRel32Label(*PointerAt(5))) &&
            program->PushByteRun(PointerAt(6), length() - 6);
    }
};

// A new disassembler reports "uninitialized", is not good, and its accessors reflect exactly the
// buffer it was given.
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

// A larger value is ignored (60 then 80 leaves 60), while end() keeps pointing at the original
// end.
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
    // MarkBad returns false and MarkGood true, so a CheckHeader can return their results directly;
    // MarkGood also sets the reason to null.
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
        // DisassembleTo refuses before CheckHeader and after a rejected header, running neither
        // CollectLocations nor EmitSections.
        EXPECT_FALSE(d.DisassembleTo(&program));  // CheckHeader never ran
        EXPECT_EQ(program.instructions().count(), 0u);
        EXPECT_EQ(d.collected, 0);
        ASSERT_TRUE(d.CheckHeader());
        EXPECT_EQ(d.length(), 8u);
        EXPECT_TRUE(d.DisassembleTo(&program));
        EXPECT_EQ(program.instructions().count(), 4u);
    }
    {
        TinyDisassembler d(bad, sizeof(bad) - 1);
        EXPECT_FALSE(d.CheckHeader());
        EXPECT_STREQ(d.failureReason(), "not tiny data");
        InstructionProgram program(d.GetKind());
        EXPECT_FALSE(d.DisassembleTo(&program));
        EXPECT_EQ(program.instructions().count(), 0u);
        EXPECT_EQ(d.collected + d.emitted, 0);
    }
}

TEST(Disassembler, DisassemblySetsTheImageBaseAndNumbersTheLabels)
{
    const char data[] = "DATA\x03\x40yz";
    TinyDisassembler d(data, sizeof(data) - 1);
    ASSERT_TRUE(d.CheckHeader());
    InstructionProgram program(d.GetKind());
    ASSERT_TRUE(d.DisassembleTo(&program));
    EXPECT_EQ(program.imageBase(), 0x400000u);
    EXPECT_EQ(d.collected, 1);
    EXPECT_EQ(d.emitted, 1);
    const Label* label = program.FindOrMakeRel32Label(0x40);
    EXPECT_EQ(label->index, 0);
    // FindOrMakeRel32Label returns the existing label for 0x40, raising its count rather than
    // making a second one.
    EXPECT_EQ(label->count, 2);  // the disassembly's reference and this look-up
}

// A failed or throwing step fails the disassembly without letting the exception out, and the
// instructions are only pushed once the locations were collected.
TEST(Disassembler, AFailingStepFailsTheDisassembly)
{
    using Fault = TinyDisassembler::Fault;
    // Emission is expected only once collection succeeded, so the collect faults expect zero
    // emissions.
    const struct
    {
        Fault fault;
        int emitted;
    } cases[] = {
        {Fault::CollectFails, 0},
        {Fault::CollectThrows, 0},
        {Fault::EmitFails, 1},
        {Fault::EmitThrows, 1},
    };
    const char data[] = "DATA\x03\x40yz";
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        TinyDisassembler d(data, sizeof(data) - 1);
        ASSERT_TRUE(d.CheckHeader());
        d.fault = c.fault;
        InstructionProgram program(d.GetKind());
        bool result = true;
        // A thrown bad_alloc must be caught inside DisassembleTo and turned into false.
        EXPECT_NO_THROW(result = d.DisassembleTo(&program));
        EXPECT_FALSE(result);
        EXPECT_EQ(d.collected, 1);
        EXPECT_EQ(d.emitted, c.emitted);
    }
}

TEST(Disassembler, BaseKindIsUnknown)
{
    struct Bare : Disassembler
    {
        using Disassembler::Disassembler;
        bool CheckHeader() override { return false; }
        bool CollectLocations() override { return false; }
        bool EmitSections(InstructionProgram*) override { return false; }
    };
    // A null buffer of length 0 is enough here because GetKind reads no data.
    Bare d(nullptr, 0);
    EXPECT_EQ(d.GetKind(), EXE_UNKNOWN);
}

}  // namespace

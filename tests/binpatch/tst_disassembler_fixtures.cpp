// Real executables of every format, built by clang-14 and lld-14 from one C source: each is
// detected with the right kind and length, and its disassembly survives encoding, the stream
// round trip and assembly byte for byte (the fidelity a patch relies on before any correction).

#include "disassemblertestutil.h"
#include "fixturename.h"

#include "disassembler.h"
#include "instruction.h"

#include <gtest/gtest.h>

using namespace binpatch;
using disasmtest::Bytes;

namespace {

struct Counts
{
    size_t abs32 = 0, rel32 = 0, armRel32 = 0, origins = 0, elfRelocs = 0, peRelocs = 0;
};

Counts countInstructions(const InstructionProgram& program)
{
    Counts c;
    const auto& list = program.instructions();
    for (size_t i = 0; i < list.count(); ++i) {
        switch (list[i]->kind()) {
        case INSN_ABS32:
            ++c.abs32;
            break;
        case INSN_REL32:
            ++c.rel32;
            break;
        case INSN_ARM_REL32:
            ++c.armRel32;
            break;
        case INSN_ORIGIN:
            ++c.origins;
            break;
        case INSN_ELF_RELOCS:
        case INSN_ELF_ARM_RELOCS:
            ++c.elfRelocs;
            break;
        case INSN_PE_RELOCS:
            ++c.peRelocs;
            break;
        default:
            break;
        }
    }
    return c;
}

class ClangFixtureTest : public testing::TestWithParam<exefixture::ClangFixture>
{
protected:
    const Bytes& image()
    {
        std::string error;
        const Bytes& b = disasmtest::FixtureCache::instance().get(GetParam().name, &error);
        if (b.empty()) {
            ADD_FAILURE() << "fixture " << GetParam().name << " not built: " << error;
        }
        return b;
    }
};

TEST_P(ClangFixtureTest, DetectsKindAndLength)
{
    const Bytes& b = image();
    ASSERT_FALSE(b.empty());
    ExecutableKind kind = EXE_UNKNOWN;
    uint32_t length = 0;
    ASSERT_EQ(DetectExecutableKind(b.data(), static_cast<uint32_t>(b.size()), &kind, &length), STATUS_OK);
    EXPECT_EQ(kind, GetParam().kind);
    EXPECT_GT(length, 0u);
    EXPECT_LE(length, b.size());

    // Trailing bytes after what the headers describe are not part of the executable.
    Bytes padded = b;
    padded.insert(padded.end(), 777, 0x5A);
    ExecutableKind kind2 = EXE_UNKNOWN;
    uint32_t length2 = 0;
    ASSERT_EQ(DetectExecutableKind(padded.data(), static_cast<uint32_t>(padded.size()), &kind2, &length2), STATUS_OK);
    EXPECT_EQ(kind2, kind);
    EXPECT_EQ(length2, length);
}

TEST_P(ClangFixtureTest, AssemblyReproducesTheExecutable)
{
    const Bytes& b = image();
    ASSERT_FALSE(b.empty());
    ExecutableKind kind = EXE_UNKNOWN;
    uint32_t length = 0;
    ASSERT_EQ(DetectExecutableKind(b.data(), static_cast<uint32_t>(b.size()), &kind, &length), STATUS_OK);
    auto parsed = disasmtest::parse(b);
    ASSERT_EQ(parsed.status, STATUS_OK);
    ASSERT_TRUE(parsed.program);
    EXPECT_EQ(parsed.program->kind(), GetParam().kind);

    // The program must hold recognised locations, not only literal bytes.
    const Counts c = countInstructions(*parsed.program);
    EXPECT_GT(c.origins, 0u);
    switch (GetParam().kind) {
    case EXE_ELF_32_X86:
        EXPECT_GT(c.abs32, 0u);
        EXPECT_GT(c.rel32, 0u);
        EXPECT_EQ(c.elfRelocs, 1u);
        break;
    case EXE_ELF_32_ARM:
        EXPECT_GT(c.abs32, 0u);
        EXPECT_GT(c.armRel32, 0u);
        EXPECT_EQ(c.elfRelocs, 1u);
        break;
    case EXE_WIN_32_X86:
    case EXE_WIN_32_X64:
        EXPECT_GT(c.abs32, 0u);
        EXPECT_GT(c.rel32, 0u);
        EXPECT_EQ(c.peRelocs, 1u);
        EXPECT_EQ(parsed.program->imageBase() == 0, false);
        break;
    default:  // ELF64 and Mach-O: rel32 only
        EXPECT_EQ(c.abs32, 0u);
        EXPECT_GT(c.rel32, 0u);
        break;
    }

    Bytes assembled;
    ASSERT_TRUE(disasmtest::assembleThroughStreams(parsed.program.get(), &assembled));
    const Bytes expected(b.begin(), b.begin() + length);
    ASSERT_EQ(assembled.size(), expected.size());
    size_t differing = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        differing += assembled[i] != expected[i];
    EXPECT_EQ(differing, 0u);
}

// Disassembling twice gives the same program: nothing depends on addresses or earlier runs.
TEST_P(ClangFixtureTest, DisassemblyIsRepeatable)
{
    const Bytes& b = image();
    ASSERT_FALSE(b.empty());
    auto first = disasmtest::parse(b);
    auto second = disasmtest::parse(b);
    ASSERT_EQ(first.status, STATUS_OK);
    ASSERT_EQ(second.status, STATUS_OK);
    EncodedProgram* e1 = nullptr;
    EncodedProgram* e2 = nullptr;
    ASSERT_EQ(EncodeProgram(first.program.get(), &e1), STATUS_OK);
    ASSERT_EQ(EncodeProgram(second.program.get(), &e2), STATUS_OK);
    std::unique_ptr<EncodedProgram> p1(e1), p2(e2);
    ByteSinkSet s1, s2;
    ByteSink f1, f2;
    ASSERT_EQ(SaveEncodedProgram(p1.get(), &s1), STATUS_OK);
    ASSERT_EQ(SaveEncodedProgram(p2.get(), &s2), STATUS_OK);
    ASSERT_TRUE(s1.FlattenTo(&f1));
    ASSERT_TRUE(s2.FlattenTo(&f2));
    EXPECT_EQ(Bytes(f1.data(), f1.data() + f1.length()), Bytes(f2.data(), f2.data() + f2.length()));
}

// On a real executable the streams written straight from the instructions equal the saved
// encoded program.
TEST_P(ClangFixtureTest, StreamsFromInstructionsEqualTheSavedEncodedProgram)
{
    const Bytes& b = image();
    ASSERT_FALSE(b.empty());
    auto parsed = disasmtest::parse(b);
    ASSERT_EQ(parsed.status, STATUS_OK);
    ASSERT_EQ(TrimProgramLabels(parsed.program.get()), STATUS_OK);
    EncodedProgram* raw = nullptr;
    ASSERT_EQ(EncodeProgram(parsed.program.get(), &raw), STATUS_OK);
    std::unique_ptr<EncodedProgram> encoded(raw);
    ByteSinkSet saved, direct;
    ByteSink savedFlat, directFlat;
    ASSERT_EQ(SaveEncodedProgram(encoded.get(), &saved), STATUS_OK);
    ASSERT_EQ(EncodeProgramStreams(parsed.program.get(), &direct), STATUS_OK);
    ASSERT_TRUE(saved.FlattenTo(&savedFlat));
    ASSERT_TRUE(direct.FlattenTo(&directFlat));
    EXPECT_EQ(Bytes(directFlat.data(), directFlat.data() + directFlat.length()),
              Bytes(savedFlat.data(), savedFlat.data() + savedFlat.length()));
}

// Every prefix of a real executable fails cleanly (refused, or accepted and disassembled or
// failed) without reading past its end.
TEST_P(ClangFixtureTest, TruncatedCopiesFailCleanly)
{
    const Bytes& b = image();
    ASSERT_FALSE(b.empty());
    for (size_t n = 0; n < b.size(); n += (n < 256 ? 1 : 61)) {
        SCOPED_TRACE(n);
        // A copy of exactly n bytes, so that ASan sees any read past the end.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
        std::copy(b.begin(), b.begin() + n, copy.get());
        InstructionProgram* program = nullptr;
        const PatchStatus status = ParseExecutable(copy.get(), static_cast<uint32_t>(n), &program);
        EXPECT_TRUE(status == STATUS_OK || status == STATUS_UNKNOWN_EXECUTABLE || status == STATUS_DISASSEMBLY_FAILED);
        EXPECT_EQ(program != nullptr, status == STATUS_OK);
        FreeInstructionProgram(program);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ClangFixtureTest, testing::ValuesIn(exefixture::clangFixtures()), fixtureName);

}  // namespace

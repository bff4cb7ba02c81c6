// Seeded random programs of every kind: encoding then assembly gives back the region's bytes,
// the written streams survive a read and a second write byte for byte, and the program read back
// assembles exactly like the original.

#include "programgenerator.h"
#include "programtestutil.h"

#include "encodedprogram.h"

#include <gtest/gtest.h>

using namespace binpatch;
using namespace programtest;

namespace {

struct RoundTrip
{
    Bytes flat;
    Bytes assembled;
    bool ok = false;
};

RoundTrip writeAndAssemble(EncodedProgram* program)
{
    RoundTrip r;
    ByteSinkSet set;
    ByteSink flat;
    if (SaveEncodedProgram(program, &set) != STATUS_OK || !set.FlattenTo(&flat))
        return r;
    r.flat = sinkBytes(flat);
    ByteSink out;
    if (AssembleProgram(program, &out) != STATUS_OK)
        return r;
    r.assembled = sinkBytes(out);
    r.ok = true;
    return r;
}

// A generated program with its labels numbered and trimmed, ready to encode; empty on failure.
GeneratedProgram preparedProgram(uint32_t seed, ExecutableKind kind, const GeneratorOptions& options)
{
    GeneratedProgram g = generateProgram(seed, kind, options);
    if (!g.program)
        return g;
    g.program->AssignLabelIndexes();
    if (TrimProgramLabels(g.program.get()) != STATUS_OK)
        g.program.reset();
    return g;
}

std::unique_ptr<EncodedProgram> encoded(InstructionProgram* program)
{
    EncodedProgram* raw = nullptr;
    if (EncodeProgram(program, &raw) != STATUS_OK)
        return nullptr;
    return std::unique_ptr<EncodedProgram>(raw);
}

class ProgramRoundTrip : public testing::TestWithParam<ExecutableKind>
{ };

TEST_P(ProgramRoundTrip, EncodeWriteReadAssemble)
{
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        GeneratorOptions options;
        options.items = 200 + seed * 37;
        options.relocationTable = seed % 3 == 0;
        GeneratedProgram g = preparedProgram(seed, GetParam(), options);
        ASSERT_TRUE(g.program);
        const std::unique_ptr<EncodedProgram> program = encoded(g.program.get());
        ASSERT_TRUE(program);

        const RoundTrip first = writeAndAssemble(program.get());
        ASSERT_TRUE(first.ok);
        if (!options.relocationTable) {
            ASSERT_EQ(first.assembled, g.image);
        } else {
            ASSERT_GT(first.assembled.size(), g.image.size());
        }

        ByteSourceSet sources;
        ASSERT_TRUE(sources.InitFromBuffer(first.flat.data(), first.flat.size()));
        EncodedProgram* readRaw = nullptr;
        ASSERT_EQ(LoadEncodedProgram(&sources, &readRaw), STATUS_OK);
        std::unique_ptr<EncodedProgram> reread(readRaw);
        const RoundTrip second = writeAndAssemble(reread.get());
        ASSERT_TRUE(second.ok);
        ASSERT_EQ(second.flat, first.flat);
        ASSERT_EQ(second.assembled, first.assembled);
    }
}

// The streams written straight from the instructions are the bytes that encoding the program and
// saving it give: lone bytes, runs, lone bytes that grow into runs, origins between them, every
// label kind and relocation table, trimmed ARM branches.
TEST_P(ProgramRoundTrip, StreamsFromInstructionsEqualTheSavedEncodedProgram)
{
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        GeneratorOptions options;
        options.items = 100 + seed * 53;
        options.relocationTable = seed % 2 == 0;
        GeneratedProgram g = preparedProgram(seed, GetParam(), options);
        ASSERT_TRUE(g.program);
        const std::unique_ptr<EncodedProgram> program = encoded(g.program.get());
        ASSERT_TRUE(program);
        ByteSinkSet saved;
        ByteSink savedFlat;
        ASSERT_EQ(SaveEncodedProgram(program.get(), &saved), STATUS_OK);
        ASSERT_TRUE(saved.FlattenTo(&savedFlat));

        ByteSinkSet direct;
        ByteSink directFlat;
        ASSERT_EQ(EncodeProgramStreams(g.program.get(), &direct), STATUS_OK);
        ASSERT_TRUE(direct.FlattenTo(&directFlat));
        ASSERT_EQ(sinkBytes(directFlat), sinkBytes(savedFlat));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProgramRoundTrip,
                         testing::Values(EXE_WIN_32_X86, EXE_ELF_32_X86, EXE_ELF_32_ARM, EXE_WIN_32_X64, EXE_ELF_64_X64,
                                         EXE_MACHO_X64));

// ARM programs trim: the generated label counts straddle the threshold, and the output does not
// depend on which labels were trimmed.
TEST(ProgramRoundTripArm, TrimmingKeepsTheBytesAndDropsRareLabels)
{
    GeneratorOptions options;
    options.items = 4000;
    GeneratedProgram g = generateProgram(99, EXE_ELF_32_ARM, options);
    ASSERT_TRUE(g.program);
    g.program->AssignLabelIndexes();
    const size_t before = g.program->rel32Labels().size();
    size_t rare = 0;
    for (const Label* l : g.program->rel32Labels())
        rare += l->count <= 5;
    ASSERT_GT(rare, 0u);
    ASSERT_LT(rare, before);
    ASSERT_EQ(TrimProgramLabels(g.program.get()), STATUS_OK);
    EXPECT_EQ(g.program->rel32Labels().size(), before - rare);
    for (const Label* l : g.program->rel32Labels())
        EXPECT_GT(l->count, 5);
    EncodedProgram* raw = nullptr;
    ASSERT_EQ(EncodeProgram(g.program.get(), &raw), STATUS_OK);
    std::unique_ptr<EncodedProgram> encoded(raw);
    ByteSink out;
    ASSERT_EQ(AssembleProgram(encoded.get(), &out), STATUS_OK);
    EXPECT_EQ(sinkBytes(out), g.image);
}

}  // namespace

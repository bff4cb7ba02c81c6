// Instruction program: pushes, labels and their numbering, ARM trimming, encoding, and the
// label-index tools.

#include "instructionprogram.h"

#include "armcodec.h"
#include "encodedprogram.h"
#include "largeblock.h"
#include "programtestutil.h"
#include "recordarena.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>

using namespace binpatch;
using namespace programtest;

namespace {

// Copies the array into a vector so EXPECT_EQ can compare it and print it.
std::vector<uint32_t> items(const FallibleArray<uint32_t>& a)
{
    return std::vector<uint32_t>(a.data(), a.data() + a.count());
}

// Takes ownership of the program that EncodeProgram allocates. On failure the output is null (see
// EncodingRefusesUnnumberedLabels), so the pointer comes back empty.
std::unique_ptr<EncodedProgram> encode(InstructionProgram* program)
{
    EncodedProgram* encoded = nullptr;
    EXPECT_EQ(EncodeProgram(program, &encoded), STATUS_OK);
    return std::unique_ptr<EncodedProgram>(encoded);
}

TEST(InstructionProgram, ReferencesToOneRvaShareALabelPerMap)
{
    InstructionProgram program(EXE_ELF_32_X86);
    Label* a = program.FindOrMakeAbs32Label(0x1000);
    Label* b = program.FindOrMakeAbs32Label(0x1000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    // Each lookup of the same RVA adds one to the count, so two lookups give a count of 2 on one
    // label.
    EXPECT_EQ(a->count, 2);
    EXPECT_EQ(a->rva, 0x1000u);
    EXPECT_EQ(a->index, -1);
    Label* r = program.FindOrMakeRel32Label(0x1000);
    ASSERT_NE(r, nullptr);
    // The abs32 and rel32 maps are separate, so the same RVA yields a different label in each.
    EXPECT_NE(r, a);
    EXPECT_EQ(r->count, 1);
    program.FindOrMakeAbs32Label(0x500);
    program.AssignLabelIndexes();
    // Numbering is per map, in ascending RVA order. In the abs32 map, 0x500 gets 0 and 0x1000 gets
    // 1; the rel32 map's only label gets 0.
    EXPECT_EQ(a->index, 1);
    EXPECT_EQ(r->index, 0);
    EXPECT_EQ(program.abs32Labels().size(), 2u);
    EXPECT_EQ(program.rel32Labels().size(), 1u);
}

TEST(InstructionProgram, IndexesFollowAscendingRva)
{
    InstructionProgram program(EXE_ELF_32_X86);
    Label* l3 = program.FindOrMakeRel32Label(0x3000);
    Label* l1 = program.FindOrMakeRel32Label(0x1000);
    Label* l2 = program.FindOrMakeRel32Label(0x2000);
    program.AssignLabelIndexes();
    // Labels were made in the order 0x3000, 0x1000, 0x2000, but indexes follow the RVA, not the
    // order of creation.
    EXPECT_EQ(l3->index, 2);
    EXPECT_EQ(l1->index, 0);
    EXPECT_EQ(l2->index, 1);
}

// Many labels made in random order: lookups find the same label, and the numbering is the rank
// of the RVA among the distinct RVAs (unsigned order), per map.
TEST(InstructionProgram, LabelNumberingMatchesAnOrderedMap)
{
    std::mt19937 rng(7);
    InstructionProgram program(EXE_WIN_32_X86);
    std::map<uint32_t, std::pair<Label*, int>> abs32, rel32;
    for (int i = 0; i < 200000; ++i) {
        // Clustered RVAs so that many repeat, plus some with the top bit set.
        const uint32_t rva = (rng() % 50000) * 4 + ((i % 7 == 0) ? 0x80000000u : 0x1000u);
        const bool isAbs = (rng() & 1) != 0;
        auto& model = isAbs ? abs32 : rel32;
        Label* label = isAbs ? program.FindOrMakeAbs32Label(rva) : program.FindOrMakeRel32Label(rva);
        ASSERT_NE(label, nullptr);
        auto it = model.find(rva);
        if (it == model.end()) {
            // The model stores the first label returned for each RVA and counts the lookups.
            // Iterating the std::map in ascending key order then gives each label's expected
            // index.
            model[rva] = {label, 1};
        } else {
            ASSERT_EQ(it->second.first, label);
            ++it->second.second;
        }
    }
    program.AssignLabelIndexes();
    for (auto* model : {&abs32, &rel32}) {
        int expected = 0;
        for (const auto& entry : *model) {
            ASSERT_EQ(entry.second.first->index, expected++);
            ASSERT_EQ(entry.second.first->count, entry.second.second);
            ASSERT_EQ(entry.second.first->rva, entry.first);
        }
    }
    EXPECT_EQ(program.abs32Labels().size(), abs32.size());
    EXPECT_EQ(program.rel32Labels().size(), rel32.size());
}

TEST(InstructionProgram, RenumberingLogsUnreachableAndRenumbers)
{
    LogCapture log;
    InstructionProgram program(EXE_ELF_32_X86);
    Label* a = program.FindOrMakeAbs32Label(0x10);
    program.FindOrMakeRel32Label(0x20);
    program.AssignLabelIndexes();
    EXPECT_TRUE(log.entries.empty());
    // Both labels already hold indexes from the first call, so the second call logs once for each
    // of them even though only a was changed.
    a->index = 7;
    program.AssignLabelIndexes();
    EXPECT_EQ(a->index, 0);
    ASSERT_EQ(log.entries.size(), 2u);  // one per already-numbered label
    EXPECT_EQ(log.entries[0].message, "REACHED UNREACHABLE");
    EXPECT_EQ(log.entries[0].level, fernlog::ERROR);
}

TEST(InstructionProgram, PushWithoutLabelFailsAndLogs)
{
    LogCapture log;
    InstructionProgram program(EXE_ELF_32_ARM);
    // A push with a null label fails, logs, and adds nothing to the list.
    EXPECT_FALSE(program.PushRel32(nullptr));
    EXPECT_FALSE(program.PushAbs32(nullptr));
    EXPECT_FALSE(program.PushArmRel32(0x1000, nullptr, nullptr, 2));
    EXPECT_EQ(program.instructions().count(), 0u);
    EXPECT_EQ(log.messages(), (std::vector<std::string>(3, "REACHED UNREACHABLE")));
}

TEST(InstructionProgram, OneByteInstructionsAreShared)
{
    InstructionProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(program.PushByte(0x41));
    ASSERT_TRUE(program.PushByte(0x41));
    ASSERT_TRUE(program.PushByte(0x42));
    const auto& list = program.instructions();
    ASSERT_EQ(list.count(), 3u);
    EXPECT_EQ(list[0], list[1]);
    EXPECT_NE(list[0], list[2]);
    // A byte's op is the byte times 16 plus 3: 0x41 gives 0x413, and 0xFF gives 0xFF3 even though
    // 0xFF was never pushed.
    EXPECT_EQ(list[0]->op, 0x41u * 16 + 3);
    EXPECT_EQ(program.ByteInstruction(0x41), list[0]);
    EXPECT_EQ(program.ByteInstruction(0xFF)->op, 0xFF3u);
}

TEST(InstructionProgram, EmptyProgramEncodesToEmptyTables)
{
    InstructionProgram program(EXE_WIN_32_X64);
    program.setImageBase(0x140000000ull);
    auto encoded = encode(&program);
    ASSERT_TRUE(encoded);
    // The 64-bit image base is carried through unchanged even when there are no instructions.
    EXPECT_EQ(encoded->imageBase(), 0x140000000ull);
    EXPECT_EQ(encoded->ops().count(), 0u);
    EXPECT_EQ(encoded->abs32Rvas().count(), 0u);
    EXPECT_EQ(encoded->rel32Rvas().count(), 0u);
    EXPECT_EQ(encoded->copyBytes().length(), 0u);
}

TEST(InstructionProgram, ByteThenRunEncodesAsOneCopyRun)
{
    InstructionProgram program(EXE_ELF_32_X86);
    const uint8_t run[] = {1, 2, 3};
    ASSERT_TRUE(program.PushByte(0));
    ASSERT_TRUE(program.PushByteRun(run, 3));
    auto encoded = encode(&program);
    ASSERT_TRUE(encoded);
    // A single byte followed by a run merges into one copy op whose count is 4.
    EXPECT_EQ(items(encoded->ops()), (std::vector<uint32_t>{1}));
    EXPECT_EQ(items(encoded->copyCounts()), (std::vector<uint32_t>{4}));
    EXPECT_EQ(sinkBytes(encoded->copyBytes()), (Bytes{0, 1, 2, 3}));
}

// The same worked program as the encoded-program tests, built by pushes.
TEST(InstructionProgram, WorkedProgramEncodesToTheGoldenStreams)
{
    InstructionProgram program(EXE_ELF_32_X86);
    program.setImageBase(0x400000);
    const uint8_t run[] = {0x89, 0xE5};
    ASSERT_TRUE(program.PushOrigin(0x1000));
    ASSERT_TRUE(program.PushByte(0x55));
    ASSERT_TRUE(program.PushByteRun(run, 2));
    ASSERT_TRUE(program.PushRel32(program.FindOrMakeRel32Label(0x2000)));
    ASSERT_TRUE(program.PushAbs32(program.FindOrMakeAbs32Label(0x3000)));
    program.AssignLabelIndexes();
    // Trimming has no effect on an x86 kind (see TrimmingLeavesOtherKindsAlone), so the labels
    // keep index 0.
    ASSERT_EQ(TrimProgramLabels(&program), STATUS_OK);
    auto encoded = encode(&program);
    ASSERT_TRUE(encoded);
    // The three literal bytes, one pushed singly and two as a run, form one copy run with a count
    // of 3.
    EXPECT_EQ(items(encoded->ops()), (std::vector<uint32_t>{0, 1, 3, 4}));
    EXPECT_EQ(items(encoded->copyCounts()), (std::vector<uint32_t>{3}));
    EXPECT_EQ(items(encoded->rel32Indexes()), (std::vector<uint32_t>{0}));
    EXPECT_EQ(items(encoded->abs32Indexes()), (std::vector<uint32_t>{0}));
    EXPECT_EQ(items(encoded->rel32Rvas()), (std::vector<uint32_t>{0x2000}));
    EXPECT_EQ(items(encoded->abs32Rvas()), (std::vector<uint32_t>{0x3000}));
    const std::vector<Bytes> streams = writtenStreams(encoded.get());
    EXPECT_EQ(streams[0], (Bytes{0x80, 0x80, 0x80, 0x02, 0x01, 0x80, 0x20}));
    EXPECT_EQ(streams[1], (Bytes{0x04, 0x00, 0x01, 0x03, 0x04}));
    EXPECT_EQ(streams[2], (Bytes{0x03, 0x55, 0x89, 0xE5}));
    EXPECT_EQ(streams[3], (Bytes{0x01, 0x00}));
    EXPECT_EQ(streams[4], (Bytes{0x01, 0x00}));
    EXPECT_EQ(streams[5], (Bytes{0x01, 0x80, 0x60}));
    EXPECT_EQ(streams[6], (Bytes{0x01, 0x80, 0x40}));
    EXPECT_EQ(streams[7], (Bytes{0x01, 0x03}));
    EXPECT_TRUE(streams[8].empty());
    EXPECT_TRUE(streams[9].empty());
    ByteSink out;
    ASSERT_EQ(AssembleProgram(encoded.get(), &out), STATUS_OK);
    EXPECT_EQ(sinkBytes(out), (Bytes{0x55, 0x89, 0xE5, 0xF9, 0x0F, 0x00, 0x00, 0x00, 0x30, 0x40, 0x00}));
}

TEST(InstructionProgram, PlainInstructionsEncodeToTheirOps)
{
    struct Case
    {
        ExecutableKind kind;
        int push;  // 0 PE, 1 ELF, 2 ELF ARM
        uint32_t op;
    };
    const Case cases[] = {
        {EXE_WIN_32_X86, 0, 5}, {EXE_WIN_32_X64, 0, 8}, {EXE_ELF_32_X86, 0, 8},
        {EXE_ELF_32_X86, 1, 6}, {EXE_ELF_32_ARM, 2, 7},
    };
    for (const Case& c : cases) {
        InstructionProgram program(c.kind);
        // The op depends on both the push and the kind. PushPeRelocs gives 5 on EXE_WIN_32_X86 but
        // 8 on the other two kinds.
        ASSERT_TRUE(c.push == 0       ? program.PushPeRelocs()
                        : c.push == 1 ? program.PushElfRelocs()
                                      : program.PushElfArmRelocs());
        auto encoded = encode(&program);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(items(encoded->ops()), (std::vector<uint32_t>{c.op})) << c.kind << " " << c.push;
    }
}

TEST(InstructionProgram, EncodingRefusesUnnumberedLabels)
{
    InstructionProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(program.PushAbs32(program.FindOrMakeAbs32Label(0x10)));
    // A non-null value is put in first so the test can see that a failed encode sets the output to
    // null.
    EncodedProgram* encoded = reinterpret_cast<EncodedProgram*>(1);
    EXPECT_EQ(EncodeProgram(&program, &encoded), STATUS_GENERAL_ERROR);
    EXPECT_EQ(encoded, nullptr);
    ByteSinkSet streams;
    EXPECT_EQ(EncodeProgramStreams(&program, &streams), STATUS_GENERAL_ERROR);
}

// ARM programs with branches to labels of various reference counts.
struct ArmFixture
{
    // Byte-run instructions point into this vector, so it must not grow after the pushes begin.
    // The test builds all the code first and pushes afterwards.
    std::vector<uint8_t> code;
    InstructionProgram program{EXE_ELF_32_ARM};
};

// Pushes `count` Thumb B<cond> branches (2 bytes each) to the target `target`, starting at rva.
void pushThumbBranches(ArmFixture* f, uint32_t* rva, uint32_t target, int count)
{
    // Example: a branch at 0x1040 to 0x1000 has offset 0x1000-0x1044 = 0xFFFFFFBC, and shifting
    // right by one and masking gives 0xDE. Its bits are 0xD0DE, stored low byte first. A failed
    // ASSERT here returns only from this helper.
    for (int i = 0; i < count; ++i) {
        const uint32_t offset = target - (*rva + 4);
        const uint32_t bits = 0xD000u | ((offset >> 1) & 0xFFu);
        const size_t at = f->code.size();
        f->code.push_back(static_cast<uint8_t>(bits));
        f->code.push_back(static_cast<uint8_t>(bits >> 8));
        uint16_t op = 0;
        uint32_t rt = 0;
        ASSERT_TRUE(ArmCompress(ARM_THUMB_BCOND8, bits, *rva, &op, &rt));
        ASSERT_EQ(*rva + rt, target);
        (void)at;
        *rva += 2;
    }
}

TEST(InstructionProgram, TrimmingDropsLabelsUsedFiveTimesOrLess)
{
    struct Case
    {
        std::vector<int> counts;  // references per label, labels at ascending RVAs
        std::vector<bool> kept;
    };
    const Case cases[] = {
        {{4, 5, 6, 7}, {false, false, true, true}},
        {{9, 3, 9}, {true, false, true}},
        {{1}, {false}},
        {{6}, {true}},
    };
    for (const Case& c : cases) {
        ArmFixture f;
        // Targets lie near the code so every Thumb B<cond> reaches them.
        std::vector<uint32_t> targets;
        // With at most 22 branches, the last sits at 0x106A. Its offset to 0x1000 is -0x6E, which
        // is -55 halfwords and well inside the 8-bit field.
        for (size_t i = 0; i < c.counts.size(); ++i)
            targets.push_back(0x1000 + 0x10 * i);
        uint32_t rva = 0x1040;
        std::vector<std::pair<uint32_t, uint32_t>> branches;  // (code offset, target)
        for (size_t i = 0; i < c.counts.size(); ++i) {
            for (int k = 0; k < c.counts[i]; ++k)
                branches.push_back({0, targets[i]});
        }
        // The fixed-seed shuffle interleaves references to different labels while keeping every
        // run reproducible.
        std::shuffle(branches.begin(), branches.end(), std::mt19937(3));
        for (auto& b : branches) {
            b.first = static_cast<uint32_t>(f.code.size());
            pushThumbBranches(&f, &rva, b.second, 1);
        }
        ASSERT_TRUE(f.program.PushOrigin(0x1040));
        std::vector<Label*> labels(c.counts.size(), nullptr);
        for (const auto& b : branches) {
            const uint8_t* p = f.code.data() + b.first;
            const uint32_t bits = p[0] | p[1] << 8;
            uint16_t op = 0;
            uint32_t rt = 0;
            // The branch is compressed again at its own RVA to obtain the op that PushArmRel32
            // needs.
            ASSERT_TRUE(ArmCompress(ARM_THUMB_BCOND8, bits, 0x1040 + b.first, &op, &rt));
            Label* label = f.program.FindOrMakeRel32Label(b.second);
            // The slot is taken from the target: 0x1010 maps to (0x1010-0x1000)/0x10 = 1.
            labels[(b.second - 0x1000) / 0x10] = label;
            ASSERT_TRUE(f.program.PushArmRel32(op, label, p, 2));
        }
        // Indexes are recorded before trimming so the test can check that trimming keeps them.
        f.program.AssignLabelIndexes();
        std::vector<int32_t> indexes;
        for (Label* l : labels)
            indexes.push_back(l->index);

        LogCapture log;
        ASSERT_EQ(TrimProgramLabels(&f.program), STATUS_OK);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{"TrimLabels: threshold 5"}));
        EXPECT_EQ(log.entries[0].level, fernlog::DEBUG);

        // Kept labels stay in the map with their index; trimmed ones leave it.
        std::vector<uint32_t> expectedRvas;
        for (size_t i = 0; i < labels.size(); ++i) {
            EXPECT_EQ(f.program.rel32Labels().Find(targets[i]) != nullptr, c.kept[i]) << i;
            EXPECT_EQ(labels[i]->index, indexes[i]);
        }
        // Every branch to a trimmed label is now a byte run of its two bytes, in place.
        const auto& list = f.program.instructions();
        // Entry 0 is the origin, so branch i is at list[i + 1].
        ASSERT_EQ(list.count(), branches.size() + 1);
        for (size_t i = 0; i < branches.size(); ++i) {
            const Instruction* insn = list[i + 1];
            const bool kept = c.kept[(branches[i].second - 0x1000) / 0x10];
            ASSERT_EQ(insn->kind(), kept ? INSN_ARM_REL32 : INSN_BYTE_RUN) << i;
            if (!kept) {
                const auto* run = static_cast<const ByteRunInstruction*>(insn);
                EXPECT_EQ(run->data, f.code.data() + branches[i].first);
                EXPECT_EQ(run->length, 2u);
            }
        }
        // The encoded program still assembles to the original code.
        auto encoded = encode(&f.program);
        ASSERT_TRUE(encoded);
        ByteSink out;
        ASSERT_EQ(AssembleProgram(encoded.get(), &out), STATUS_OK);
        EXPECT_EQ(sinkBytes(out), f.code);
        // Indexes keep their gaps in the label table, closed with the entry before.
        uint32_t previous = 0;
        for (size_t i = 0; i < labels.size(); ++i) {
            if (c.kept[i]) {
                previous = targets[i];
            }
            const size_t index = static_cast<size_t>(indexes[i]);
            if (index < encoded->rel32Rvas().count()) {
                EXPECT_EQ(encoded->rel32Rvas()[index], previous) << i;
            } else {
                EXPECT_FALSE(c.kept[i]) << i;  // trailing trimmed labels leave no entry
            }
        }
    }
}

TEST(InstructionProgram, TrimmingFailsOnABranchWithoutSize)
{
    InstructionProgram program(EXE_ELF_32_ARM);
    const uint8_t code[] = {0xFE, 0xD0};
    // The label is referenced once, so it would be trimmed, but the branch has size 0 and cannot
    // become a byte run.
    ASSERT_TRUE(program.PushArmRel32(0x10D0, program.FindOrMakeRel32Label(0x100), code, 0));
    program.AssignLabelIndexes();
    EXPECT_EQ(TrimProgramLabels(&program), STATUS_TRIM_FAILED);
}

TEST(InstructionProgram, TrimmingLeavesOtherKindsAlone)
{
    for (ExecutableKind kind :
         {EXE_UNKNOWN, EXE_WIN_32_X86, EXE_ELF_32_X86, EXE_WIN_32_X64, EXE_ELF_64_X64, EXE_MACHO_X86, EXE_MACHO_X64}) {
        LogCapture log;
        InstructionProgram program(kind);
        const uint8_t code[] = {0xFE, 0xD0};
        Label* label = program.FindOrMakeRel32Label(0x100);
        // On these kinds, even the size-0 branch that makes ARM trimming fail is left in place.
        ASSERT_TRUE(program.PushArmRel32(0x10D0, label, code, 0));
        ASSERT_TRUE(program.PushRel32(label));
        program.AssignLabelIndexes();
        EXPECT_EQ(TrimProgramLabels(&program), STATUS_OK);
        EXPECT_TRUE(log.entries.empty());
        EXPECT_EQ(program.rel32Labels().size(), 1u);
        EXPECT_EQ(program.instructions()[0]->kind(), INSN_ARM_REL32);
    }
}

TEST(InstructionProgram, X86Rel32ToATrimmedLabelKeepsItsIndex)
{
    InstructionProgram program(EXE_ELF_32_ARM);
    Label* label = program.FindOrMakeRel32Label(0x100);
    // The single reference puts the label under the threshold, so it leaves the map. The x86 rel32
    // instruction stays and still encodes index 0.
    ASSERT_TRUE(program.PushRel32(label));
    program.AssignLabelIndexes();
    ASSERT_EQ(TrimProgramLabels(&program), STATUS_OK);
    EXPECT_EQ(program.rel32Labels().size(), 0u);
    EXPECT_EQ(program.instructions()[0]->kind(), INSN_REL32);
    auto encoded = encode(&program);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(items(encoded->rel32Indexes()), (std::vector<uint32_t>{0}));
}

TEST(InstructionProgram, LabelOfInstruction)
{
    InstructionProgram program(EXE_ELF_32_ARM);
    Label* abs = program.FindOrMakeAbs32Label(1);
    Label* rel = program.FindOrMakeRel32Label(2);
    const uint8_t code[] = {0, 0};
    ASSERT_TRUE(program.PushAbs32(abs));
    ASSERT_TRUE(program.PushRel32(rel));
    ASSERT_TRUE(program.PushArmRel32(0x1000, rel, code, 2));
    ASSERT_TRUE(program.PushOrigin(0));
    ASSERT_TRUE(program.PushByte(0));
    ASSERT_TRUE(program.PushByteRun(code, 2));
    ASSERT_TRUE(program.PushPeRelocs());
    const auto& list = program.instructions();
    // Only the abs32 push yields an abs32 label. The rel32 and ARM rel32 pushes both yield the
    // rel32 label, and the other pushes yield none.
    const Label* expectedAbs[] = {abs, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    const Label* expectedRel[] = {nullptr, rel, rel, nullptr, nullptr, nullptr, nullptr};
    for (size_t i = 0; i < list.count(); ++i) {
        EXPECT_EQ(Abs32LabelOf(list[i]), expectedAbs[i]) << i;
        EXPECT_EQ(Rel32LabelOf(list[i]), expectedRel[i]) << i;
    }
}

// FillRemainingIndexes on one map: RVAs 10, 20, ... with given indexes (-1 none).
struct FillCase
{
    const char* name;
    std::vector<int32_t> before;
    std::vector<int32_t> after;
    std::vector<std::string> log;
};

TEST(InstructionProgram, FillRemainingIndexes)
{
    // In every case, the first log line counts the labels that are not -1, and the three fill
    // counts add up to the number of -1 entries. For "backward and infill", 0+1+2 = 3.
    const FillCase cases[] = {
        {"none assigned",
         {-1, -1, -1},
         {0, 1, 2},
         {"0 of 3 labels pre-assigned", "  fill forward 3  backward 0  infill 0"}},
        {"all assigned",
         {2, 0, 1},
         {2, 0, 1},
         {"3 of 3 labels pre-assigned", "  fill forward 0  backward 0  infill 0"}},
        {"forward from the first",
         {2, -1, -1},
         {2, 1, 0},
         {"1 of 3 labels pre-assigned", "  fill forward 1  backward 0  infill 1"}},
        {"backward and infill",
         {-1, 5, -1, -1, 0},
         {4, 5, 1, 2, 0},
         {"2 of 5 labels pre-assigned", "  fill forward 0  backward 1  infill 2"}},
        {"forward after a gap",
         {-1, 1, -1, 7},
         {0, 1, 2, 7},
         {"2 of 4 labels pre-assigned", "  fill forward 2  backward 0  infill 0"}},
        {"forward stops at the vector end",
         {3, -1, -1, -1},
         {3, 2, 0, 1},
         {"1 of 4 labels pre-assigned", "  fill forward 2  backward 0  infill 1"}},
        {"backward before an index",
         {-1, -1, 2},
         {0, 1, 2},
         {"1 of 3 labels pre-assigned", "  fill forward 2  backward 0  infill 0"}},
        {"forward past an index",
         {1, -1, 0},
         {1, 2, 0},
         {"2 of 3 labels pre-assigned", "  fill forward 1  backward 0  infill 0"}},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        InstructionProgram program(EXE_ELF_32_X86);
        std::vector<Label*> labels;
        for (size_t i = 0; i < c.before.size(); ++i) {
            // RVAs 10, 20, 30 and so on ascend with i, so the before vector lists the labels in
            // map order.
            labels.push_back(program.FindOrMakeRel32Label(static_cast<uint32_t>(10 * (i + 1))));
            labels.back()->index = c.before[i];
        }
        LogCapture log;
        FillRemainingIndexes(&program.rel32Labels());
        std::vector<int32_t> after;
        for (Label* l : labels)
            after.push_back(l->index);
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(log.messages(), c.log);
    }
}

TEST(InstructionProgram, FillRemainingIndexesCoversBothMapsAbs32First)
{
    InstructionProgram program(EXE_ELF_32_X86);
    program.FindOrMakeAbs32Label(1);
    program.FindOrMakeRel32Label(2)->index = 0;
    program.FindOrMakeRel32Label(3);
    LogCapture log;
    FillRemainingIndexes(&program);
    // The abs32 map is filled and logged first, then the rel32 map.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"0 of 1 labels pre-assigned", "  fill forward 1  backward 0  infill 0",
                                        "1 of 2 labels pre-assigned", "  fill forward 1  backward 0  infill 0"}));
    EXPECT_EQ(program.abs32Labels().Find(1)->index, 0);
    EXPECT_EQ(program.rel32Labels().Find(3)->index, 1);
}

TEST(InstructionProgram, ResetAndPrintLabelCounts)
{
    InstructionProgram program(EXE_ELF_32_X86);
    for (int i = 0; i < 3; ++i)
        program.FindOrMakeRel32Label(0x30);
    program.FindOrMakeRel32Label(0x10);
    program.FindOrMakeAbs32Label(0x20);
    program.AssignLabelIndexes();
    // Clearing this index changes what PrintLabelCounts reports. After ResetLabelIndexes, nothing
    // at all is printed.
    program.rel32Labels().Find(0x10)->index = -1;

    testing::internal::CaptureStdout();
    PrintLabelCounts(&program);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "3\n");

    ResetLabelIndexes(&program);
    EXPECT_EQ(program.abs32Labels().Find(0x20)->index, -1);
    EXPECT_EQ(program.rel32Labels().Find(0x30)->index, -1);
    testing::internal::CaptureStdout();
    PrintLabelCounts(&program.rel32Labels());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(InstructionProgram, EmptyByteRunIsForDisassemblersToAvoid)
{
    InstructionProgram program(EXE_ELF_32_X86);
    const uint8_t data[] = {1};
    // Debug builds stop at the assertion; release builds push it as it stands.
    EXPECT_DEBUG_DEATH(
        {
            ASSERT_TRUE(program.PushByteRun(data, 0));
            ASSERT_TRUE(program.PushByte(7));
            auto encoded = encode(&program);
            ASSERT_TRUE(encoded);
            EXPECT_EQ(items(encoded->ops()), (std::vector<uint32_t>{1}));
            EXPECT_EQ(items(encoded->copyCounts()), (std::vector<uint32_t>{1}));
        },
        "length != 0");
}

}  // namespace

TEST(RecordArena, ReserveMakesOneChunkForWhatFollows)
{
    // Arena for variable-sized records: Reserve sets up one chunk big enough for the bytes that
    // follow, ReleaseLast hands back a record, and ReleaseBefore hands back everything before a
    // given record.
    RecordArena arena;
    void* first = arena.Allocate(24);
    ASSERT_NE(first, nullptr);
    const size_t allocated = arena.bytesAllocated();
    constexpr size_t kRoom = size_t(1) << 20;
    ASSERT_TRUE(arena.Reserve(kRoom));
    const size_t reserved = arena.bytesReserved();
    EXPECT_GE(reserved, kRoom);

    // The record made before the reservation lies in the old chunk: giving it back must not
    // move the cursor of the new one.
    arena.ReleaseLast(first);
    // The released record lies in the earlier chunk, so the count of allocated bytes stays where
    // it was.
    EXPECT_EQ(arena.bytesAllocated(), allocated);
    void* second = arena.Allocate(24);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);

    // Everything up to the reserved size fits without another chunk.
    for (size_t used = 24; used + 24 <= kRoom; used += 24) {
        ASSERT_NE(arena.Allocate(24), nullptr);
    }
    EXPECT_EQ(arena.bytesReserved(), reserved);
}

// Records behind a reader are given back (whole pages of a mapped chunk, the chunk header kept);
// the records from the given one on keep their bytes, and the arena goes on allocating.
TEST(RecordArena, ReleaseBeforeGivesBackPassedRecordsOnly)
{
    RecordArena arena;
    constexpr size_t kRecords = 60000;
    // 60000 records of 16 bytes each come to 960000 bytes, all reserved ahead in one chunk.
    ASSERT_TRUE(arena.Reserve(kRecords * 16));
    std::vector<uint64_t*> records;
    for (size_t i = 0; i < kRecords; ++i) {
        auto* r = static_cast<uint64_t*>(arena.Allocate(16));
        ASSERT_NE(r, nullptr);
        r[0] = i;
        r[1] = ~i;
        records.push_back(r);
    }
    const size_t cut = 45000;
    arena.ReleaseBefore(records[cut]);
    for (size_t i = cut; i < kRecords; ++i) {
        ASSERT_EQ(records[i][0], i);
        ASSERT_EQ(records[i][1], ~i);
    }
    if (BlocksAreMapped()) {
        // A released page reads as zero: the record at the start of the chunk's second page.
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds records[0] plus one page down to a page boundary, which gives the start of the
        // next page. With 4096-byte pages, 0x...1040 becomes 0x...2000.
        const auto* second = reinterpret_cast<const uint64_t*>((reinterpret_cast<uintptr_t>(records[0]) + page) &
                                                               ~static_cast<uintptr_t>(page - 1));
        EXPECT_EQ(second[0], 0u);
        EXPECT_EQ(second[1], 0u);
    }
    // A pointer outside the arena releases nothing; more records still come.
    uint64_t outside[2] = {7, 8};
    arena.ReleaseBefore(outside);
    EXPECT_EQ(records[cut][0], cut);
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_NE(arena.Allocate(16), nullptr);
}

// Writing the streams gives the instructions back as it passes them; on a program long enough
// for that to happen, the streams still equal those of the saved encoded program.
TEST(InstructionProgram, StreamsWrittenWhileGivingBackEqualTheSavedProgram)
{
    const size_t runs = InstructionProgram::kReleaseStep + 5000;
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    auto build = [&](InstructionProgram* program) {
        program->Reserve(3 * runs, runs * 32);
        bool ok = program->PushOrigin(0x1000);
        for (size_t i = 0; ok && i < runs; ++i) {
            // Each iteration pushes a run, a rel32 and, every fifth time, a byte, which stays
            // within the three instructions per iteration reserved above. A run reads at most
            // data[3999 + 12], inside the 4096 bytes.
            ok = program->PushByteRun(&data[i % 4000], 1 + static_cast<uint32_t>(i % 13)) &&
                program->PushRel32(program->FindOrMakeRel32Label(0x1000 + static_cast<uint32_t>(i % 997) * 16)) &&
                (i % 5 != 0 || program->PushByte(static_cast<uint8_t>(i)));
        }
        program->AssignLabelIndexes();
        return ok;
    };
    // Two identical programs are needed because writing the streams gives back the instructions of
    // `used` as it goes. `kept` is encoded separately for the comparison.
    InstructionProgram kept(EXE_ELF_32_X86), used(EXE_ELF_32_X86);
    ASSERT_TRUE(build(&kept));
    ASSERT_TRUE(build(&used));
    ASSERT_GT(used.instructions().count(), InstructionProgram::kReleaseStep);
    auto encoded = encode(&kept);
    ASSERT_TRUE(encoded);
    ByteSinkSet saved, written;
    ByteSink savedFlat, writtenFlat;
    ASSERT_EQ(SaveEncodedProgram(encoded.get(), &saved), STATUS_OK);
    ASSERT_EQ(EncodeProgramStreams(&used, &written), STATUS_OK);
    ASSERT_TRUE(saved.FlattenTo(&savedFlat));
    ASSERT_TRUE(written.FlattenTo(&writtenFlat));
    EXPECT_EQ(sinkBytes(writtenFlat), sinkBytes(savedFlat));
}

TEST(InstructionProgram, ReservingChangesNoEncoding)
{
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
    auto build = [&](bool reserve) {
        auto program = std::make_unique<InstructionProgram>(EXE_ELF_64_X64);
        if (reserve)
            program->Reserve(1000, 64 * 1024);
        EXPECT_TRUE(program->PushOrigin(0x1000));
        EXPECT_TRUE(program->PushByteRun(bytes, 3));
        EXPECT_TRUE(program->PushRel32(program->FindOrMakeRel32Label(0x2000)));
        EXPECT_TRUE(program->PushByte(7));
        EXPECT_TRUE(program->PushByteRun(bytes + 3, 3));
        // Asked after the first push, a reservation does nothing.
        program->Reserve(1 << 20, 1 << 20);
        EXPECT_TRUE(program->PushAbs32(program->FindOrMakeAbs32Label(0x3000)));
        program->AssignLabelIndexes();
        return program;
    };
    auto plain = build(false);
    auto reserved = build(true);
    EXPECT_EQ(reserved->instructions().count(), plain->instructions().count());
    const auto a = encode(plain.get());
    const auto b = encode(reserved.get());
    ASSERT_TRUE(a && b);
    // Reserving changes only where the records live. Every encoded table must match the plain
    // build.
    EXPECT_EQ(items(b->ops()), items(a->ops()));
    EXPECT_EQ(items(b->copyCounts()), items(a->copyCounts()));
    EXPECT_EQ(items(b->rel32Indexes()), items(a->rel32Indexes()));
    EXPECT_EQ(items(b->abs32Indexes()), items(a->abs32Indexes()));
    EXPECT_EQ(std::vector<uint8_t>(b->copyBytes().data(), b->copyBytes().data() + b->copyBytes().length()),
              std::vector<uint8_t>(a->copyBytes().data(), a->copyBytes().data() + a->copyBytes().length()));
}

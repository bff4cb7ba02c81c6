// Encoded program: building, the stream layout (golden bytes), reading untrusted streams, and
// assembly with relocation tables and ARM branches.

#include "encodedprogram.h"
#include "programtestutil.h"

#include "bytesinkset.h"
#include "bytesourceset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>

using namespace binpatch;
using namespace programtest;

namespace {

// Copies a FallibleArray's elements into a vector so EXPECT_EQ can compare and print whole tables.
std::vector<uint32_t> items(const FallibleArray<uint32_t>& a)
{
    return std::vector<uint32_t>(a.data(), a.data() + a.count());
}

// The small worked program: an origin, three literal bytes, one rel32 and one abs32.
std::unique_ptr<EncodedProgram> workedProgram()
{
    // Labels are set and closed before any op refers to them, so index 0 in AddRel32 and AddAbs32
    // resolves to the rvas set here.
    auto program = std::make_unique<EncodedProgram>();
    program->setImageBase(0x400000);
    EXPECT_TRUE(program->SetRel32Rva(0, 0x2000));
    EXPECT_TRUE(program->SetAbs32Rva(0, 0x3000));
    program->CloseLabels();
    const uint8_t code[] = {0x55, 0x89, 0xE5};
    EXPECT_TRUE(program->AddOrigin(0x1000));
    // The one-byte and two-byte copies merge into a single counted copy of 3, which is why ops are
    // {0, 1, 3, 4} and copyCounts is {3}.
    EXPECT_TRUE(program->AddCopy(1, code));
    EXPECT_TRUE(program->AddCopy(2, code + 1));
    EXPECT_TRUE(program->AddRel32(0));
    EXPECT_TRUE(program->AddAbs32(0));
    return program;
}

// Ten expected streams for workedProgram, indexed as LoadFailures uses them: 0 image base then
// origins, 1 ops, 2 copy-byte count then bytes, 3 abs32 indexes, 4 rel32 indexes, 5 abs32 rvas, 6
// rel32 rvas, 7 copy counts, 8 and 9 empty.
const std::vector<Bytes> kWorkedStreams = {
    {0x80, 0x80, 0x80, 0x02, 0x01, 0x80, 0x20},
    {0x04, 0x00, 0x01, 0x03, 0x04},
    {0x03, 0x55, 0x89, 0xE5},
    {0x01, 0x00},
    {0x01, 0x00},
    {0x01, 0x80, 0x60},
    {0x01, 0x80, 0x40},
    {0x01, 0x03},
    {},
    {},
};
// The three literal bytes, then the rel32 field 0xFF9, which is 0x2000 minus 0x1007 (the address
// just past the four-byte field), then the abs32 value 0x403000, which is image base 0x400000 plus
// 0x3000, both little-endian.
const Bytes kWorkedAssembly = {0x55, 0x89, 0xE5, 0xF9, 0x0F, 0x00, 0x00, 0x00, 0x30, 0x40, 0x00};

// Writes, flattens and reads a program back; null when it does not read.
std::unique_ptr<EncodedProgram> reread(EncodedProgram* program, Bytes* flat = nullptr)
{
    // The full round trip: write streams, flatten them to one buffer, parse that buffer as a
    // source set and load. A failure at any stage returns null, so callers only need to check the
    // pointer.
    ByteSinkSet set;
    if (!program->WriteStreams(&set))
        return nullptr;
    ByteSink buffer;
    if (!set.FlattenTo(&buffer))
        return nullptr;
    // The flattened bytes are captured before loading so a caller can check that writing a reread
    // program gives the same bytes.
    Bytes bytes = sinkBytes(buffer);
    if (flat)
        *flat = bytes;
    ByteSourceSet sources;
    if (!sources.InitFromBuffer(buffer.data(), buffer.length()))
        return nullptr;
    EncodedProgram* out = nullptr;
    if (LoadEncodedProgram(&sources, &out) != STATUS_OK)
        return nullptr;
    return std::unique_ptr<EncodedProgram>(out);
}

// The returned bytes are whatever reached the sink, even when the status differs from the one
// expected.
Bytes assemble(EncodedProgram* program, PatchStatus expected = STATUS_OK)
{
    ByteSink out;
    EXPECT_EQ(AssembleProgram(program, &out), expected);
    return sinkBytes(out);
}

// Reads a program from explicit streams; null when LoadEncodedProgram refuses it.
std::unique_ptr<EncodedProgram> load(const std::vector<Bytes>& streams, PatchStatus* status)
{
    // The status is written even on refusal. The returned pointer wraps whatever
    // LoadEncodedProgram left in out, which LoadFailures expects to be null whenever the status is
    // not STATUS_OK.
    const Bytes flat = flattenStreams(streams);
    ByteSourceSet sources;
    if (!sources.InitFromBuffer(flat.data(), flat.size())) {
        ADD_FAILURE() << "stream set does not parse";
        return nullptr;
    }
    EncodedProgram* out = nullptr;
    *status = LoadEncodedProgram(&sources, &out);
    return std::unique_ptr<EncodedProgram>(out);
}

// Builds a program from hand-made tables. It expects the load itself to succeed, so tests that use
// it are checking assembly, not reading.
std::unique_ptr<EncodedProgram> loadTables(const ProgramTables& t)
{
    PatchStatus status = STATUS_GENERAL_ERROR;
    auto program = load(t.streams(), &status);
    EXPECT_EQ(status, STATUS_OK);
    return program;
}

TEST(EncodedProgram, WorkedProgramWritesGoldenStreams)
{
    auto program = workedProgram();
    EXPECT_EQ(items(program->ops()), (std::vector<uint32_t>{0, 1, 3, 4}));
    EXPECT_EQ(items(program->copyCounts()), (std::vector<uint32_t>{3}));
    const std::vector<Bytes> streams = writtenStreams(program.get());
    // Compares stream by stream so a mismatch names the stream index instead of one long flat
    // difference.
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(streams[i], kWorkedStreams[i]) << "stream " << i;
    }
}

TEST(EncodedProgram, WorkedProgramAssemblesToGoldenBytes)
{
    auto program = workedProgram();
    EXPECT_EQ(assemble(program.get()), kWorkedAssembly);
    // The abs32 was written at 0x1007 (origin 0x1000 plus three literals plus the four-byte
    // rel32), and assembling records that address as a relocation.
    EXPECT_EQ(items(program->abs32Relocs()), (std::vector<uint32_t>{0x1007}));
}

TEST(EncodedProgram, WorkedProgramSurvivesWriteReadWrite)
{
    auto program = workedProgram();
    Bytes flat1, flat2;
    auto copy = reread(program.get(), &flat1);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->imageBase(), 0x400000u);
    // Writing the reread copy must give the same flat bytes as the first write, so the encoding is
    // stable and not just readable.
    auto copy2 = reread(copy.get(), &flat2);
    ASSERT_TRUE(copy2);
    EXPECT_EQ(flat1, flat2);
    EXPECT_EQ(assemble(copy2.get()), kWorkedAssembly);
}

TEST(EncodedProgram, SetRvaGrowsWithUnassignedAndCloseFillsGaps)
{
    EncodedProgram program;
    // Setting index 3 first grows the table to four entries. Each unset slot holds 0xFFFFFFFF, the
    // unassigned mark.
    ASSERT_TRUE(program.SetRel32Rva(3, 0x5000));
    EXPECT_EQ(items(program.rel32Rvas()), (std::vector<uint32_t>{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x5000}));
    ASSERT_TRUE(program.SetAbs32Rva(0, 0x1000));
    ASSERT_TRUE(program.SetAbs32Rva(2, 0x3000));
    // Setting 0xFFFFFFFF explicitly makes that slot count as unassigned, so CloseLabels fills it
    // like any gap.
    ASSERT_TRUE(program.SetAbs32Rva(3, 0xFFFFFFFF));
    // CloseLabels gives each unassigned slot the value of the nearest assigned slot before it, or
    // 0 when none comes before. So rel32 becomes {0,0,0,0x5000}, and abs32 slots 1 and 3 take
    // 0x1000 and 0x3000.
    program.CloseLabels();
    EXPECT_EQ(items(program.rel32Rvas()), (std::vector<uint32_t>{0, 0, 0, 0x5000}));
    EXPECT_EQ(items(program.abs32Rvas()), (std::vector<uint32_t>{0x1000, 0x1000, 0x3000, 0x3000}));
}

TEST(EncodedProgram, SetRvaRefusesIndexesFromTheLimitUp)
{
    EncodedProgram program;
    // 0x3FFFFFFF is the first refused index. A refused index must leave both tables at zero
    // entries rather than growing them partway.
    for (uint32_t index : {0x3FFFFFFFu, 0x40000000u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(program.SetRel32Rva(index, 1)) << index;
        EXPECT_FALSE(program.SetAbs32Rva(index, 1)) << index;
    }
    EXPECT_EQ(program.rel32Rvas().count(), 0u);
    EXPECT_EQ(program.abs32Rvas().count(), 0u);
}

// AddCopy sequences and the ops, counts and bytes they leave.
struct CopyCase
{
    const char* name;
    std::vector<std::pair<char, std::string>> steps;  // 'c' copy bytes, 'a' abs32, 'o' origin
    std::vector<uint32_t> ops;
    std::vector<uint32_t> counts;
    std::string bytes;
};

TEST(EncodedProgram, AddCopyMergesLiteralBytes)
{
    const CopyCase cases[] = {
        {"1+1+2 merge", {{'c', "a"}, {'c', "b"}, {'c', "cd"}}, {1}, {4}, "abcd"},
        {"lone byte then abs32", {{'c', "a"}, {'a', ""}}, {2, 4}, {}, "a"},
        {"run then byte", {{'c', "abc"}, {'c', "d"}}, {1}, {4}, "abcd"},
        {"bytes split by origin", {{'c', "a"}, {'o', ""}, {'c', "b"}, {'c', "c"}}, {2, 0, 1}, {2}, "abc"},
        {"two lone bytes apart", {{'c', "a"}, {'a', ""}, {'c', "b"}}, {2, 4, 2}, {}, "ab"},
        {"runs apart", {{'c', "ab"}, {'a', ""}, {'c', "cd"}, {'c', "e"}}, {1, 4, 1}, {2, 3}, "abcde"},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EncodedProgram program;
        for (const auto& step : c.steps) {
            if (step.first == 'c') {
                ASSERT_TRUE(program.AddCopy(static_cast<uint32_t>(step.second.size()),
                                            reinterpret_cast<const uint8_t*>(step.second.data())));
            } else if (step.first == 'a') {
                ASSERT_TRUE(program.AddAbs32(0));
            } else {
                ASSERT_TRUE(program.AddOrigin(0));
            }
        }
        EXPECT_EQ(items(program.ops()), c.ops);
        EXPECT_EQ(items(program.copyCounts()), c.counts);
        const Bytes bytes = sinkBytes(program.copyBytes());
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes);
    }
}

TEST(EncodedProgram, OnlyTheLowHalfOfTheImageBaseTravels)
{
    EncodedProgram program;
    // Only the low 32 bits of 0x140000000 are written, so the reread base is 0x40000000. Stream 0
    // holds that base as a five-byte varint, followed by a zero origin count.
    program.setImageBase(0x140000000ull);
    auto copy = reread(&program);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->imageBase(), 0x40000000u);
    EXPECT_EQ(writtenStreams(&program)[0], (Bytes{0x80, 0x80, 0x80, 0x80, 0x04, 0x00}));
}

TEST(EncodedProgram, RvaTablesAreWrittenAsDifferences)
{
    EncodedProgram program;
    ASSERT_TRUE(program.SetRel32Rva(0, 0x1000));
    ASSERT_TRUE(program.SetRel32Rva(1, 0x1000));
    ASSERT_TRUE(program.SetRel32Rva(2, 0x3000));
    ASSERT_TRUE(program.SetAbs32Rva(0, 0x3000));
    ASSERT_TRUE(program.SetAbs32Rva(1, 0x1000));  // a step down wraps modulo 2^32
    const std::vector<Bytes> streams = writtenStreams(&program);
    // Rel32 rvas {0x1000,0x1000,0x3000} are written as count 3, then 0x1000, then the differences
    // 0 and 0x2000, each as a varint.
    EXPECT_EQ(streams[6], (Bytes{0x03, 0x80, 0x20, 0x00, 0x80, 0x40}));
    // Abs32 rvas {0x3000,0x1000} give count 2, then 0x3000, then 0x1000 minus 0x3000 taken modulo
    // 2^32, which is 0xFFFFE000 and takes five varint bytes.
    EXPECT_EQ(streams[5], concat({0x02, 0x80, 0x60}, varints({0xFFFFE000u})));
    auto copy = reread(&program);
    ASSERT_TRUE(copy);
    // Reading adds the differences back with the same wrap, so the original values return.
    EXPECT_EQ(items(copy->rel32Rvas()), (std::vector<uint32_t>{0x1000, 0x1000, 0x3000}));
    EXPECT_EQ(items(copy->abs32Rvas()), (std::vector<uint32_t>{0x3000, 0x1000}));
}

TEST(EncodedProgram, EmptyProgramAssemblesToNothing)
{
    EncodedProgram program;
    EXPECT_TRUE(assemble(&program).empty());
}

// Relocation tables built from abs32 values written at 0x1000, 0x1004 and 0x2FF0. The table op
// comes first, so the table stands before the values in the output.
Bytes relocProgramOutput(uint32_t tableOp, PatchStatus expected = STATUS_OK)
{
    // Ops: the table op, then origin 0x1000 with abs32 values at 0x1000 and 0x1004, then origin
    // 0x2FF0 with one abs32. Each value is 0x10000 plus 0x500, i.e. 0x10500.
    ProgramTables t;
    t.imageBase = 0x10000;
    t.abs32Rvas = {0x500};
    t.origins = {0x1000, 0x2FF0};
    t.ops = {tableOp, 0, 4, 4, 0, 4};
    t.abs32Ix = {0, 0, 0};
    auto program = loadTables(t);
    if (!program)
        return {};
    return assemble(program.get(), expected);
}

TEST(EncodedProgram, RelocationTablesHaveExactBytes)
{
    // Three copies of 0x10500 in little-endian order, which follow the table in the output.
    const Bytes values = {0x00, 0x05, 0x01, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x05, 0x01, 0x00};
    struct Case
    {
        uint32_t op;
        Bytes table;
    };
    const Case cases[] = {
        {5, {0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x30, 0x04, 0x30,
             0x00, 0x20, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0x00, 0x00}},
        {8, {0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x04, 0xA0,
             0x00, 0x20, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0xF0, 0xAF, 0x00, 0x00}},
        {6, {0x00, 0x10, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x04, 0x10, 0x00, 0x00,
             0x08, 0x00, 0x00, 0x00, 0xF0, 0x2F, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}},
        {7, {0x00, 0x10, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x04, 0x10, 0x00, 0x00,
             0x17, 0x00, 0x00, 0x00, 0xF0, 0x2F, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relocProgramOutput(c.op), concat(c.table, values)) << "op " << c.op;
    }
}

TEST(EncodedProgram, RelocationTableStandsAtItsOpAndCoversLaterValues)
{
    ProgramTables t;
    t.abs32Rvas = {0x11223344};
    t.origins = {0x1000};
    // Origin 0x1000, a single byte 0xAA, the ELF table, an abs32 and another single byte. The
    // table's own bytes do not advance the address, so the abs32 still sits at 0x1001.
    t.ops = {0, 2, 6, 4, 2};
    t.copyBytes = {0xAA, 0xBB};
    t.abs32Ix = {0};
    auto program = loadTables(t);
    ASSERT_TRUE(program);
    // The byte before the op, then the table (the abs32 at 0x1001), then what followed the op.
    EXPECT_EQ(assemble(program.get()),
              (Bytes{0xAA, 0x01, 0x10, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0xBB}));
}

TEST(EncodedProgram, SortKeepsTheLastRelocationInPlace)
{
    EncodedProgram program;
    // Added in descending order, so any reordering by the writers shows up in abs32Relocs
    // afterwards.
    for (uint32_t rva : {0x3000u, 0x2000u, 0x1000u})
        ASSERT_TRUE(program.AddAbs32Reloc(rva));
    ByteSink out;
    ASSERT_TRUE(program.WriteElfRelocs(&out, 8));
    // The writer sorts all entries but the last, so 0x3000 and 0x2000 swap while 0x1000 stays at
    // the end. Output follows this stored order, one eight-byte ELF entry of type 8 each.
    EXPECT_EQ(items(program.abs32Relocs()), (std::vector<uint32_t>{0x2000, 0x3000, 0x1000}));
    EXPECT_EQ(sinkBytes(out),
              (Bytes{0x00, 0x20, 0, 0, 8, 0, 0, 0, 0x00, 0x30, 0, 0, 8, 0, 0, 0, 0x00, 0x10, 0, 0, 8, 0, 0, 0}));
}

TEST(EncodedProgram, EmptyAndSingleRelocationListsSortSafely)
{
    EncodedProgram empty;
    ByteSink out;
    // With no relocations, neither writer emits anything, not even an empty block header.
    ASSERT_TRUE(empty.WritePeRelocTable(&out, 3));
    ASSERT_TRUE(empty.WriteElfRelocs(&out, 8));
    EXPECT_EQ(out.length(), 0u);

    EncodedProgram single;
    ASSERT_TRUE(single.AddAbs32Reloc(0x1234));
    ASSERT_TRUE(single.WritePeRelocTable(&out, 3));
    // One entry 0x1234 gives a block for page 0x1000 of size 12: the header, entry 0x3234 (type 3,
    // offset 0x234) and a zero pad entry.
    EXPECT_EQ(sinkBytes(out), (Bytes{0x00, 0x10, 0, 0, 0x0C, 0, 0, 0, 0x34, 0x32, 0, 0}));
}

TEST(EncodedProgram, UnsortedLastEntryMakesASecondBlockForItsPage)
{
    EncodedProgram program;
    // Sorting the first two entries leaves them unchanged. The last, 0x1004, stays after 0x2000,
    // so page 0x1000 gets a second block.
    for (uint32_t rva : {0x1008u, 0x2000u, 0x1004u})
        ASSERT_TRUE(program.AddAbs32Reloc(rva));
    ByteSink out;
    ASSERT_TRUE(program.WritePeRelocTable(&out, 3));
    EXPECT_EQ(sinkBytes(out), (Bytes{0x00, 0x10, 0, 0, 0x0C, 0, 0, 0, 0x08, 0x30, 0, 0,  // page 0x1000
                                     0x00, 0x20, 0, 0, 0x0C, 0, 0, 0, 0x00, 0x30, 0, 0,  // page 0x2000
                                     0x00, 0x10, 0, 0, 0x0C, 0, 0, 0, 0x04, 0x30, 0, 0}));  // page 0x1000 again
}

// A page can hold any number of abs32 values in a hostile program (origins may repeat); its
// block is written whole, however long.
TEST(EncodedProgram, PageWithMoreThan4096RelocationsIsOneBlock)
{
    ProgramTables t;
    t.abs32Rvas = {0};
    // 5001 abs32 values cycle over 1024 offsets in page 0x7000, each with its own origin. One op 5
    // at the end puts the table after all 4*5001 value bytes.
    const uint32_t n = 5001;
    for (uint32_t i = 0; i < n; ++i) {
        t.origins.push_back(0x7000 + (i % 1024) * 4);
        t.ops.push_back(0);
        t.ops.push_back(4);
        t.abs32Ix.push_back(0);
    }
    t.ops.push_back(5);
    auto program = loadTables(t);
    ASSERT_TRUE(program);
    const Bytes out = assemble(program.get());
    // Block size is 8 for the header plus 2 per entry. 5001 is odd, so one zero entry is added,
    // giving 8 + 2*5002 = 10012, more than a 4096-entry cap would allow.
    ASSERT_EQ(out.size(), 4u * n + 8 + 2 * (n + 1));
    const uint8_t* table = out.data() + 4u * n;
    EXPECT_EQ(table[0] | table[1] << 8 | table[2] << 16 | table[3] << 24, 0x7000);
    EXPECT_EQ(static_cast<uint32_t>(table[4] | table[5] << 8 | table[6] << 16 | table[7] << 24), 8 + 2 * (n + 1));
    // The last listed entry (not sorted) is the last value written, then the padding.
    const uint8_t* last = table + 8 + 2 * (n - 1);
    // Entry n-1 = 5000 sits at offset (5000 % 1024) * 4 = 0xE20, so with type 3 it reads 0x3E20.
    EXPECT_EQ(last[0] | last[1] << 8, 0x3000 | (((n - 1) % 1024) * 4));
    EXPECT_EQ(last[2] | last[3] << 8, 0);
}

TEST(EncodedProgram, ArmBranchesAreRebuiltAroundTheirTargets)
{
    // Thumb B<cond> back 4 at 0x100 (target 0x100), ARM BL to 0x1108 at 0x1100, Thumb-2 BL to
    // 0x1208 at 0x1104, Thumb-2 B<cond>.W to 0x1208 at 0x1108.
    ProgramTables t;
    // Branch targets by index. rel32Ix lists one index per branch op, in op order, so both Thumb-2
    // branches use target 0x1208.
    t.rel32Rvas = {0x100, 0x1108, 0x1208};
    t.origins = {0x100, 0x1100};
    t.ops = {0, 0x10D0, 0, 0x30EB, 0x44F7, 0x5000};
    t.rel32Ix = {0, 1, 2, 2};
    auto program = loadTables(t);
    ASSERT_TRUE(program);
    // Offsets count from the instruction address plus 4 in Thumb or 8 in ARM. 0x100 to 0x100 is
    // -4, giving halfword count -2 (0xFE). 0x1100 to 0x1108 is 0. 0x1104 to 0x1208 is 0x100
    // (halfwords 0x80). 0x1108 to 0x1208 is 0xFC.
    EXPECT_EQ(assemble(program.get()),
              (Bytes{0xFE, 0xD0,  // D0FE
                     0x00, 0x00, 0x00, 0xEB,  // EB000000
                     0x00, 0xF0, 0x80, 0xF8,  // F000 F880
                     0x00, 0xF0, 0x7E, 0x80}));  // F000 807E (offset 0xFC)
}

// Programs that read fine but must not assemble.
TEST(EncodedProgram, AssemblyFailures)
{
    struct Case
    {
        const char* name;
        ProgramTables t;
    };
    // Builds tables with only the given ops. Every other table is empty, so each op finds nothing
    // to consume unless the case adds it.
    auto make = [](std::vector<uint32_t> ops) {
        ProgramTables t;
        t.ops = std::move(ops);
        return t;
    };
    std::vector<Case> cases;
    cases.push_back({"origin without entry", make({0})});
    cases.push_back({"copy without count", make({1})});
    {
        ProgramTables t = make({1});
        t.copyCounts = {3};
        t.copyBytes = {1, 2};
        cases.push_back({"copy past the bytes", t});
    }
    {
        // The single-byte op takes byte 0, then a copy of 0xFFFFFFFF starting at position 1 would
        // overflow a 32-bit position-plus-count sum. It must be refused, not wrapped.
        ProgramTables t = make({2, 1});
        t.copyCounts = {0xFFFFFFFF};
        t.copyBytes = {1, 2};
        cases.push_back({"copy count that wraps", t});
    }
    cases.push_back({"copy1 without byte", make({2})});
    cases.push_back({"rel32 without index", make({3})});
    {
        ProgramTables t = make({3});
        t.rel32Ix = {1};
        t.rel32Rvas = {0x10};
        cases.push_back({"rel32 index past table", t});
    }
    cases.push_back({"abs32 without index", make({4})});
    {
        ProgramTables t = make({4});
        t.abs32Ix = {0};
        cases.push_back({"abs32 index into empty table", t});
    }
    // A program may hold at most one relocation table op, whether the second repeats the kind,
    // changes the PE or ELF type, or switches format.
    cases.push_back({"two PE tables", make({5, 8})});
    cases.push_back({"same PE table twice", make({5, 5})});
    cases.push_back({"two ELF tables", make({6, 7})});
    cases.push_back({"PE then ELF table", make({5, 6})});
    cases.push_back({"ELF then PE table", make({7, 8})});
    // Op values outside the known ARM classes fail even with an index and a target available.
    for (uint32_t op : {0x9u, 0x6000u, 0xF123u, 0x0FFFu}) {
        ProgramTables t = make({op});
        t.rel32Ix = {0};
        t.rel32Rvas = {0};
        cases.push_back({"unknown ARM class", t});
    }
    cases.push_back({"ARM without index", make({0x1000})});
    {
        // Entries left unconsumed after the last op fail assembly. This applies to copy counts,
        // copy bytes and both index tables.
        ProgramTables t = make({});
        t.copyCounts = {1};
        cases.push_back({"unused copy count", t});
    }
    {
        ProgramTables t = make({2});
        t.copyBytes = {1, 2};
        cases.push_back({"unused copy byte", t});
    }
    {
        ProgramTables t = make({});
        t.abs32Ix = {0};
        t.abs32Rvas = {0};
        cases.push_back({"unused abs32 index", t});
    }
    {
        ProgramTables t = make({});
        t.rel32Ix = {0};
        cases.push_back({"unused rel32 index", t});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto program = loadTables(c.t);
        ASSERT_TRUE(program);
        ByteSink out;
        // Each case has already loaded successfully, so the failure is reported by AssembleProgram
        // as STATUS_ASSEMBLY_FAILED, not by the reader.
        EXPECT_EQ(AssembleProgram(program.get(), &out), STATUS_ASSEMBLY_FAILED);
    }
}

// Origins are the one table whose leftover entries are allowed: a second origin never reached by
// an op still assembles, here to nothing.
TEST(EncodedProgram, UnusedOriginIsAllowed)
{
    ProgramTables t;
    t.origins = {0x1000, 0x2000};
    t.ops = {0};
    auto program = loadTables(t);
    ASSERT_TRUE(program);
    EXPECT_TRUE(assemble(program.get()).empty());
}

// Every way a stream set can fail to load.
TEST(EncodedProgram, LoadFailures)
{
    ProgramTables base;
    base.imageBase = 0x400000;
    base.abs32Rvas = {0x3000};
    base.rel32Rvas = {0x2000};
    base.origins = {0x1000};
    base.ops = {0, 1, 3, 4};
    base.copyCounts = {3};
    base.copyBytes = {0x55, 0x89, 0xE5};
    base.abs32Ix = {0};
    base.rel32Ix = {0};
    // A valid set that loads with STATUS_OK. Each case below changes one stream of it, so any
    // refusal comes from that change.
    const std::vector<Bytes> good = base.streams();
    {
        PatchStatus status = STATUS_GENERAL_ERROR;
        ASSERT_TRUE(load(good, &status));
        ASSERT_EQ(status, STATUS_OK);
    }

    struct Case
    {
        std::string name;
        std::vector<Bytes> streams;
    };
    std::vector<Case> cases;
    // Replaces stream i of the good set, leaving the other streams as they are.
    auto with = [&good](size_t i, Bytes s) {
        std::vector<Bytes> out = good;
        out[i] = std::move(s);
        return out;
    };
    {
        std::vector<Bytes> seven(good.begin(), good.begin() + 7);
        cases.push_back({"seven streams", seven});
    }
    cases.push_back({"no image base", with(0, {})});
    cases.push_back({"image base cut short", with(0, {0x80})});
    cases.push_back({"origins missing", with(0, varints({0x400000}))});
    // After the image base, an origin count of 5 with one byte left cannot be read. Every table
    // count must fit in the bytes that remain.
    cases.push_back({"origins count above the bytes", with(0, concat(varints({0x400000}), {5, 1}))});
    cases.push_back({"origin cut short", with(0, concat(varints({0x400000}), {1, 0x80}))});
    cases.push_back({"abs32 rvas missing", with(5, {})});
    // A count of 0x10000 with one byte after it. Huge counts must be refused before storage is
    // sized, not by running out of bytes mid-read.
    cases.push_back({"abs32 rvas count above the bytes", with(5, {0x80, 0x80, 0x04, 0x00})});
    cases.push_back({"abs32 rvas count huge", with(5, varints({0xFFFFFFFF}))});
    cases.push_back({"abs32 rva cut short", with(5, {0x01, 0x80})});
    cases.push_back({"rel32 rvas missing", with(6, {})});
    cases.push_back({"rel32 rvas count above the bytes", with(6, {0x02, 0x01})});
    cases.push_back({"ops missing", with(1, {})});
    cases.push_back({"ops count above the bytes", with(1, varints({5, 0, 1, 3, 4}))});
    // Four 0xFF bytes and then a fifth byte with its continuation bit set: a varint may not run
    // past its fifth byte.
    cases.push_back({"op with bad fifth byte", with(1, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x80})});
    cases.push_back({"copy counts missing", with(7, {})});
    cases.push_back({"copy counts count above the bytes", with(7, {0x02, 0x03})});
    cases.push_back({"copy bytes count missing", with(2, {})});
    cases.push_back({"copy bytes count above the bytes", with(2, {0x04, 0x55, 0x89, 0xE5})});
    cases.push_back({"copy bytes count huge", with(2, varints({0xFFFFFFFF}))});
    cases.push_back({"abs32 indexes missing", with(3, {})});
    cases.push_back({"abs32 indexes count above the bytes", with(3, {0x03, 0x00})});
    cases.push_back({"rel32 indexes missing", with(4, {})});
    cases.push_back({"rel32 indexes cut short", with(4, {0x01, 0x80})});
    // Streams 0 to 7 must be read exactly to their end. One extra zero byte in any of them is
    // refused.
    for (size_t i = 0; i < 8; ++i) {
        Bytes longer = good[i];
        longer.push_back(0);
        cases.push_back({"leftover in stream " + std::to_string(i), with(i, longer)});
    }
    cases.push_back({"stream 8 not empty", with(8, {0})});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchStatus status = STATUS_OK;
        auto program = load(c.streams, &status);
        EXPECT_EQ(status, STATUS_PROGRAM_UNREADABLE);
        EXPECT_FALSE(program);
    }

    // Stream 9 is not looked at.
    PatchStatus status = STATUS_GENERAL_ERROR;
    // Stream 9 is never read, so even a non-empty stream 9 loads.
    EXPECT_TRUE(load(with(9, {1, 2, 3}), &status));
    EXPECT_EQ(status, STATUS_OK);
}

TEST(EncodedProgram, ReadReplacesEveryTable)
{
    auto program = workedProgram();
    ProgramTables t;
    t.ops = {2};
    t.copyBytes = {0x90};
    const Bytes flat = flattenStreams(t.streams());
    ByteSourceSet sources;
    ASSERT_TRUE(sources.InitFromBuffer(flat.data(), flat.size()));
    // ReadStreams into an already-built program replaces every table rather than appending. The
    // image base drops to 0 and the worked program's rvas, origins and literals disappear.
    ASSERT_TRUE(program->ReadStreams(&sources));
    EXPECT_EQ(program->imageBase(), 0u);
    EXPECT_EQ(program->rel32Rvas().count(), 0u);
    EXPECT_EQ(program->origins().count(), 0u);
    EXPECT_EQ(assemble(program.get()), (Bytes{0x90}));
}

// Loads flat stream-set bytes by copy or in place; null when refused.
std::unique_ptr<EncodedProgram> loadFlat(const Bytes& flat, bool inPlace)
{
    ByteSourceSet sources;
    if (!sources.InitFromBuffer(flat.data(), flat.size()))
        return nullptr;
    EncodedProgram* out = nullptr;
    // Both load paths must agree between status and pointer: a program exactly when the status is
    // STATUS_OK.
    const PatchStatus status = inPlace ? LoadEncodedProgramInPlace(&sources, &out) : LoadEncodedProgram(&sources, &out);
    EXPECT_EQ(status == STATUS_OK, out != nullptr);
    return std::unique_ptr<EncodedProgram>(out);
}

TEST(EncodedProgram, InPlaceLoadReadsLiteralsFromTheSourceAndAssemblesAlike)
{
    struct Case
    {
        std::string name;
        std::vector<Bytes> streams;
        Bytes assembly;
        std::vector<size_t> literalAt;  // where the literal bytes stand in the assembly
    };
    // Ops {1, 2, 1} consume counts 3 and 2 with one single byte between them, six literal bytes in
    // all.
    ProgramTables copies;  // literal runs only: a counted copy, a single byte, another counted copy
    copies.ops = {1, 2, 1};
    copies.copyCounts = {3, 2};
    copies.copyBytes = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    ProgramTables trailing;  // literal bytes after a branch, so they come last in the output
    trailing.rel32Rvas = {0x1010};
    trailing.origins = {0x1000};
    trailing.ops = {0, 3, 1};
    trailing.copyCounts = {2};
    trailing.copyBytes = {0xC3, 0x90};
    trailing.rel32Ix = {0};
    const std::vector<Case> cases = {
        {"worked program", kWorkedStreams, kWorkedAssembly, {0, 1, 2}},
        {"literal runs", copies.streams(), copies.copyBytes, {0, 1, 2, 3, 4, 5}},
        {"literals at the end", trailing.streams(), {0x0C, 0x00, 0x00, 0x00, 0xC3, 0x90}, {4, 5}},
        {"no literals", ProgramTables().streams(), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes flat = flattenStreams(c.streams);
        auto copied = loadFlat(flat, false);
        auto inPlace = loadFlat(flat, true);
        ASSERT_TRUE(copied);
        ASSERT_TRUE(inPlace);
        const size_t literals = c.literalAt.size();
        // Each case keeps its literal count below 128 so stream 2 starts with a one-byte varint
        // count. The offsets computed below rely on that.
        ASSERT_EQ(c.streams[2].size(), 1 + literals);  // a one-byte count, then the bytes
        EXPECT_EQ(copied->literalByteCount(), literals);
        EXPECT_EQ(inPlace->literalByteCount(), literals);
        EXPECT_EQ(copied->copyBytes().length(), literals);
        // The in-place program holds no copied literal bytes of its own, yet literalByteCount
        // still reports them, read from the source buffer.
        EXPECT_EQ(inPlace->copyBytes().length(), 0u);
        EXPECT_EQ(items(inPlace->ops()), items(copied->ops()));
        EXPECT_EQ(inPlace->imageBase(), copied->imageBase());

        // The literal bytes stand at the end of stream 2, which comes right before stream 3's bytes
        // in the flat buffer. Changing them there shows which program reads the buffer.
        size_t literalEnd = flat.size();
        // Streams sit in order at the end of the flat buffer. Subtracting the sizes of streams 3
        // onward finds where stream 2, and so its literal bytes, ends.
        for (size_t i = 3; i < c.streams.size(); ++i)
            literalEnd -= c.streams[i].size();
        const size_t literalStart = literalEnd - literals;
        Bytes changedAssembly = c.assembly;
        if (literals > 0) {
            for (size_t i = literalStart; i < literalEnd; ++i)
                flat[i] ^= 0xFF;
            for (size_t at : c.literalAt)
                changedAssembly[at] ^= 0xFF;
        }
        EXPECT_EQ(assemble(copied.get()), c.assembly);
        EXPECT_EQ(assemble(inPlace.get()), changedAssembly);
    }
}

TEST(EncodedProgram, ReadingAgainSwitchesBetweenInPlaceAndCopiedLiterals)
{
    const Bytes flat = flattenStreams(kWorkedStreams);
    ProgramTables other;
    other.ops = {2};
    other.copyBytes = {0x90};
    const Bytes otherFlat = flattenStreams(other.streams());

    // Copied first, then in place: the copy goes and the program reads the new buffer.
    auto program = loadFlat(flat, false);
    ASSERT_TRUE(program);
    ByteSourceSet sources;
    ASSERT_TRUE(sources.InitFromBuffer(otherFlat.data(), otherFlat.size()));
    // Reading in place over a program that held copied literals drops the copy (length 0) and
    // takes its single literal from otherFlat.
    ASSERT_TRUE(program->ReadStreamsInPlace(&sources));
    EXPECT_EQ(program->copyBytes().length(), 0u);
    EXPECT_EQ(program->literalByteCount(), 1u);
    EXPECT_EQ(assemble(program.get()), (Bytes{0x90}));

    // In place first, then copied: the program no longer refers to the first buffer.
    Bytes first = flattenStreams(kWorkedStreams);
    auto second = loadFlat(first, true);
    ASSERT_TRUE(second);
    ByteSourceSet again;
    ASSERT_TRUE(again.InitFromBuffer(otherFlat.data(), otherFlat.size()));
    ASSERT_TRUE(second->ReadStreams(&again));
    // Overwriting the first buffer after a copied reread does not change the output, so the copied
    // read keeps its own bytes and no longer points at the first buffer.
    std::fill(first.begin(), first.end(), 0xEE);
    EXPECT_EQ(second->copyBytes().length(), 1u);
    EXPECT_EQ(assemble(second.get()), (Bytes{0x90}));
}

TEST(EncodedProgram, InPlaceLoadRefusesWhatACopiedLoadRefuses)
{
    // Each case breaks stream 2 or a stream after it. The in-place path, which skips copying
    // literals, must still check the count, the leftovers and the streams that follow.
    const std::vector<std::pair<std::string, std::vector<Bytes>>> cases = {
        {"copy bytes count above the bytes",
         [] {
             auto s = kWorkedStreams;
             s[2] = {0x04, 0x55, 0x89, 0xE5};
             return s;
         }()},
        {"copy bytes count huge",
         [] {
             auto s = kWorkedStreams;
             s[2] = varints({0xFFFFFFFF});
             return s;
         }()},
        {"leftover after the literal bytes",
         [] {
             auto s = kWorkedStreams;
             s[2].push_back(0);
             return s;
         }()},
        {"rel32 indexes cut short after the literal bytes",
         [] {
             auto s = kWorkedStreams;
             s[4] = {0x01, 0x80};
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const Bytes flat = flattenStreams(c.second);
        EXPECT_FALSE(loadFlat(flat, false));
        EXPECT_FALSE(loadFlat(flat, true));
    }
}

TEST(EncodedProgram, ReserveTablesSizesEachTableOnce)
{
    EncodedProgramSizes sizes;
    sizes.abs32Rvas = 100;
    sizes.rel32Rvas = 200;
    sizes.ops = 301;
    sizes.origins = 70;
    sizes.copyCounts = 80;
    sizes.copyBytes = 1000;
    sizes.rel32Indexes = 150;
    sizes.abs32Indexes = 160;
    EncodedProgram program;
    const uint8_t literal[] = {0xAB};
    // Literal room is added to what is already stored: one byte plus 1000 reserved gives a
    // capacity of 1001. Every other table is reserved to exactly its size.
    ASSERT_TRUE(program.AddCopy(1, literal));  // reserving literal room counts what is there
    ASSERT_TRUE(program.ReserveTables(sizes));
    EXPECT_EQ(program.abs32Rvas().capacity(), 100u);
    EXPECT_EQ(program.rel32Rvas().capacity(), 200u);
    EXPECT_EQ(program.ops().capacity(), 301u);
    EXPECT_EQ(program.origins().capacity(), 70u);
    EXPECT_EQ(program.copyCounts().capacity(), 80u);
    EXPECT_EQ(program.copyBytes().capacity(), 1001u);
    EXPECT_EQ(program.rel32Indexes().capacity(), 150u);
    EXPECT_EQ(program.abs32Indexes().capacity(), 160u);
    EXPECT_EQ(program.copyBytes().length(), 1u);

    // Filling the reserved room moves nothing.
    const uint32_t* ops = program.ops().data();
    const uint32_t* rel32Ix = program.rel32Indexes().data();
    const uint8_t* bytes = program.copyBytes().data();
    const Bytes more(1000, 0x5A);
    // The lone byte and the 1000-byte run merge as in AddCopyMergesLiteralBytes. That op plus 150
    // rel32 and 150 abs32 ops makes 301 ops, exactly the reserved count.
    ASSERT_TRUE(program.AddCopy(1000, more.data()));
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(program.AddRel32(0));
        ASSERT_TRUE(program.AddAbs32(0));
    }
    EXPECT_EQ(program.ops().data(), ops);
    EXPECT_EQ(program.rel32Indexes().data(), rel32Ix);
    EXPECT_EQ(program.copyBytes().data(), bytes);
    EXPECT_EQ(program.copyBytes().length(), 1001u);

    // A size that cannot be had fails that table only; the rest are still reserved.
    EncodedProgram tooBig;
    EncodedProgramSizes huge;
    // One past kMaxElements cannot be reserved. ops is left failed, so later additions that need
    // it fail, while origins still get their 70.
    huge.ops = FallibleArray<uint32_t>::kMaxElements + 1;
    huge.origins = 70;
    EXPECT_FALSE(tooBig.ReserveTables(huge));
    EXPECT_TRUE(tooBig.ops().IsFailed());
    EXPECT_FALSE(tooBig.AddRel32(0));
    EXPECT_EQ(tooBig.origins().capacity(), 70u);
}

TEST(EncodedProgram, SaveFailsOnAStreamSetWithFewerStreams)
{
    auto program = workedProgram();
    ByteSinkSet set;
    // A set holding only five streams cannot take the program's streams, so saving reports
    // STATUS_STREAM_ERROR. A default set succeeds.
    ASSERT_TRUE(set.SetStreamCount(5));
    EXPECT_EQ(SaveEncodedProgram(program.get(), &set), STATUS_STREAM_ERROR);
    ByteSinkSet full;
    EXPECT_EQ(SaveEncodedProgram(program.get(), &full), STATUS_OK);
}

TEST(EncodedProgram, SummaryNamesEveryTable)
{
    LogCapture log;
    auto program = workedProgram();
    PrintSummary(program.get());
    // The summary is one DEBUG entry. Each count is the length of a table, or of copy bytes, and
    // the image base 0x400000 prints in decimal as 4194304.
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].level, fernlog::DEBUG);
    EXPECT_EQ(log.entries[0].message,
              "EncodedProgram Summary\n  image base  4194304\n  abs32 rvas  1\n  rel32 rvas  1"
              "\n  ops         4\n  origins     1\n  copy_counts 1\n  copy_bytes  3"
              "\n  abs32_ix    1\n  rel32_ix    1");
}

TEST(EncodedProgram, FreeOfNoneDoesNothing)
{
    // Freeing a null program must be accepted as a no-op.
    FreeEncodedProgram(nullptr);
}

}  // namespace

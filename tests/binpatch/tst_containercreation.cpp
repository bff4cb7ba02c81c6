// Writing the preprocessed LZMA container: plain containers byte for byte, executables in the
// dis-and-diff form (every clang fixture, universal Mach-O files made here), the fallbacks to
// the plain form, and round trips through the reader.

#include "containertestutil.h"
#include "ensemblefixtures.h"
#include "fixturename.h"

#include "bytesource.h"
#include "bytesourceset.h"
#include "mappedfile.h"
#include "patchcrc.h"
#include "preprocessedlzma.h"

#include "fileutil.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

using namespace binpatch;
using namespace containertest;
using testsupport::TempDir;

namespace {

// Copies the characters of s into a byte vector, with no terminating zero.
Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Outcome of one pack() run; the defaults are what a failed compression reports, since pack()
// returns before filling anything else.
struct Packed
{
    bool ok = false;
    Bytes container;
    // Third varint of the container header; plainContainer() writes 1 here, and the executable
    // tests expect 2 (PREPROCESS_DIS_AND_DIFF).
    uint32_t directive = 0;
    uint32_t streams = 0;  // directive 2: streams in the payload set
    Bytes unpacked;  // what the reader makes of it
};

// Compresses bytes through files, then reads the container back.
Packed pack(const Bytes& input, bool preprocess, LogCapture* log = nullptr)
{
    // The input and output files live only in this temporary directory, so nothing is left behind
    // between runs.
    Packed p;
    TempDir dir;
    testsupport::writeFile(dir.file("in"), input);
    {
        // Entries logged during the compression call are copied into the caller's log when one is
        // given; the round trip below is not captured there.
        LogCapture local;
        p.ok = CompressPreprocessedLzma(dir.file("in").c_str(), dir.file("out").c_str(), preprocess);
        if (log)
            log->entries = local.entries;
    }
    // On failure container, directive, streams and unpacked all stay empty or zero.
    if (!p.ok)
        return p;
    p.container = testsupport::readFile(dir.file("out"));
    ByteSource source(p.container.data(), p.container.size());
    uint32_t magic, crc;
    // The header is three varints in order: magic, the CRC of the original input, and the
    // directive.
    EXPECT_TRUE(source.ReadVarint(&magic) && source.ReadVarint(&crc) && source.ReadVarint(&p.directive));
    EXPECT_EQ(magic, kPreprocessedLzmaMagic);
    EXPECT_EQ(crc, PatchCrc(input.data(), input.size()));
    // Only the dis-and-diff form carries an LZMA2 block holding a set of byte sources; streams
    // counts them, and stays 0 for a plain container.
    if (p.directive == PREPROCESS_DIS_AND_DIFF) {
        ByteSink payload;
        EXPECT_TRUE(source.ReadLzma2Block(&payload));
        ByteSourceSet set;
        EXPECT_TRUE(set.InitFromBuffer(payload.data(), payload.length()));
        p.streams = set.count();
    }
    EXPECT_TRUE(UnpackPreprocessedLzma(dir.file("out").c_str(), dir.file("back").c_str()));
    // unpacked stays empty when unpacking wrote no file, so the equality checks in the tests then
    // fail.
    if (testsupport::fileExists(dir.file("back")))
        p.unpacked = testsupport::readFile(dir.file("back"));
    return p;
}

Bytes plainContainer(const Bytes& input)
{
    // Expected bytes of the plain form: magic, input CRC, directive 1, then one LZMA2 block of the
    // raw input; tests compare containers to this byte for byte.
    return container(kPreprocessedLzmaMagic, PatchCrc(input.data(), input.size()), 1, lzma2Block(input));
}

Bytes sampleText()
{
    // Two hundred numbered lines of prose, which no executable format recognises.
    std::string s;
    for (int i = 0; i < 200; ++i)
        s += "line " + std::to_string(i) + " of a text file that nothing disassembles\n";
    return text(s);
}

const Bytes& fixtureImage(const char* name)
{
    // The fixture pair is shared through a process-wide cache; a build error is recorded but
    // newImage is still returned, so callers that need data check that it is not empty.
    const ensembletest::FixturePair& pair = ensembletest::FixturePairCache::instance().get(name);
    EXPECT_TRUE(pair.error.empty()) << pair.error;
    return pair.newImage;
}

void putBigEndian(Bytes* b, size_t at, uint32_t v)
{
    // Writes v most significant byte first: 0xCAFEBABE at 0 becomes CA FE BA BE. No bounds check,
    // so at + 4 must not exceed the size.
    for (int i = 0; i < 4; ++i)
        (*b)[at + i] = uint8_t(v >> (24 - 8 * i));
}

// A universal file: the table, then each slice at its offset (slices are placed, not packed).
Bytes universal(uint32_t count, const std::vector<std::pair<uint32_t, Bytes>>& slices)
{
    // The first 4096 zero bytes hold the header and table; slices are meant to start at 4096 or
    // later.
    Bytes b(4096, 0);
    putBigEndian(&b, 0, 0xCAFEBABE);
    // count is written as given and not taken from slices.size(), so a row can declare entries
    // that were never filled in.
    putBigEndian(&b, 4, count);
    for (size_t i = 0; i < slices.size(); ++i) {
        // Each table entry is 20 bytes at 8 + 20 * i: CPU type, subtype, offset, size, alignment.
        const size_t entry = 8 + 20 * i;
        putBigEndian(&b, entry, 0x01000007);  // x86-64
        putBigEndian(&b, entry + 4, 3);
        putBigEndian(&b, entry + 8, slices[i].first);
        putBigEndian(&b, entry + 12, uint32_t(slices[i].second.size()));
        // Alignment is stored as a power of two: 2^12 = 4096, matching the page-rounded offsets
        // the rows use.
        putBigEndian(&b, entry + 16, 12);
        // The buffer grows to the furthest slice end; e.g. a 5000-byte slice at 4096 makes it 9096
        // bytes.
        if (b.size() < slices[i].first + slices[i].second.size())
            b.resize(slices[i].first + slices[i].second.size());
        std::copy(slices[i].second.begin(), slices[i].second.end(), b.begin() + slices[i].first);
    }
    return b;
}

uint32_t aligned(size_t n)
{
    // Rounds up to a multiple of 4096: 5000 gives 8192, 4096 stays 4096, 0 stays 0.
    return uint32_t((n + 4095) & ~size_t(4095));
}

// With preprocessing off, text and an ELF executable alike must come out in the plain form.
TEST(ContainerCreation, PlainWhenNotPreprocessing)
{
    const Bytes image = fixtureImage("elf32-x86");
    for (const Bytes& input : {sampleText(), image}) {
        const Packed p = pack(input, false);
        ASSERT_TRUE(p.ok);
        EXPECT_TRUE(p.container == plainContainer(input));
        EXPECT_TRUE(p.unpacked == input);
    }
}

// Input that no format recognises is plain without logging any warning, unlike an executable that
// fails to parse.
TEST(ContainerCreation, TextIsPlainWithoutWarning)
{
    LogCapture log;
    const Packed p = pack(sampleText(), true, &log);
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.container == plainContainer(sampleText()));
    for (const auto& entry : log.entries)
        EXPECT_NE(entry.level, fernlog::WARNING) << entry.message;
}

// Compression must be deterministic: two runs on one executable give identical bytes.
TEST(ContainerCreation, SameInputGivesTheSameContainer)
{
    const Bytes image = fixtureImage("elf64-x64");
    const Packed a = pack(image, true), b = pack(image, true);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.directive, 2u);
    EXPECT_TRUE(a.container == b.container);
}

class ContainerExecutables : public testing::TestWithParam<exefixture::ClangFixture>
{ };

// Each clang fixture must take the dis-and-diff form with two payload streams, round trip exactly,
// and log its detected kind once at debug level.
TEST_P(ContainerExecutables, DisAndDiffRoundTrip)
{
    const Bytes image = fixtureImage(GetParam().name);
    ASSERT_FALSE(image.empty());
    LogCapture log;
    const Packed p = pack(image, true, &log);
    ASSERT_TRUE(p.ok) << log.joined();
    EXPECT_EQ(p.directive, 2u);
    EXPECT_EQ(p.streams, 2u);
    EXPECT_TRUE(p.unpacked == image);
    EXPECT_EQ(log.count(fernlog::DEBUG, "detected " + ExecutableKindName(GetParam().kind)), 1u) << log.joined();
}

// Bytes past the executable's end are carried by the sub-patch.
TEST_P(ContainerExecutables, TrailingBytesSurvive)
{
    Bytes input = fixtureImage(GetParam().name);
    ASSERT_FALSE(input.empty());
    // A random tail appended after the executable; the round trip must restore it as well.
    const Bytes tail = testsupport::randomBytes(777, 3);
    input.insert(input.end(), tail.begin(), tail.end());
    const Packed p = pack(input, true);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.directive, 2u);
    EXPECT_TRUE(p.unpacked == input);
}

INSTANTIATE_TEST_SUITE_P(Clang, ContainerExecutables, testing::ValuesIn(exefixture::clangFixtures()), fixtureName);

// One universal-file case: build receives the old and new macho64 images as slices; directive and
// streams are the expected pack() results.
struct UniversalRow
{
    const char* name;
    std::function<Bytes(const Bytes& a, const Bytes& b)> build;
    uint32_t directive;
    uint32_t streams;
};

std::vector<UniversalRow> universalRows()
{
    return {
        {"two_slices",
         [](const Bytes& a, const Bytes& b) {
             // Back to back: a at 4096, b at the next 4096 boundary after a. Two executable slices
             // give three streams, one more than a single executable.
             return universal(2, {{4096, a}, {4096 + aligned(a.size()), b}});
         },
         2, 3},
        {"slices_in_reverse_order",
         [](const Bytes& a, const Bytes& b) {
             // Table order differs from file order: b sits first in the file, a after it, while
             // the table still lists a first.
             return universal(2, {{4096 + aligned(b.size()), a}, {4096, b}});
         },
         2, 3},
        {"one_slice_not_an_executable",
         [](const Bytes& a, const Bytes&) {
             // Only one slice disassembles, so the container is still dis-and-diff but with two
             // streams.
             return universal(2, {{4096, a}, {4096 + aligned(a.size()), text("just some text in a slice")}});
         },
         2, 2},
        {"count_nine",
         [](const Bytes& a, const Bytes& b) {
             // Nine entries declared with two filled; the zeroed remainder makes the whole file go
             // plain.
             return universal(9, {{4096, a}, {4096 + aligned(a.size()), b}});
         },
         1, 0},
        // Both slices intact, the first declared long enough to cover the second.
        {"overlapping_slices",
         [](const Bytes& a, const Bytes& b) {
             Bytes u = universal(2, {{4096, a}, {4096 + aligned(a.size()), b}});
             // Offset 8 + 12 is the first entry's size field; growing it by 16 past a's
             // page-rounded size runs the first slice 16 bytes into the second.
             putBigEndian(&u, 8 + 12, aligned(a.size()) + 16);
             return u;
         },
         1, 0},
        {"slice_past_the_end",
         [](const Bytes& a, const Bytes&) {
             Bytes u = universal(1, {{4096, a}});
             // universal() ends the file exactly at a's end, so one more byte reaches one past the
             // file end.
             putBigEndian(&u, 8 + 12, uint32_t(a.size() + 1));
             return u;
         },
         1, 0},
        {"slice_end_wraps",
         [](const Bytes& a, const Bytes&) {
             Bytes u = universal(1, {{4096, a}});
             // Offset 4096 plus size 0xFFFFFFFF overflows 32 bits (0x100000FFF); the file must be
             // packed plain instead.
             putBigEndian(&u, 8 + 12, 0xFFFFFFFFu);
             return u;
         },
         1, 0},
    };
}

class ContainerUniversal : public testing::TestWithParam<UniversalRow>
{ };

TEST_P(ContainerUniversal, SlicesOrWholeFile)
{
    const ensembletest::FixturePair& pair = ensembletest::FixturePairCache::instance().get("macho64");
    ASSERT_TRUE(pair.error.empty()) << pair.error;
    // The row builds the file from both images of one fixture pair.
    const Bytes input = GetParam().build(pair.oldImage, pair.newImage);
    LogCapture log;
    const Packed p = pack(input, true, &log);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.directive, GetParam().directive) << log.joined();
    EXPECT_EQ(p.streams, GetParam().streams);
    EXPECT_TRUE(p.unpacked == input);
}

INSTANTIATE_TEST_SUITE_P(Table, ContainerUniversal, testing::ValuesIn(universalRows()),
                         [](const testing::TestParamInfo<UniversalRow>& info) { return info.param.name; });

TEST(ContainerCreation, UndisassemblableExecutableFallsBackToPlain)
{
    exefixture::ElfSpec s;
    // Sixty-four NOPs with the same relocation entry listed twice; ELF disassembly rejects it, so
    // compression must warn, fall back, and still produce the plain form.
    s.code.assign(64, 0x90);
    s.relocs = {{exefixture::kElfCodeOffset + 8, 8}, {exefixture::kElfCodeOffset + 8, 8}};
    const Bytes image = exefixture::buildElf(s);
    LogCapture log;
    const Packed p = pack(image, true, &log);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(log.count(fernlog::WARNING, "could not parse file"), 1u) << log.joined();
    EXPECT_EQ(log.count(fernlog::WARNING, "falling back to default compression"), 1u) << log.joined();
    EXPECT_TRUE(p.container == plainContainer(image));
    EXPECT_TRUE(p.unpacked == image);
}

struct FailureRow
{
    const char* name;
    // output is a path inside the row's temporary directory; a subdirectory that is never created
    // makes writing fail.
    std::function<void(TempDir&)> prepare;  // makes dir/in
    const char* output;
    const char* message;
};

TEST(ContainerCreation, Failures)
{
    const std::vector<FailureRow> rows = {
        {"missing_input", [](TempDir&) {}, "out", "could not open file"},
        {"empty_input", [](TempDir& d) { testsupport::writeFile(d.file("in"), Bytes()); }, "out",
         "could not open file"},
        // A sparse file one byte past 32 bits: no offset in the container could address it.
        {"input_past_32_bits",
         [](TempDir& d) {
             testsupport::writeFile(d.file("in"), text("x"));
             ASSERT_EQ(truncate(d.file("in").c_str(), 0x100000001ll), 0);
         },
         "out", "could not open file"},
        {"output_in_missing_directory", [](TempDir& d) { testsupport::writeFile(d.file("in"), text("abc")); },
         "missing/out", "could not write output file"},
    };
    for (const FailureRow& row : rows) {
        // A new directory per row keeps one row's files from affecting the next.
        TempDir dir;
        row.prepare(dir);
        LogCapture log;
        // Each row must fail, log its error exactly once, and leave no output file behind.
        EXPECT_FALSE(CompressPreprocessedLzma(dir.file("in").c_str(), dir.file(row.output).c_str(), true)) << row.name;
        EXPECT_EQ(log.count(fernlog::ERROR, row.message), 1u) << row.name << ": " << log.joined();
        EXPECT_FALSE(testsupport::fileExists(dir.file(row.output))) << row.name;
    }
}

TEST(ContainerCreation, PlainCompressionIntoAFailedSinkReportsFailure)
{
    TempDir dir;
    testsupport::writeFile(dir.file("in"), sampleText());
    MappedFile input;
    input.OpenAndMap(dir.file("in"));
    ASSERT_TRUE(input.IsMapped());
    ByteSink failed;
    // The reservation is expected to fail, leaving a failed sink; CompressPlainLzma must then
    // report failure on its first write, the magic.
    ASSERT_FALSE(failed.ReserveBytes(0xFFFFFFFFu));
    LogCapture log;
    EXPECT_FALSE(CompressPlainLzma(&failed, &input, 5));
    EXPECT_EQ(log.count(fernlog::ERROR, "could not write magic"), 1u) << log.joined();
}

}  // namespace

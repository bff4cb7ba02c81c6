// Unpacking the preprocessed LZMA container: one table of hand-built containers with the
// result, the message logged and whether an output file appears.

#include "containertestutil.h"
#include "ensemblewriter.h"

#include "bytesource.h"
#include "patchcrc.h"
#include "preprocessedlzma.h"

#include "filesizelimit.h"
#include "fileutil.h"
#include "logcapture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <functional>

using namespace binpatch;
using namespace containertest;
using testsupport::TempDir;

namespace {

// Copies the characters only, with no terminator, so text("abc") is three bytes.
Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}
// Checksum of a whole buffer as PatchCrc computes it; the rows put it in the header as the
// checksum the unpacked output must match.
uint32_t crcOf(const Bytes& b)
{
    return PatchCrc(b.data(), b.size());
}

// Built once, on the first call, and shared by every later caller: 3000 bytes from randomBytes
// followed by the 17 bytes of "the unpacked file", 3017 bytes in all.
const Bytes& fileBytes()
{
    static const Bytes b = [] {
        Bytes r = testsupport::randomBytes(3000, 5);
        const Bytes t = text("the unpacked file");
        r.insert(r.end(), t.begin(), t.end());
        return r;
    }();
    return b;
}

// Directive 2 payload: the program streams and the sub-patch, as one LZMA2 block.
Bytes disAndDiff(const std::vector<Bytes>& streams)
{
    // In the rows, any program sources come first and the bsdiff patch comes last, all flattened
    // into one set and packed as one block.
    return lzma2Block(ensembletest::flatSet(streams));
}

Bytes emptyProgramSource()
{
    // A program with no instructions; rows pair it with a patch made from nothing, so the patch
    // alone rebuilds the output.
    EncodedProgram program;
    return programSource(&program);
}

Bytes unassemblableProgramSource()
{
    // The program_cannot_be_assembled row expects assembly of this program, with two ELF
    // relocation tables, to fail.
    EncodedProgram program;
    program.AddElfRelocs();
    program.AddElfRelocs();
    return programSource(&program);
}

// A program that assembles to the given bytes.
Bytes copyProgramSource(const Bytes& bytes)
{
    EncodedProgram program;
    // One copy instruction that holds the whole buffer, so assembly gives back exactly these
    // bytes.
    program.AddCopy(uint32_t(bytes.size()), bytes.data());
    return programSource(&program);
}

// One test case; the suite takes its name from name, so names use only letters, digits and
// underscores.
struct Row
{
    const char* name;
    std::function<Bytes()> input;  // the container; a row without one has no input file
    bool result;
    const char* message;  // the last message logged, or "" for none
    Bytes expected;  // the output file when result is true
    // Puts the output under a directory that is never created, so only the final write can fail.
    bool outputInMissingDirectory = false;
};

std::vector<Row> rows()
{
    const Bytes abc = text("abc");
    const Bytes file = fileBytes();
    // Each lambda captures abc and file by value, because the containers are built later, when the
    // test runs, after this function has returned.
    return {
        {"plain_abc", [=] { return container(kPreprocessedLzmaMagic, crcOf(abc), 1, lzma2Block(abc)); }, true, "", abc},
        {"plain_bytes_after_the_block",
         [=] {
             Bytes c = container(kPreprocessedLzmaMagic, crcOf(file), 1, lzma2Block(file));
             // Bytes after the LZMA2 block are ignored: the row still expects success and the full
             // file.
             c.insert(c.end(), {1, 2, 3, 4});
             return c;
         },
         true, "", file},
        {"empty_program_and_diff_from_nothing",
         [=] {
             // An empty program plus a patch from nothing shows that directive 2 works with no
             // program bytes at all.
             return container(kPreprocessedLzmaMagic, crcOf(file), 2,
                              disAndDiff({emptyProgramSource(), ensembletest::bsdiffPatch({}, file)}));
         },
         true, "", file},
        {"two_programs_then_diff",
         [=] {
             // a holds bytes 0..999 and b holds bytes 1000..2499; the patch turns their 2500-byte
             // concatenation into the full 3017 bytes, so the unpacker has to assemble both
             // programs in order and join their output before it applies the diff.
             const Bytes a(file.begin(), file.begin() + 1000), b(file.begin() + 1000, file.begin() + 2500);
             Bytes assembled = a;
             assembled.insert(assembled.end(), b.begin(), b.end());
             return container(
                 kPreprocessedLzmaMagic, crcOf(file), 2,
                 disAndDiff({copyProgramSource(a), copyProgramSource(b), ensembletest::bsdiffPatch(assembled, file)}));
         },
         true, "", file},
        {"wrong_checksum",
         [=] { return container(kPreprocessedLzmaMagic, crcOf(abc) ^ 1, 1, lzma2Block(abc)); },
         false,
         "crc mismatch",
         {}},
        {"missing_file", nullptr, false, "could not open lzma file", {}},
        {"empty_file", [] { return Bytes(); }, false, "could not open lzma file", {}},
        {"header_ends_before_directive",
         [=] {
             // Only five bytes, so the header ends before a directive can be read.
             return Bytes{0xE9, 0xAE, 0xA8, 0x3F, 0x01};
         },
         false,
         "could not read lzma header",
         {}},
        {"wrong_magic",
         [=] { return container(kPreprocessedLzmaMagic + 1, crcOf(abc), 1, lzma2Block(abc)); },
         false,
         "not lzma file",
         {}},
        {"directive_3",
         [=] { return container(kPreprocessedLzmaMagic, crcOf(abc), 3, lzma2Block(abc)); },
         false,
         "Unknown preprocessing dirrective",
         {}},
        {"directive_0",
         [=] { return container(kPreprocessedLzmaMagic, crcOf(abc), 0, lzma2Block(abc)); },
         false,
         "Unknown preprocessing dirrective",
         {}},
        {"plain_block_unreadable",
         [=] {
             // A two-byte block that the LZMA2 decoder cannot read; the header before it is valid,
             // so only decompression fails.
             return container(kPreprocessedLzmaMagic, crcOf(abc), 1, {0xFF, 3});
         },
         false,
         "could not decompress file",
         {}},
        {"plain_block_truncated",
         [=] {
             Bytes block = lzma2Block(file);
             // Half of a valid block, so the decoder stops partway through the data.
             block.resize(block.size() / 2);
             return container(kPreprocessedLzmaMagic, crcOf(file), 1, block);
         },
         false,
         "could not decompress file",
         {}},
        {"dis_and_diff_block_unreadable",
         [=] { return container(kPreprocessedLzmaMagic, crcOf(abc), 2, {0xFF}); },
         false,
         "could not decompress file",
         {}},
        {"dis_and_diff_not_a_set",
         [=] { return container(kPreprocessedLzmaMagic, crcOf(abc), 2, lzma2Block(text("not a set"))); },
         false,
         "could not init dif_and_dis set",
         {}},
        {"dis_and_diff_one_stream",
         [=] {
             // The set holds only a patch; with fewer than two streams there is no program source,
             // and the row expects "dis_and_diff too small".
             return container(kPreprocessedLzmaMagic, crcOf(abc), 2, disAndDiff({ensembletest::bsdiffPatch({}, abc)}));
         },
         false,
         "dis_and_diff too small",
         {}},
        {"program_source_not_a_set",
         [=] {
             // "xy" is too short to be a stream set, so the first stream fails as a program
             // source.
             return container(kPreprocessedLzmaMagic, crcOf(abc), 2,
                              disAndDiff({text("xy"), ensembletest::bsdiffPatch({}, abc)}));
         },
         false,
         "could not init program_source set",
         {}},
        {"program_source_without_streams",
         [=] {
             // These bytes parse as a set, but it lacks the streams that an encoded program is
             // read from.
             return container(kPreprocessedLzmaMagic, crcOf(abc), 2,
                              disAndDiff({Bytes{0xEA, 0x9A, 0xCA, 0x09, 0x00}, ensembletest::bsdiffPatch({}, abc)}));
         },
         false,
         "could not read encoded program",
         {}},
        {"program_cannot_be_assembled",
         [=] {
             return container(kPreprocessedLzmaMagic, crcOf(abc), 2,
                              disAndDiff({unassemblableProgramSource(), ensembletest::bsdiffPatch({}, abc)}));
         },
         false,
         "could not assemble program",
         {}},
        {"diff_unreadable",
         [=] {
             // A single byte is not a readable bsdiff patch.
             return container(kPreprocessedLzmaMagic, crcOf(abc), 2, disAndDiff({emptyProgramSource(), {7}}));
         },
         false,
         "could not apply diff",
         {}},
        {"diff_gives_other_bytes",
         [=] {
             // The patch yields "abd" while the header holds the checksum of "abc", so only the
             // final checksum check catches it, and no output file may remain.
             return container(kPreprocessedLzmaMagic, crcOf(abc), 2,
                              disAndDiff({emptyProgramSource(), ensembletest::bsdiffPatch({}, text("abd"))}));
         },
         false,
         "crc mismatch",
         {}},
        {"output_in_missing_directory",
         [=] { return container(kPreprocessedLzmaMagic, crcOf(abc), 1, lzma2Block(abc)); },
         false,
         "could not write output file",
         {},
         true},
    };
}

class ContainerUnpack : public testing::TestWithParam<Row>
{ };

TEST_P(ContainerUnpack, ResultMessageAndOutput)
{
    const Row& row = GetParam();
    // Each row gets a fresh directory, so one row's output cannot satisfy another row's fileExists
    // check.
    TempDir dir;
    const std::string input = dir.file("packed");
    const std::string output = row.outputInMissingDirectory ? dir.file("missing/out") : dir.file("out");
    // A row without input writes no file, which gives the missing-file case.
    if (row.input)
        testsupport::writeFile(input, row.input());
    // The capture starts just before the call, so it records what the unpack logs.
    LogCapture log;
    EXPECT_EQ(UnpackPreprocessedLzma(input.c_str(), output.c_str()), row.result);
    if (row.result) {
        // Success must log nothing at all, not even messages below error level.
        EXPECT_TRUE(log.entries.empty()) << log.joined();
        ASSERT_TRUE(testsupport::fileExists(output));
        EXPECT_TRUE(testsupport::readFile(output) == row.expected);
    } else {
        ASSERT_FALSE(log.entries.empty());
        // On failure the row's message must be the last one logged, at ERROR level, and logged
        // exactly once.
        EXPECT_EQ(log.entries.back().message, row.message) << log.joined();
        EXPECT_EQ(log.entries.back().level, fernlog::ERROR);
        EXPECT_EQ(log.count(fernlog::ERROR, row.message), 1u) << log.joined();
        // No failing path may leave an output file, even one that fails after decompression, such
        // as a checksum mismatch.
        EXPECT_FALSE(testsupport::fileExists(output));
    }
}

// Each instantiated test is named after its row, for example
// Table/ContainerUnpack.ResultMessageAndOutput/wrong_magic.
INSTANTIATE_TEST_SUITE_P(Table, ContainerUnpack, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST(ContainerHeader, AbcContainerBytes)
{
    const Bytes abc = text("abc");
    ByteSink header;
    ASSERT_TRUE(WriteLzmaHeader(&header, crcOf(abc)));
    const Bytes expected = {0xE9, 0xAE, 0xA8, 0x3F, 0xBD, 0xFC, 0xEE, 0xD6, 0x0C};
    EXPECT_EQ(sinkBytes(header), expected);
}

TEST(ContainerHeader, FailedSinkIsReported)
{
    // A reservation this large fails and leaves the sink failed, so every later write to it fails
    // too.
    ByteSink failed;
    ASSERT_FALSE(failed.ReserveBytes(0xFFFFFFFFu));
    LogCapture log;
    EXPECT_FALSE(WriteLzmaHeader(&failed, 1));
    EXPECT_EQ(log.count(fernlog::ERROR, "could not write magic"), 1u) << log.joined();
}

TEST(ContainerHeader, KindNames)
{
    // 0, 8, negative values and the largest int32 all map to "UNKNOWN"; only 1 to 7 have names.
    const std::vector<std::pair<int32_t, const char*>> names = {
        {0, "UNKNOWN"},    {1, "WIN_32_X86"}, {2, "EXE_ELF_32_X86"},  {3, "ELF_32_ARM"},
        {4, "WIN_32_X64"}, {5, "ELF_64_X64"}, {6, "MACHO_X86"},       {7, "MACHO_X64"},
        {8, "UNKNOWN"},    {-1, "UNKNOWN"},   {0x7FFFFFFF, "UNKNOWN"}};
    for (const auto& n : names)
        EXPECT_EQ(ExecutableKindName(static_cast<ExecutableKind>(n.first)), n.second) << n.first;
}

TEST(ContainerUnpackInMemory, MatchesTheFileEntryPoint)
{
    const Bytes file = fileBytes();
    const Bytes packed = container(kPreprocessedLzmaMagic, crcOf(file), 1, lzma2Block(file));
    ByteSink out;
    ASSERT_TRUE(UnpackPreprocessedLzmaBytes(packed.data(), packed.size(), &out));
    EXPECT_TRUE(sinkBytes(out) == file);
}

// Agrees with the reference tool: a file that `xz` packs in raw LZMA2 form unpacks the same.
TEST(ContainerUnpackInMemory, PlainPayloadAgreesWithXz)
{
    // The test depends on the external tool and is skipped instead of failing when xz is absent.
    if (!testsupport::haveTool("xz"))
        GTEST_SKIP() << "xz missing";
    TempDir dir;
    const Bytes file = fileBytes();
    testsupport::writeFile(dir.file("f"), file);
    const Bytes packed = container(kPreprocessedLzmaMagic, crcOf(file), 1, lzma2Block(file));
    // The block after its property byte and size varint is a raw LZMA2 stream.
    ByteSource source(packed.data(), packed.size());
    uint32_t v;
    // Reads past the three header varints, in the order container() takes them, before the block
    // starts.
    ASSERT_TRUE(source.ReadVarint(&v) && source.ReadVarint(&v) && source.ReadVarint(&v));
    uint8_t property;
    ASSERT_TRUE(source.ReadBytes(&property, 1) && source.ReadVarint(&v));
    testsupport::writeFile(dir.file("raw"), Bytes(source.cursor(), source.end()));
    // The shell command must exit with status 0; the bytes it decoded are compared with the
    // original next.
    ASSERT_EQ(testsupport::runCommand("xz -d --format=raw --lzma2=dict=64MiB < '" + dir.file("raw") + "' > '" +
                                      dir.file("xz-out") + "'"),
              0);
    EXPECT_TRUE(testsupport::readFile(dir.file("xz-out")) == file);
}

TEST(ContainerWrite, ShortWriteLeavesNoPartialFile)
{
    const Bytes file = fileBytes();
    TempDir dir;
    testsupport::writeFile(dir.file("packed"), container(kPreprocessedLzmaMagic, crcOf(file), 1, lzma2Block(file)));
    const std::string output = dir.file("out");
    const int status = testsupport::runWithFileSizeLimit(
        1000, [&] { return UnpackPreprocessedLzma(dir.file("packed").c_str(), output.c_str()) ? 0 : 1; });
    ASSERT_GE(status, 0);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(testsupport::fileExists(output));
}

}  // namespace

// Unpacking a container whose origin is not proven yet: only plainly stored files, only up to
// a ceiling. One table of containers with the ceiling, the result and the message logged.

#include "containertestutil.h"
#include "ensemblewriter.h"

#include "patchcrc.h"
#include "preprocessedlzma.h"
#include "preprocessedlzma_plain.h"

#include "fileutil.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <functional>

using namespace binpatch;
using namespace containertest;
using testsupport::TempDir;

namespace {

uint32_t crcOf(const Bytes& b)
{
    return PatchCrc(b.data(), b.size());
}

const Bytes& fileBytes()
{
    static const Bytes b = testsupport::randomBytes(5000, 9);
    return b;
}

Bytes plainContainer(const Bytes& file)
{
    return container(kPreprocessedLzmaMagic, crcOf(file), PREPROCESS_PLAIN, lzma2Block(file));
}

// A directive-2 container that the unrestricted unpacker accepts: one program that assembles
// to the file's first half, then a sub-patch to the whole file.
Bytes disAndDiffContainer(const Bytes& file)
{
    const Bytes half(file.begin(), file.begin() + file.size() / 2);
    EncodedProgram program;
    program.AddCopy(uint32_t(half.size()), half.data());
    return container(
        kPreprocessedLzmaMagic, crcOf(file), PREPROCESS_DIS_AND_DIFF,
        lzma2Block(ensembletest::flatSet({programSource(&program), ensembletest::bsdiffPatch(half, file)})));
}

// A plain container whose block claims size bytes but holds no stream at all.
Bytes claimingContainer(uint32_t size)
{
    ByteSink payload;
    payload.WriteBytes("\x10", 1);  // dictionary property
    payload.WriteVarint(size);
    return container(kPreprocessedLzmaMagic, 0, PREPROCESS_PLAIN, sinkBytes(payload));
}

struct Row
{
    const char* name;
    std::function<Bytes()> input;
    uint64_t ceiling;
    bool result;
    const char* message;  // the last error logged, "" for none
};

std::vector<Row> rows()
{
    const Bytes file = fileBytes();
    return {
        {"plain_below_ceiling", [=] { return plainContainer(file); }, 100000, true, ""},
        {"plain_exactly_at_ceiling", [=] { return plainContainer(file); }, file.size(), true, ""},
        {"plain_one_byte_above_ceiling", [=] { return plainContainer(file); }, file.size() - 1, false,
         "unpacked file too large"},
        {"empty_file_with_zero_ceiling", [] { return plainContainer({}); }, 0, true, ""},
        {"dis_and_diff_refused", [=] { return disAndDiffContainer(file); }, 100000, false, "lzma file is not plain"},
        {"unknown_directive_refused",
         [=] { return container(kPreprocessedLzmaMagic, crcOf(file), 3, lzma2Block(file)); }, 100000, false,
         "lzma file is not plain"},
        // Refused on the claim alone: the reader never reserves the 2 GiB.
        {"huge_claim_refused_before_reading", [] { return claimingContainer(0x7FFFFFFF); }, 32 << 20, false,
         "unpacked file too large"},
        {"claim_within_ceiling_but_no_stream", [] { return claimingContainer(100); }, 1000, false,
         "could not decompress file"},
        {"wrong_magic", [=] { return container(kPreprocessedLzmaMagic + 1, crcOf(file), 1, lzma2Block(file)); }, 100000,
         false, "not lzma file"},
        {"header_cut",
         [] {
             return Bytes{0xE9, 0xAE};
         },
         100000, false, "could not read lzma header"},
        {"wrong_checksum", [=] { return container(kPreprocessedLzmaMagic, crcOf(file) ^ 1, 1, lzma2Block(file)); },
         100000, false, "crc mismatch"},
    };
}

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class PlainUnpack : public testing::TestWithParam<Row>
{ };

TEST_P(PlainUnpack, ResultMessageAndOutput)
{
    const Row& row = GetParam();
    TempDir dir;
    const std::string input = dir.file("packed"), output = dir.file("out");
    const Bytes packed = row.input();
    testsupport::writeFile(input, packed);
    LogCapture log;
    EXPECT_EQ(UnpackPlainLzma(input.c_str(), output.c_str(), row.ceiling), row.result);
    if (row.result) {
        EXPECT_TRUE(log.entries.empty()) << log.joined();
        ASSERT_TRUE(testsupport::fileExists(output));
        // Whatever the plain unpacker accepts, the unrestricted one gives the same bytes.
        const std::string reference = dir.file("reference");
        ASSERT_TRUE(UnpackPreprocessedLzma(input.c_str(), reference.c_str()));
        EXPECT_TRUE(testsupport::readFile(output) == testsupport::readFile(reference));
    } else {
        ASSERT_FALSE(log.entries.empty());
        EXPECT_EQ(log.entries.back().message, row.message) << log.joined();
        EXPECT_EQ(log.entries.back().level, fernlog::ERROR);
        EXPECT_EQ(log.count(fernlog::ERROR, row.message), 1u) << log.joined();
        EXPECT_FALSE(testsupport::fileExists(output));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PlainUnpack, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST(PlainUnpack, DisAndDiffFixtureIsAcceptedByTheUnrestrictedUnpacker)
{
    // The refusal above is the restriction's doing, not a broken fixture.
    TempDir dir;
    testsupport::writeFile(dir.file("packed"), disAndDiffContainer(fileBytes()));
    ASSERT_TRUE(UnpackPreprocessedLzma(dir.file("packed").c_str(), dir.file("out").c_str()));
    EXPECT_TRUE(testsupport::readFile(dir.file("out")) == fileBytes());
}

TEST(PlainUnpack, MissingInput)
{
    TempDir dir;
    LogCapture log;
    EXPECT_FALSE(UnpackPlainLzma(dir.file("absent").c_str(), dir.file("out").c_str(), 1000));
    ASSERT_FALSE(log.entries.empty());
    EXPECT_EQ(log.entries.back().message, "could not open lzma file");
    EXPECT_FALSE(testsupport::fileExists(dir.file("out")));
}

}  // namespace

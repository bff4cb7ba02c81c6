/*
 * Tests the LZMA2 block format: a dictionary property byte, a varint unpacked size, then a raw
 * LZMA2 stream. ByteSource::ReadLzma2Block decodes one block into a ByteSink. It appends after any
 * bytes already in the sink and leaves the cursor just past the block. CompressLzma2 writes blocks
 * from a buffer or from a source. Hand-built stored chunks pin the reader's result, cursor and log
 * message for each malformed input, and streams from xz, when the tool is installed, check both
 * directions against a standard implementation.
 */
#include "bytesink.h"
#include "bytesource.h"
#include "lzma2block.h"
#include "lzmaioout.h"
#include "sinkbytes.h"

#include "fileutil.h"
#include "logcapture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <string>

using namespace binpatch;
using testsupport::Bytes;

using binpatchtest::concat;
using binpatchtest::sinkBytes;

namespace {

// An LZMA2 stream of one stored chunk (control 01 = uncompressed with dictionary reset, then
// the size minus one, big-endian) holding "abc".
const Bytes kStoredAbc = {0x01, 0x00, 0x02, 'a', 'b', 'c'};
// A lone zero control byte ends an LZMA2 stream; each well-formed block here finishes with it.
const Bytes kEnd = {0x00};

// Text that compresses, so xz's streams hold real LZMA chunks.
Bytes sampleText(size_t size)
{
    std::string text;
    unsigned n = 0;
    // Appends whole lines until size is reached, cycling the number through 977 values so long
    // inputs repeat and compress; resize then trims the last line, giving exactly size bytes (0
    // gives none).
    while (text.size() < size)
        text += "line " + std::to_string(n++ % 977) + " of the sample, with some words repeated\n";
    text.resize(size);
    return Bytes(text.begin(), text.end());
}

}  // namespace

// One row of the reader table: the block bytes, whether ReadLzma2Block succeeds, what it leaves in
// the sink, how far the source cursor moved, and the joined log, empty when nothing is logged.
struct BlockCase
{
    const char* name;
    Bytes block;
    bool ok;
    Bytes output;
    size_t consumed;
    std::string log;
};

TEST(Lzma2Block, readTable)
{
    // Consumed counts follow the header {property, size}: a good block is 2 header bytes + 6 chunk
    // bytes + 1 end byte = 9. A decode failure leaves the cursor at 2, just after the header, with
    // the sink empty. A failed header read leaves the cursor after the last field that was read,
    // so a cut size leaves it at 1.
    const BlockCase cases[] = {
        {"stored chunk", concat({{0x00, 0x03}, kStoredAbc, kEnd}), true, {'a', 'b', 'c'}, 9, ""},
        {"trailing bytes stay", concat({{0x00, 0x03}, kStoredAbc, kEnd, {0x77, 0x78}}), true, {'a', 'b', 'c'}, 9, ""},
        {"empty stream", {0x10, 0x00, 0x00}, true, {}, 3, ""},
        {"largest property, clamped", concat({{40, 0x03}, kStoredAbc, kEnd}), true, {'a', 'b', 'c'}, 9, ""},
        {"no bytes", {}, false, {}, 0, "Error read LZMA2 properties"},
        {"property only", {0x00}, false, {}, 1, "Error read LZMA2 unpack size"},
        {"truncated size", {0x00, 0x80}, false, {}, 1, "Error read LZMA2 unpack size"},
        {"property 41", concat({{41, 0x03}, kStoredAbc, kEnd}), false, {}, 2, "Error uncompressing data 4"},
        {"size past 2 GiB", {0x00, 0x80, 0x80, 0x80, 0x80, 0x08, 0x00}, false, {}, 6, "unable to allocate sink space"},
        {"end marker early", concat({{0x00, 0x04}, kStoredAbc, kEnd}), false, {}, 2, "Error uncompressing data 0"},
        {"stream longer than size",
         concat({{0x00, 0x02}, kStoredAbc, kEnd}),
         false,
         {},
         2,
         "Error uncompressing data 1"},
        {"missing end marker", concat({{0x00, 0x03}, kStoredAbc}), false, {}, 2, "Error uncompressing data 6"},
        {"chunk cut short", {0x00, 0x03, 0x01, 0x00, 0x02, 'a'}, false, {}, 2, "Error uncompressing data 6"},
        {"no stream at all", {0x00, 0x03}, false, {}, 2, "Error uncompressing data 6"},
        {"first chunk without reset",
         {0x00, 0x03, 0x02, 0x00, 0x02, 'a', 'b', 'c', 0x00},
         false,
         {},
         2,
         "Error uncompressing data 1"},
        {"invalid control byte", {0x00, 0x03, 0x03, 0x00}, false, {}, 2, "Error uncompressing data 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ByteSource source(c.block.data(), c.block.size());
        ByteSink sink;
        EXPECT_EQ(source.ReadLzma2Block(&sink), c.ok);
        EXPECT_EQ(sinkBytes(sink), c.output);
        // The cursor's offset from the buffer start is the consumed count; the trailing-bytes row
        // shows the reader stops at the end marker and leaves what follows.
        EXPECT_EQ(static_cast<size_t>(source.cursor() - c.block.data()), c.consumed);
        EXPECT_EQ(log.joined(), c.log);
    }
}

TEST(Lzma2Block, appendsAfterExistingBytesAndReadsConsecutiveBlocks)
{
    // Two identical blocks back to back: the second read must start exactly where the first
    // stopped.
    const Bytes twoBlocks = concat({{0x00, 0x03}, kStoredAbc, kEnd, {0x00, 0x03}, kStoredAbc, kEnd});
    ByteSource source(twoBlocks.data(), twoBlocks.size());
    ByteSink sink;
    // Ten marker bytes already in the sink must survive; decoded output goes after them, not over
    // them.
    const Bytes front(10, 0xEE);
    ASSERT_TRUE(sink.WriteBytes(front.data(), front.size()));
    ASSERT_TRUE(source.ReadLzma2Block(&sink));
    ASSERT_TRUE(source.ReadLzma2Block(&sink));
    EXPECT_EQ(source.RemainingBytes(), 0u);
    EXPECT_EQ(sinkBytes(sink), concat({front, {'a', 'b', 'c', 'a', 'b', 'c'}}));
}

TEST(Lzma2Block, failedSinkCannotReceive)
{
    LogCapture log;
    const Bytes block = concat({{0x00, 0x03}, kStoredAbc, kEnd});
    ByteSource source(block.data(), block.size());
    ByteSink sink;
    // Asks for a reservation the sink cannot meet, putting it in its failed state before the
    // reader runs.
    sink.ReserveBytes(0xFFFFFFFFu);
    ASSERT_TRUE(sink.IsFailed());
    // The reader refuses a failed sink and logs the allocation message rather than decoding.
    EXPECT_FALSE(source.ReadLzma2Block(&sink));
    EXPECT_EQ(log.joined(), "unable to allocate sink space");
}

// One xz round trip: input length, xz dictionary option, the property byte that must name the same
// dictionary size, and whether the input is random bytes rather than sample text.
struct XzCase
{
    size_t size;
    const char* dict;
    uint8_t property;
    bool random;
};

// Streams made by xz itself, wrapped in a block by hand, decode to the original bytes.
TEST(Lzma2Block, readsRawStreamsMadeByXz)
{
    if (!testsupport::haveTool("xz"))
        GTEST_SKIP() << "xz not installed";
    const XzCase cases[] = {
        {0, "4KiB", 0, false},        {1, "4KiB", 0, false},      {100000, "64KiB", 8, false},
        {3000000, "1MiB", 16, false}, {300000, "8MiB", 22, true}, {5000000, "6KiB", 1, false},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Pins the property-to-dictionary mapping against xz's sizes; by this table property 0 is
        // 4 KiB, 1 is 6 KiB, 8 is 64 KiB, 16 is 1 MiB and 22 is 8 MiB.
        ASSERT_EQ(lzma2DictionarySize(c.property),
                  0u +
                      (std::string(c.dict) == "4KiB"        ? 4096u
                           : std::string(c.dict) == "6KiB"  ? 6144u
                           : std::string(c.dict) == "64KiB" ? 65536u
                           : std::string(c.dict) == "1MiB"  ? 1u << 20
                                                            : 8u << 20));
        const Bytes data = c.random ? testsupport::randomBytes(c.size, 5) : sampleText(c.size);
        testsupport::writeFile(dir.file("in"), data);
        // xz's raw format writes a bare LZMA2 stream with no container, so the block header is
        // built by hand around it.
        ASSERT_EQ(testsupport::runCommand("xz --format=raw --lzma2=preset=6,dict=" + std::string(c.dict) + " -c " +
                                          dir.file("in") + " > " + dir.file("raw")),
                  0);
        const Bytes raw = testsupport::readFile(dir.file("raw"));
        ByteSink block;
        ASSERT_TRUE(block.WriteBytes(&c.property, 1));
        ASSERT_TRUE(block.WriteVarint(static_cast<uint32_t>(c.size)));
        ASSERT_TRUE(block.WriteBytes(raw.data(), raw.size()));
        // Four trailing bytes after the stream; the reader must stop at the end marker and leave
        // exactly these.
        ASSERT_TRUE(block.WriteBytes("tail", 4));

        ByteSource source(block.data(), block.length());
        ByteSink out;
        LogCapture log;
        ASSERT_TRUE(source.ReadLzma2Block(&out)) << log.joined();
        EXPECT_EQ(source.RemainingBytes(), 4u);
        EXPECT_TRUE(sinkBytes(out) == data);
    }
}

// The writer's streams are standard raw LZMA2: xz decodes them.
TEST(Lzma2Block, writerOutputDecodesWithXzAndWithReader)
{
    // Without xz, only the reader checks the writer's output.
    const bool haveXz = testsupport::haveTool("xz");
    testsupport::TempDir dir;
    // Inputs cover empty, one byte, compressible text, random bytes and a 2 MiB mix of text and
    // random data.
    const Bytes inputs[] = {Bytes{}, Bytes{'x'}, sampleText(200000), testsupport::randomBytes(70000, 8),
                            concat({sampleText(1 << 20), testsupport::randomBytes(1 << 20, 9)})};
    for (const auto& data : inputs) {
        SCOPED_TRACE(data.size());
        ByteSink block;
        // A leading byte checks that the writer appends rather than overwrites; every read below
        // starts one past it.
        ASSERT_TRUE(block.WriteBytes("H", 1));
        LogCapture log;
        ASSERT_TRUE(CompressLzma2(data.data(), data.size(), &block)) << log.joined();

        ByteSource header(block.data() + 1, block.length() - 1);
        uint8_t property;
        uint32_t size;
        ASSERT_TRUE(header.ReadBytes(&property, 1));
        ASSERT_TRUE(header.ReadVarint(&size));
        EXPECT_EQ(size, data.size());
        EXPECT_LE(property, kMaxLzma2Property);
        // The dictionary is sized to the input, not level 9's 64 MiB.
        EXPECT_LE(lzma2DictionarySize(property), std::max<size_t>(2 * data.size(), 8192));

        if (haveXz) {
            testsupport::writeFile(dir.file("raw"), Bytes(header.cursor(), header.end()));
            // Raw input needs the dictionary size given; 64 MiB is above the bound checked just
            // before, which is at most 4 MiB for the largest input.
            ASSERT_EQ(testsupport::runCommand("xz -d --format=raw --lzma2=dict=64MiB -c " + dir.file("raw") + " > " +
                                              dir.file("out")),
                      0);
            EXPECT_TRUE(testsupport::readFile(dir.file("out")) == data);
        }

        // The reader must accept the same block and consume all of it, since nothing follows.
        ByteSource source(block.data() + 1, block.length() - 1);
        ByteSink out;
        ASSERT_TRUE(source.ReadLzma2Block(&out));
        EXPECT_EQ(source.RemainingBytes(), 0u);
        EXPECT_TRUE(sinkBytes(out) == data);
    }
}

TEST(Lzma2Block, sourceFormCompressesRemainingBytesAndAdvances)
{
    const Bytes data = sampleText(5000);
    ByteSource in(data.data(), data.size());
    // Skipping 1000 of 5000 bytes leaves 4000; the source form compresses from the cursor to the
    // end and leaves the source empty.
    ASSERT_TRUE(in.SkipBytes(1000));
    ByteSink block;
    ASSERT_TRUE(CompressLzma2(&in, &block));
    EXPECT_EQ(in.RemainingBytes(), 0u);
    ByteSource source(block.data(), block.length());
    ByteSink out;
    ASSERT_TRUE(source.ReadLzma2Block(&out));
    EXPECT_TRUE(sinkBytes(out) == Bytes(data.begin() + 1000, data.end()));
}

TEST(Lzma2Block, writerIntoFailedSinkFails)
{
    LogCapture log;
    ByteSink sink;
    // The sink failed before the write, so the writer must report failure rather than append.
    sink.ReserveBytes(0xFFFFFFFFu);
    const Bytes data = sampleText(1000);
    EXPECT_FALSE(CompressLzma2(data.data(), data.size(), &sink));
}

TEST(Lzma2Block, writerRefusesInputBeyondTheSizeField)
{
    // The size varint holds 32 bits; the length is checked before a byte of the data is read.
    const std::vector<uint8_t> one(1);
    LogCapture log;
    ByteSink sink;
    // Claims 2^32 bytes over a one-byte buffer; the refusal logs the encoder setup message and
    // leaves the sink empty.
    EXPECT_FALSE(CompressLzma2(one.data(), size_t(1) << 32, &sink));
    EXPECT_EQ(log.joined(), "Error Lzma2Enc_SetProps");
    EXPECT_EQ(sink.length(), 0u);
}

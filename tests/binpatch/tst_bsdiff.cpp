/*
 * Tests for applying and creating bsdiff patches. makePatch hand-builds a sub-patch body in one of
 * three layouts, and apply runs it through ApplyBsdiffPatch into a fresh ByteSink, returning the
 * output, the unread patch bytes and the sink's capacity. Table cases compare the output and the
 * exact captured log text for good and malformed patches. Header cases cover the magic and CRC
 * prefix. Round trips run CreateBsdiffPatch and then apply for every compression method, with and
 * without the header. The suffix array is checked against a naive sort, and the split-old-buffer
 * variant is checked against the one-buffer result.
 */
#include "bsdiff.h"
#include "bytesink.h"
#include "bytesource.h"
#include "lzmaioout.h"
#include "patchcrc.h"
#include "sinkbytes.h"
#include "suffixarray.h"

#include "fileutil.h"
#include "logcapture.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <tuple>

using namespace binpatch;
using testsupport::Bytes;

using binpatchtest::sinkBytes;

namespace {

// One control entry: add copy diff bytes to the same number of old bytes, then take extra bytes
// from the extra area unchanged, then move the old position by adjust. For example, {3, 0, -3} on
// old "abc" copies three bytes and then moves from position 3 back to 0.
struct Triple
{
    // Signed, so that negative copy, extra and adjust values can be written to reach the
    // corrupt-patch checks.
    int32_t copy, extra, adjust;
};

// Builds a sub-patch body by hand with the project's writers.
Bytes makePatch(uint8_t method, uint32_t newSize, const std::vector<Triple>& triples, const Bytes& diff,
                const Bytes& extra, bool header = false, uint32_t crc = 0)
{
    // Control area: each triple becomes three signed varints, in the order copy, extra, adjust.
    ByteSink control;
    for (const auto& t : triples) {
        control.WriteSignedVarint(t.copy);
        control.WriteSignedVarint(t.extra);
        control.WriteSignedVarint(t.adjust);
    }
    ByteSink out;
    // The optional prefix is the 8-byte magic followed by a CRC varint, placed ahead of the method
    // byte. It is read only when apply is called with header set.
    if (header) {
        out.WriteBytes("QFDIFF10", 8);
        out.WriteVarint(crc);
    }
    out.WriteBytes(&method, 1);
    out.WriteVarint(newSize);
    // Method 1 writes three separately compressed blocks (control, diff, extra) and no length
    // fields.
    if (method == 1) {
        CompressLzma2(control.data(), control.length(), &out);
        CompressLzma2(diff.data(), diff.size(), &out);
        CompressLzma2(extra.data(), extra.size(), &out);
    } else {
        // Any method other than 1 writes three varint lengths followed by the three areas. Method
        // 2 compresses that whole body as one block; every other value appends it raw.
        ByteSink body;
        body.WriteVarint(uint32_t(control.length()));
        body.WriteVarint(uint32_t(diff.size()));
        body.WriteVarint(uint32_t(extra.size()));
        body.WriteBytes(control.data(), control.length());
        body.WriteBytes(diff.data(), diff.size());
        body.WriteBytes(extra.data(), extra.size());
        if (method == 2)
            CompressLzma2(body.data(), body.length(), &out);
        else
            out.AppendSink(&body);
    }
    return sinkBytes(out);
}

// The result is filled even when applying fails. patchLeft shows whether the decoder stopped
// exactly at the end of the sub-patch. capacity shows whether the output sink ever allocated.
bool apply(const Bytes& old, const Bytes& patch, Bytes* result, bool header = false, size_t* patchLeft = nullptr,
           size_t* capacity = nullptr)
{
    ByteSource oldSource(old.data(), old.size());
    ByteSource patchSource(patch.data(), patch.size());
    ByteSink out;
    const bool ok = ApplyBsdiffPatch(&oldSource, &patchSource, &out, header);
    *result = sinkBytes(out);
    if (patchLeft)
        *patchLeft = patchSource.RemainingBytes();
    if (capacity)
        *capacity = out.capacity();
    return ok;
}

// Three-byte old input shared by most cases.
const Bytes kAbc = {0x61, 0x62, 0x63};

}  // namespace

// log is the exact joined text of everything logged during the call; an empty string means nothing
// was logged.
struct ApplyCase
{
    const char* name;
    Bytes old;
    Bytes patch;
    bool ok;
    Bytes output;
    std::string log;
};

TEST(ApplyBsdiffPatch, fixtureTable)
{
    // Traced cases: "empty output" is method 0, new size 0 and three zero lengths. "diff wraps
    // modulo 256" gives 0xFF + 0x02 = 0x101, which is kept as 0x01. In "control cut in a triple"
    // the lengths are 2, 3 and 0, and the two control bytes give copy 0 and extra 3 (zigzag 6),
    // with no adjust left to read. In "areas past the patch" the lengths declare six bytes but
    // only one byte remains. "leftover areas ignored" stops once the new size of 1 is reached.
    const ApplyCase cases[] = {
        {"empty output", {}, {0x00, 0x00, 0x00, 0x00, 0x00}, true, {}, ""},
        {"identity", kAbc, makePatch(0, 3, {{3, 0, 0}}, {0, 0, 0}, {}), true, kAbc, ""},
        {"diff adds", kAbc, makePatch(0, 3, {{3, 0, 0}}, {1, 1, 1}, {}), true, {0x62, 0x63, 0x64}, ""},
        {"diff wraps modulo 256", {0xFF}, makePatch(0, 1, {{1, 0, 0}}, {0x02}, {}), true, {0x01}, ""},
        {"copy then extra", kAbc, makePatch(0, 3, {{2, 1, 0}}, {0, 0}, {0x7A}), true, {0x61, 0x62, 0x7A}, ""},
        {"backward adjustment",
         kAbc,
         makePatch(0, 6, {{3, 0, -3}, {3, 0, 0}}, Bytes(6, 0), {}),
         true,
         {0x61, 0x62, 0x63, 0x61, 0x62, 0x63},
         ""},
        {"leftover areas ignored", kAbc, makePatch(0, 1, {{1, 0, 0}, {9, 9, 9}}, {0, 5, 5}, {1, 2}), true, {0x61}, ""},
        {"three blocks", kAbc, makePatch(1, 3, {{2, 1, 0}}, {0, 0}, {0x7A}), true, {0x61, 0x62, 0x7A}, ""},
        {"one block", kAbc, makePatch(2, 3, {{2, 1, 0}}, {0, 0}, {0x7A}), true, {0x61, 0x62, 0x7A}, ""},
        {"copy past old end", kAbc, makePatch(0, 4, {{4, 0, 0}}, {0, 0, 0, 0}, {}), false, {}, "Corrupt patch"},
        {"copy past old end after move",
         kAbc,
         makePatch(0, 4, {{1, 0, 2}, {2, 0, 0}}, {0, 0, 0}, {1}),
         false,
         {},
         "Corrupt patch"},
        {"negative old position",
         kAbc,
         makePatch(0, 2, {{1, 0, -2}, {1, 0, 0}}, {0, 0}, {}),
         false,
         {},
         "Corrupt patch"},
        {"copy past diff area", kAbc, makePatch(0, 3, {{3, 0, 0}}, {0, 0}, {9}), false, {}, "Corrupt patch"},
        {"negative copy", kAbc, makePatch(0, 1, {{-1, 1, 0}}, {}, {0x41, 0x42}), false, {}, "Corrupt patch"},
        {"negative extra", kAbc, makePatch(0, 1, {{0, -1, 0}}, {}, {0x41}), false, {}, "Corrupt patch"},
        {"copy past new size", kAbc, makePatch(0, 2, {{3, 0, 0}}, {0, 0, 0}, {}), false, {}, "Corrupt patch"},
        {"extra past new size", kAbc, makePatch(0, 3, {{2, 2, 0}}, {0, 0}, {1, 2}), false, {}, "Corrupt patch"},
        {"extra past extra area", kAbc, makePatch(0, 3, {{1, 2, 0}}, {0, 0, 0}, {1}), false, {}, "Corrupt patch"},
        {"control ends early",
         kAbc,
         makePatch(0, 3, {{2, 0, 0}}, {0, 0, 0}, {}),
         false,
         {},
         "Corrupt patch reading control"},
        {"control cut in a triple",
         kAbc,
         {0x00, 0x03, 0x02, 0x03, 0x00, 0x06, 0x00, 0, 0, 0},
         false,
         {},
         "Corrupt patch reading control"},
        {"method 3", kAbc, {0x03, 0x00, 0x00, 0x00, 0x00}, false, {}, "Invalid compression method"},
        {"method 255", kAbc, {0xFF, 0x00}, false, {}, "Invalid compression method"},
        {"no method", kAbc, {}, false, {}, ""},
        {"no new size", kAbc, {0x00}, false, {}, ""},
        {"missing length", kAbc, {0x00, 0x00, 0x00, 0x00}, false, {}, ""},
        {"areas past the patch", kAbc, {0x00, 0x03, 0x03, 0x03, 0x00, 0x03, 0x00}, false, {}, "Corrupt patch"},
        {"size beyond diff and extra",
         kAbc,
         makePatch(0, 0x7FFFFFF0, {{3, 0, 0}}, {0, 0, 0}, {}),
         false,
         {},
         "Corrupt patch"},
        {"broken block", kAbc, {0x01, 0x03, 0x00, 0x03, 0x01, 0x00}, false, {}, "Error uncompressing data 6"},
    };
    // A capture per case keeps each case's log apart. The output is compared only for cases
    // expected to succeed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Bytes result;
        const bool ok = apply(c.old, c.patch, &result);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(result, c.output);
        }
        EXPECT_EQ(log.joined(), c.log);
    }
}

// A declared new size of 0xFFFFFFFF must be refused with the output sink still unallocated.
TEST(ApplyBsdiffPatch, hostileSizeIsRefusedBeforeAllocating)
{
    LogCapture log;
    const Bytes patch = makePatch(0, 0xFFFFFFFF, {{3, 0, 0}}, {0, 0, 0}, {});
    Bytes result;
    // Starts at 1, so a reported 0 proves the capacity was actually written back.
    size_t capacity = 1;
    EXPECT_FALSE(apply(kAbc, patch, &result, false, nullptr, &capacity));
    EXPECT_EQ(capacity, 0u);
}

TEST(ApplyBsdiffPatch, headerChecks)
{
    // The header CRC is taken over the old bytes.
    const uint32_t crc = PatchCrc(kAbc.data(), kAbc.size());
    struct Case
    {
        const char* name;
        Bytes patch;
        bool ok;
        std::string log;
    } cases[] = {
        {"good", makePatch(0, 3, {{3, 0, 0}}, {0, 0, 0}, {}, true, crc), true, ""},
        {"wrong crc", makePatch(0, 3, {{3, 0, 0}}, {0, 0, 0}, {}, true, crc ^ 1), false, "crc mismatch"},
        {"wrong magic", makePatch(0, 3, {{3, 0, 0}}, {0, 0, 0}, {}, true, crc), false, "Corrupt patch header"},
        {"short magic", {'Q', 'F', 'D', 'I', 'F', 'F', '1'}, false, ""},
        {"no crc", {'Q', 'F', 'D', 'I', 'F', 'F', '1', '0'}, false, "Could not read crc"},
    };
    // makePatch always writes the correct magic, so its last character is changed from '0' to '1'
    // after the table is built.
    cases[2].patch[7] = '1';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Bytes result;
        EXPECT_EQ(apply(kAbc, c.patch, &result, true), c.ok);
        EXPECT_EQ(log.joined(), c.log);
    }
    // A patch without the header is not read as one with it, and the reverse.
    LogCapture log;
    Bytes result;
    EXPECT_FALSE(apply(kAbc, makePatch(0, 3, {{3, 0, 0}}, {0, 0, 0}, {}), &result, true));
    EXPECT_FALSE(apply(kAbc, makePatch(0, 3, {{3, 0, 0}}, {0, 0, 0}, {}, true, crc), &result, false));
}

TEST(ApplyBsdiffPatch, patchSourceEndsAfterTheSubPatch)
{
    // Two trailing bytes after the sub-patch must stay unread for every method. This includes the
    // compressed ones, where the end of each block has to be found within the stream.
    for (uint8_t method : {0, 1, 2}) {
        Bytes patch = makePatch(method, 3, {{2, 1, 0}}, {0, 0}, {0x7A});
        patch.insert(patch.end(), {0xAA, 0xBB});
        Bytes result;
        size_t left = 0;
        ASSERT_TRUE(apply(kAbc, patch, &result, false, &left)) << int(method);
        EXPECT_EQ(left, 2u) << int(method);
    }
}

TEST(BuildSuffixArray, matchesNaiveSort)
{
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        // Small alphabets make long repeats, the hard case for a suffix sorter.
        Bytes text = testsupport::randomBytes(seed * 37, seed);
        for (auto& b : text)
            b = uint8_t('a' + b % (seed % 4 + 1));
        std::vector<int32_t> expected(text.size());
        std::iota(expected.begin(), expected.end(), 0);
        // Naive reference: compares whole suffixes lexicographically, so a suffix that is a prefix
        // of another sorts first.
        std::sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
            return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b, text.end());
        });
        std::vector<int32_t> array(text.size());
        // BuildSuffixArray returns 0 on success.
        ASSERT_EQ(BuildSuffixArray(text.data(), array.data(), int32_t(text.size())), 0);
        EXPECT_EQ(array, expected) << seed;
    }
    const uint8_t one = 'x';
    int32_t single = 7;
    // A one-byte text must give the array {0}, overwriting the 7.
    EXPECT_EQ(BuildSuffixArray(&one, &single, 1), 0);
    EXPECT_EQ(single, 0);
    // A null text, a null array or a negative length each return -1.
    EXPECT_EQ(BuildSuffixArray(nullptr, &single, 1), -1);
    EXPECT_EQ(BuildSuffixArray(&one, nullptr, 1), -1);
    EXPECT_EQ(BuildSuffixArray(&one, &single, -1), -1);
}

namespace {

// Adds noise at strides of 97 to 352 bytes. Inputs over 5000 bytes also get 64 noise bytes
// inserted at 1000, and 500 bytes removed at 3000 (counted after the insert), so later regions are
// shifted.
Bytes mutate(Bytes data, uint32_t seed)
{
    const Bytes noise = testsupport::randomBytes(64, seed);
    for (size_t i = 0; i < data.size(); i += 97 + noise[i % 64])
        data[i] = uint8_t(data[i] + noise[(i / 7) % 64]);
    if (data.size() > 5000) {
        data.insert(data.begin() + 1000, noise.begin(), noise.end());
        data.erase(data.begin() + 3000, data.begin() + 3500);
    }
    return data;
}

Bytes fileOrEmpty(const std::string& path)
{
    // An empty result makes roundTripInputs leave out the real-library case.
    return testsupport::fileExists(path) ? testsupport::readFile(path) : Bytes{};
}

struct RoundTripInput
{
    std::string name;
    Bytes old, nw;
};

std::vector<RoundTripInput> roundTripInputs()
{
    const Bytes random = testsupport::randomBytes(50000, 11);
    // Records numbered i * 7 % 1013 repeat their text with varied numbers; for example i = 145
    // gives record 2.
    const Bytes text = [] {
        std::string t;
        for (int i = 0; i < 3000; ++i)
            t += "record " + std::to_string(i * 7 % 1013) + ";";
        return Bytes(t.begin(), t.end());
    }();
    std::vector<RoundTripInput> inputs = {
        {"both empty", {}, {}},
        {"empty old", {}, random},
        {"empty new", random, {}},
        {"one byte each", {1}, {2}},
        {"identical", random, random},
        {"unrelated", random, testsupport::randomBytes(30000, 12)},
        {"mutated random", random, mutate(random, 3)},
        {"mutated text", text, mutate(text, 4)},
        {"repetitive", Bytes(20000, 'a'), Bytes(25000, 'a')},
    };
    // Two builds of the same library that differ in their index width: real related binaries.
    const std::string lib = "/usr/lib/x86_64-linux-gnu/";
    // Both files must exist, otherwise the case is skipped at the next check.
    const Bytes a = fileOrEmpty(lib + "libdivsufsort.so.3"), b = fileOrEmpty(lib + "libdivsufsort64.so.3");
    if (!a.empty() && !b.empty())
        inputs.push_back({"real libraries", a, b});
    return inputs;
}

}  // namespace

class BsdiffRoundTrip : public ::testing::TestWithParam<std::tuple<int, bool>>
{ };

TEST_P(BsdiffRoundTrip, createThenApplyReproducesNewBytes)
{
    // The parameter runs over 0 to 2, the valid compression methods.
    const auto method = BsdiffCompression(std::get<0>(GetParam()));
    const bool header = std::get<1>(GetParam());
    for (const auto& input : roundTripInputs()) {
        SCOPED_TRACE(input.name);
        LogCapture log;
        ByteSource oldSource(input.old.data(), input.old.size());
        ByteSource newSource(input.nw.data(), input.nw.size());
        ByteSink patch;
        ASSERT_TRUE(patch.WriteBytes("P", 1));  // the patch is appended to what the sink holds
        ASSERT_TRUE(CreateBsdiffPatch(&oldSource, &newSource, &patch, header, method));
        // Creating a patch consumes both sources completely.
        EXPECT_EQ(oldSource.RemainingBytes(), 0u);
        EXPECT_EQ(newSource.RemainingBytes(), 0u);
        // The leading 'P' must survive, so the patch is added after existing content.
        EXPECT_EQ(patch.data()[0], 'P');
        if (header) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(patch.data()) + 1, 8), "QFDIFF10");
        }

        Bytes result;
        // Starts at 1, so the later 0 proves the whole patch was read.
        size_t left = 1;
        // The 'P' prefix is dropped before applying.
        ASSERT_TRUE(apply(input.old, Bytes(patch.data() + 1, patch.data() + patch.length()), &result, header, &left));
        EXPECT_EQ(left, 0u);
        EXPECT_TRUE(result == input.nw);
        EXPECT_EQ(log.joined(), "");
        // Matches make the diff area mostly zeros, which the compressed methods shrink.
        if (method != BSDIFF_COMPRESSION_NONE && (input.name == "identical" || input.name == "mutated random")) {
            // For the 50000-byte inputs the limit is 12500 + 200 = 12700 bytes.
            EXPECT_LT(patch.length(), input.nw.size() / 4 + 200) << "no matches were found";
        }
    }
}

// Six runs: each method with the header on and off.
INSTANTIATE_TEST_SUITE_P(MethodsAndHeader, BsdiffRoundTrip,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Bool()));

TEST(CreateBsdiffPatch, unknownMethodFailsAndLeavesSinkUntouched)
{
    ByteSource oldSource(kAbc.data(), kAbc.size()), newSource(kAbc.data(), kAbc.size());
    ByteSink patch;
    // Method 3 is refused before anything is written.
    EXPECT_FALSE(CreateBsdiffPatch(&oldSource, &newSource, &patch, false, BsdiffCompression(3)));
    EXPECT_EQ(patch.length(), 0u);
}

TEST(CreateBsdiffPatch, inputBeyondSigned32BitsIsRefused)
{
    // 2 GiB of reserved address space: no memory is committed and no byte is ever read, because
    // the length check comes first.
    const size_t hugeSize = size_t(1) << 31;
    void* space = ::mmap(nullptr, hugeSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(space, MAP_FAILED);
    const uint8_t* hugeData = static_cast<const uint8_t*>(space);
    const uint8_t byte = 0;
    ByteSource huge(hugeData, hugeSize);
    ByteSource small(&byte, 1);
    ByteSink patch;
    LogCapture log;
    EXPECT_FALSE(CreateBsdiffPatch(&huge, &small, &patch, false, BSDIFF_COMPRESSION_NONE));
    // The logged message begins with a space.
    EXPECT_EQ(log.joined(), " old stream too large");
    ByteSource huge2(hugeData, hugeSize);
    ByteSource small2(&byte, 1);
    EXPECT_FALSE(CreateBsdiffPatch(&small2, &huge2, &patch, false, BSDIFF_COMPRESSION_NONE));
    // The capture holds both failures, so the last entry is the one for the new stream.
    EXPECT_EQ(log.rendered().back(), " new stream too large");
    EXPECT_EQ(patch.length(), 0u);
    ::munmap(space, hugeSize);
}

// Old bytes in pieces must give what the same bytes in one buffer give: copies that start, end
// or jump back inside any piece, pieces of no bytes, and a diff that carries in every byte.
class ApplyBsdiffPatchPiecesTest : public testing::TestWithParam<std::vector<size_t>>
{ };

TEST_P(ApplyBsdiffPatchPiecesTest, matchesOneBuffer)
{
    // Old byte i is (i * 37 + 200) mod 256.
    Bytes old(97);
    for (size_t i = 0; i < old.size(); ++i)
        old[i] = static_cast<uint8_t>(i * 37 + 200);
    // Copies of 20, 9 (from 5 back), 40 and 13 old bytes; an extra byte between some.
    const std::vector<Triple> triples = {{20, 1, -5}, {9, 0, 30}, {40, 2, -80}, {13, 0, 0}};
    Bytes diff(20 + 9 + 40 + 13);
    for (size_t i = 0; i < diff.size(); ++i)
        diff[i] = static_cast<uint8_t>(0xFF - i * 3);
    const Bytes extra = {0x01, 0x80, 0xFE};
    // The new size is exactly the diff bytes plus the extra bytes, so every triple is used.
    const Bytes patch = makePatch(0, uint32_t(diff.size() + extra.size()), triples, diff, extra);
    Bytes whole;
    ASSERT_TRUE(apply(old, patch, &whole));

    // Each piece in a buffer of its own, so that a read past a piece's end cannot find the
    // right byte by chance.
    std::vector<Bytes> parts;
    size_t from = 0;
    // Cuts are absolute offsets into old. Repeated cuts such as {24, 24, 24} make empty pieces,
    // and {0, 96} makes an empty first piece and a one-byte last piece.
    for (size_t cut : GetParam()) {
        parts.emplace_back(old.begin() + from, old.begin() + cut);
        from = cut;
    }
    parts.emplace_back(old.begin() + from, old.end());
    std::vector<BsdiffOldPiece> pieces;
    for (const Bytes& part : parts)
        pieces.push_back({part.data(), part.size()});
    ByteSource patchSource(patch.data(), patch.size());
    ByteSink out;
    ASSERT_TRUE(ApplyBsdiffPatchPieces(pieces.data(), pieces.size(), &patchSource, &out, false));
    EXPECT_EQ(sinkBytes(out), whole);
}

INSTANTIATE_TEST_SUITE_P(Cuts, ApplyBsdiffPatchPiecesTest,
                         testing::Values(std::vector<size_t>{}, std::vector<size_t>{1}, std::vector<size_t>{15, 16},
                                         std::vector<size_t>{24, 24, 24}, std::vector<size_t>{10, 30, 50, 70, 90},
                                         std::vector<size_t>{0, 96}, std::vector<size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

TEST(ApplyBsdiffPatchPieces, refusesMoreOldBytesThanThePiecesHold)
{
    const Bytes old(10, 0x11);
    const Bytes patch = makePatch(0, 8, {{8, 0, 0}}, Bytes(8, 0), {});
    // The pieces cover only 7 of the 10 old bytes, so a copy of 8 must fail even though the buffer
    // behind them is longer.
    const BsdiffOldPiece pieces[2] = {{old.data(), 4}, {old.data() + 4, 3}};
    ByteSource patchSource(patch.data(), patch.size());
    ByteSink out;
    EXPECT_FALSE(ApplyBsdiffPatchPieces(pieces, 2, &patchSource, &out, false));
}

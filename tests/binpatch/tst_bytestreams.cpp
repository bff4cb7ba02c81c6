/*
 * Tests the byte-stream layer under the patch code: varint decoding through ByteSource and the
 * free readVarint, zigzag signed varints, ByteSource bounds and subranges, ByteSink growth,
 * reservation, failure, KeepRange, InsertBytes and AppendSink, PatchCrc, and FallibleArray growth.
 * One ByteSink rule runs through many tests: once a reservation fails, the sink drops its bytes
 * and refuses every later call, even empty writes. Length overflow, by contrast, only refuses that
 * one call. FallibleArray stays failed in the same way until Reset.
 */
#include "bytesink.h"
#include "bytesource.h"
#include "falliblearray.h"
#include "patchcrc.h"
#include "sinkbytes.h"
#include "varint.h"

#include "fileutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace binpatch;
using testsupport::Bytes;

using binpatchtest::sinkBytes;

namespace {
// a is taken by value, so the caller's buffer is never changed.
Bytes concatBytes(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
}  // namespace

struct VarintReadCase
{
    Bytes input;
    bool ok;
    uint32_t value;
    // Bytes the source cursor moved; 0 for failures, because a failed read leaves the cursor where
    // it was.
    size_t consumed;
};

TEST(Varint, readTable)
{
    // Seven bits per byte, low group first: 0xE5 0x8E 0x26 gives 0x65 + (0x0E << 7) + (0x26 << 14)
    // = 101 + 1792 + 622592 = 624485. Only the low four bits of a fifth byte count, and a fifth
    // byte with its continuation bit set fails.
    const VarintReadCase cases[] = {
        {{0x00}, true, 0, 1},
        {{0x7F, 0x55}, true, 127, 1},
        {{0x80, 0x01}, true, 128, 2},
        {{0xE5, 0x8E, 0x26}, true, 624485, 3},
        {{0xEA, 0x9A, 0xCA, 0x09}, true, 20090218, 4},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 0xFFFFFFFF, 5},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true, 0xFFFFFFFF, 5},  // bits 4-6 of a fifth byte drop
        {{0x80, 0x80, 0x80, 0x80, 0x00}, true, 0, 5},  // redundant long form
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x80}, false, 0, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x00}, false, 0, 0},
        {{0x80}, false, 0, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF}, false, 0, 0},
        {{}, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        ByteSource source(c.input.data(), c.input.size());
        // A sentinel that shows a failed read leaves the output untouched.
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(source.ReadVarint(&value), c.ok);
        if (c.ok)
            EXPECT_EQ(value, c.value);
        else
            EXPECT_EQ(value, 0xDEADBEEFu);
        EXPECT_EQ(source.cursor() - c.input.data(), static_cast<ptrdiff_t>(c.consumed));

        uint32_t freeValue = 0;
        // readVarint returns the position just past the varint, or null on failure.
        const uint8_t* next = readVarint(c.input.data(), c.input.data() + c.input.size(), &freeValue);
        EXPECT_EQ(next != nullptr, c.ok);
        if (c.ok) {
            EXPECT_EQ(next - c.input.data(), static_cast<ptrdiff_t>(c.consumed));
            EXPECT_EQ(freeValue, c.value);
        }
    }
}

struct SignedCase
{
    int32_t value;
    Bytes encoded;
};

TEST(Varint, signedTableWritesShortestAndReadsBack)
{
    // Zigzag: n >= 0 becomes 2n and n < 0 becomes -2n - 1. So -64 becomes 127 (one byte), 64
    // becomes 128 (two bytes), and INT_MIN becomes 0xFFFFFFFF.
    const SignedCase cases[] = {
        {0, {0x00}},
        {-1, {0x01}},
        {1, {0x02}},
        {-2, {0x03}},
        {2, {0x04}},
        {63, {0x7E}},
        {-64, {0x7F}},
        {64, {0x80, 0x01}},
        {INT_MAX, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
        {INT_MIN, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {INT_MIN + 1, {0xFD, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ByteSink sink;
        ASSERT_TRUE(sink.WriteSignedVarint(c.value));
        EXPECT_EQ(sinkBytes(sink), c.encoded);
        ByteSource source(sink.data(), sink.length());
        int32_t back = 0;
        ASSERT_TRUE(source.ReadSignedVarint(&back));
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(source.RemainingBytes(), 0u);
    }
}

TEST(Varint, unsignedLengthsAtEveryBoundaryRoundTrip)
{
    // Each boundary 2^7, 2^14, 2^21 and 2^28 adds one byte to the encoding.
    const uint32_t values[] = {0, 127, 128, 16383, 16384, 2097151, 2097152, 268435455, 268435456, 0xFFFFFFFF};
    const size_t lengths[] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
    for (size_t i = 0; i < std::size(values); ++i) {
        ByteSink sink;
        ASSERT_TRUE(sink.WriteVarint(values[i]));
        EXPECT_EQ(sink.length(), lengths[i]) << values[i];
        ByteSource source(sink.data(), sink.length());
        uint32_t back;
        ASSERT_TRUE(source.ReadVarint(&back));
        EXPECT_EQ(back, values[i]);
    }
}

TEST(ByteSource, readsFailWithoutMovingWhenTooFewBytesRemain)
{
    const Bytes data = {1, 2, 3, 4, 5};
    ByteSource source(data.data(), data.size());
    uint8_t buffer[8] = {};
    // Asking for 6 of 5 bytes fails and consumes nothing.
    EXPECT_FALSE(source.ReadBytes(buffer, 6));
    EXPECT_EQ(source.RemainingBytes(), 5u);
    EXPECT_TRUE(source.ReadBytes(buffer, 2));
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 2);
    EXPECT_FALSE(source.SkipBytes(4));
    EXPECT_TRUE(source.SkipBytes(3));
    EXPECT_EQ(source.RemainingBytes(), 0u);
    // A zero-byte read succeeds even at the end.
    EXPECT_TRUE(source.ReadBytes(buffer, 0));
    EXPECT_FALSE(source.ReadBytes(buffer, 1));

    ByteSource empty;
    EXPECT_EQ(empty.RemainingBytes(), 0u);
    uint32_t v;
    EXPECT_FALSE(empty.ReadVarint(&v));
    EXPECT_TRUE(empty.SkipBytes(0));
}

struct SubrangeCase
{
    size_t offset, length;
    bool ok;
};

TEST(ByteSource, peekAndTakeSubrangeBounds)
{
    const Bytes data = {10, 11, 12, 13, 14, 15};
    ByteSource source(data.data(), data.size());
    ASSERT_TRUE(source.SkipBytes(2));  // 4 bytes remain
    // Offset plus length must fit in the 4 remaining bytes. The SIZE_MAX rows check that a
    // wrapping sum is refused instead of passing.
    const SubrangeCase peeks[] = {
        {0, 4, true},  {4, 0, true},  {1, 3, true},         {0, 5, false},
        {5, 0, false}, {2, 3, false}, {SIZE_MAX, 2, false}, {1, SIZE_MAX, false},
    };
    for (const auto& c : peeks) {
        ByteSource out;
        EXPECT_EQ(source.PeekSubrange(c.offset, c.length, &out), c.ok) << c.offset << "+" << c.length;
        if (c.ok) {
            EXPECT_EQ(out.cursor(), data.data() + 2 + c.offset);
            EXPECT_EQ(out.RemainingBytes(), c.length);
        }
        // Peeking never consumes from the parent.
        EXPECT_EQ(source.RemainingBytes(), 4u);
    }
    ByteSource taken;
    EXPECT_FALSE(source.TakeSubrange(5, &taken));
    EXPECT_EQ(source.RemainingBytes(), 4u);
    // Taking consumes the length from the parent and gives a source bounded to just those bytes.
    ASSERT_TRUE(source.TakeSubrange(3, &taken));
    EXPECT_EQ(source.RemainingBytes(), 1u);
    uint8_t b[3];
    ASSERT_TRUE(taken.ReadBytes(b, 3));
    EXPECT_EQ(b[0], 12);
    EXPECT_EQ(b[2], 14);
    EXPECT_FALSE(taken.ReadBytes(b, 1));  // a subrange cannot read past its own end
}

struct GrowthCase
{
    std::vector<size_t> writes;
    size_t capacity;
};

TEST(ByteSink, growthDoublesFrom256)
{
    // The first allocation is 256 bytes, then capacity doubles until the data fits: 1000 grows 256
    // to 512 to 1024, and 100 + 5000 reaches 8192. A write of 0 bytes allocates nothing.
    const GrowthCase cases[] = {
        {{1}, 256},     {{256}, 256},   {{257}, 512}, {{300}, 512},    {{200, 100}, 512},   {{200, 56}, 256},
        {{1000}, 1024}, {{1025}, 2048}, {{0}, 0},     {{256, 1}, 512}, {{100, 5000}, 8192},
    };
    const Bytes payload = testsupport::randomBytes(8192, 1);
    for (const auto& c : cases) {
        ByteSink sink;
        Bytes expected;
        for (size_t n : c.writes) {
            ASSERT_TRUE(sink.WriteBytes(payload.data(), n));
            expected.insert(expected.end(), payload.begin(), payload.begin() + n);
        }
        EXPECT_EQ(sink.capacity(), c.capacity) << ::testing::PrintToString(c.writes);
        EXPECT_EQ(sinkBytes(sink), expected);
    }
}

TEST(ByteSink, reserveIsExactAndAtLeast256)
{
    ByteSink sink;
    // A first reservation is raised to at least 256. Later ones give exactly the requested size
    // (1000, not 1024), never shrink, and keep the bytes.
    ASSERT_TRUE(sink.ReserveBytes(10));
    EXPECT_EQ(sink.capacity(), 256u);
    ASSERT_TRUE(sink.WriteBytes("abc", 3));
    ASSERT_TRUE(sink.ReserveBytes(1000));
    EXPECT_EQ(sink.capacity(), 1000u);
    ASSERT_TRUE(sink.ReserveBytes(500));
    EXPECT_EQ(sink.capacity(), 1000u);
    EXPECT_EQ(sinkBytes(sink), (Bytes{'a', 'b', 'c'}));
}

TEST(ByteSink, failedSinkRefusesEverythingIncludingEmptyWrites)
{
    ByteSink sink;
    ASSERT_TRUE(sink.WriteBytes("abc", 3));
    // After this refusal the sink holds no bytes and no buffer.
    EXPECT_FALSE(sink.ReserveBytes(0xFFFFFFFFu));  // cannot be represented: fails like an allocation
    EXPECT_TRUE(sink.IsFailed());
    EXPECT_EQ(sink.length(), 0u);
    EXPECT_EQ(sink.data(), nullptr);
    EXPECT_FALSE(sink.WriteBytes("x", 0));
    EXPECT_FALSE(sink.WriteBytes("x", 1));
    EXPECT_FALSE(sink.WriteVarint(1));
    EXPECT_FALSE(sink.ReserveBytes(1));
    ByteSink target;
    EXPECT_FALSE(target.AppendSink(&sink));  // lost bytes must not pass as an empty sink
}

TEST(ByteSink, allocationFailureMarksSinkFailed)
{
    // The sink has bytes before the failed reservation, so the test shows they are dropped as
    // well.
    ByteSink sink;
    ASSERT_TRUE(sink.WriteBytes("abc", 3));
    // Far more than any test machine can hand out; nothrow new returns null.
    if (sink.ReserveBytes(0xFFFFFFF0u)) {
        GTEST_SKIP() << "this machine allocated 4 GiB";
    }
    EXPECT_TRUE(sink.IsFailed());
    EXPECT_FALSE(sink.WriteBytes("x", 1));
}

TEST(ByteSink, writePastThirtyTwoBitsFailsWithoutMarking)
{
    ByteSink sink;
    ASSERT_TRUE(sink.WriteBytes("abc", 3));
    // The length check comes before any byte is read, so the pointer is never used.
    EXPECT_FALSE(sink.WriteBytes("", static_cast<size_t>(0xFFFFFFFDu)));
    EXPECT_FALSE(sink.IsFailed());
    EXPECT_FALSE(sink.WriteBytes("", static_cast<size_t>(1) << 33));
    EXPECT_FALSE(sink.IsFailed());
    EXPECT_TRUE(sink.WriteBytes("d", 1));
    EXPECT_EQ(sinkBytes(sink), (Bytes{'a', 'b', 'c', 'd'}));
}

TEST(ByteSink, appendSinkMovesBytesAndEmptiesTheOther)
{
    ByteSink a, b;
    ASSERT_TRUE(a.WriteBytes("12", 2));
    ASSERT_TRUE(b.WriteBytes("345", 3));
    ASSERT_TRUE(a.AppendSink(&b));
    EXPECT_EQ(sinkBytes(a), (Bytes{'1', '2', '3', '4', '5'}));
    // The source ends empty, with no buffer and not failed, so it can be written again.
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_FALSE(b.IsFailed());
    EXPECT_TRUE(a.AppendSink(&b));  // an empty sink appends nothing
    EXPECT_EQ(a.length(), 5u);
}

TEST(ByteSink, commitBytesAddsOnlyReservedRoom)
{
    ByteSink sink;
    // The reservation is exact at 300, so there is room to commit 300 bytes and no more.
    ASSERT_TRUE(sink.ReserveBytes(300));
    std::memset(sink.mutableData(), 'z', 300);
    EXPECT_FALSE(sink.CommitBytes(301));
    ASSERT_TRUE(sink.CommitBytes(300));
    EXPECT_EQ(sink.length(), 300u);
    // With every reserved byte committed, no room is left.
    EXPECT_FALSE(sink.CommitBytes(1));
}

struct KeepRangeCase
{
    const char* name;
    size_t length;  // bytes written first (0..length-1 of a pattern)
    size_t offset;
    size_t n;
    bool ok;
    // A kept range of n bytes shrinks capacity to n, but never below 256. A refused keep leaves
    // the 1024 that writing 1000 bytes produced, and an empty sink stays at 0.
    size_t capacityAfter;  // capacity after a kept range; unchanged when refused
};

TEST(ByteSink, keepRangeTable)
{
    const KeepRangeCase cases[] = {
        {"whole", 1000, 0, 1000, true, 1000},
        {"front", 1000, 0, 300, true, 300},
        {"back end", 1000, 700, 300, true, 300},
        {"middle", 1000, 400, 300, true, 300},
        {"small middle gives back down to 256", 1000, 10, 20, true, 256},
        {"empty at the end", 1000, 1000, 0, true, 256},
        {"empty at the start", 1000, 0, 0, true, 256},
        {"offset past the end", 1000, 1001, 0, false, 1024},
        {"range one past the end", 1000, 700, 301, false, 1024},
        {"length past the end", 1000, 0, 1001, false, 1024},
        {"offset wrap", 1000, SIZE_MAX, 2, false, 1024},
        {"length wrap", 1000, 2, SIZE_MAX, false, 1024},
        {"empty sink kept empty", 0, 0, 0, true, 0},
        {"empty sink refuses one byte", 0, 0, 1, false, 0},
    };
    const Bytes pattern = testsupport::randomBytes(1000, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteSink sink;
        ASSERT_TRUE(sink.WriteBytes(pattern.data(), c.length));
        const Bytes before = sinkBytes(sink);
        EXPECT_EQ(sink.KeepRange(c.offset, c.n), c.ok);
        // A refused range does not mark the sink failed.
        EXPECT_FALSE(sink.IsFailed());
        if (c.ok) {
            EXPECT_EQ(sinkBytes(sink), Bytes(pattern.begin() + c.offset, pattern.begin() + c.offset + c.n));
        } else {
            EXPECT_EQ(sinkBytes(sink), before);
        }
        EXPECT_EQ(sink.capacity(), c.capacityAfter);
        // The sink stays usable: a write lands right after the kept bytes.
        const Bytes expected = concatBytes(sinkBytes(sink), Bytes{'!'});
        ASSERT_TRUE(sink.WriteBytes("!", 1));
        EXPECT_EQ(sinkBytes(sink), expected);
    }

    ByteSink failed;
    failed.ReserveBytes(0xFFFFFFFFu);
    ASSERT_TRUE(failed.IsFailed());
    // A failed sink refuses even an empty range.
    EXPECT_FALSE(failed.KeepRange(0, 0));
    EXPECT_TRUE(failed.IsFailed());
}

struct InsertCase
{
    const char* name;
    Bytes initial;
    size_t reserve;  // 0: none
    size_t position;
    Bytes inserted;
    bool ok;
    Bytes expected;  // on refusal: unchanged
};

TEST(ByteSink, insertBytesTable)
{
    const Bytes big = testsupport::randomBytes(600, 3);
    const Bytes head(big.begin(), big.begin() + 250);
    const Bytes tail(big.begin() + 250, big.end());
    // The position may equal the length (append) but no more. In "growing in the middle", 350
    // bytes in a 512-byte buffer take 250 more, which forces growth to 1024.
    const InsertCase cases[] = {
        {"at 0", {'c', 'd'}, 0, 0, {'a', 'b'}, true, {'a', 'b', 'c', 'd'}},
        {"in the middle", {'a', 'd'}, 0, 1, {'b', 'c'}, true, {'a', 'b', 'c', 'd'}},
        {"at the end", {'a', 'b'}, 0, 2, {'c', 'd'}, true, {'a', 'b', 'c', 'd'}},
        {"into an empty sink", {}, 0, 0, {'x'}, true, {'x'}},
        {"nothing in the middle", {'a', 'b'}, 0, 1, {}, true, {'a', 'b'}},
        {"past the end", {'a', 'b'}, 0, 3, {'x'}, false, {'a', 'b'}},
        {"into an empty sink past the end", {}, 0, 1, {'x'}, false, {}},
        // The insert makes the buffer grow: the moved tail must survive the reallocation.
        {"growing in the middle", concatBytes(head, Bytes(big.begin() + 500, big.end())), 0, 250,
         Bytes(big.begin() + 250, big.begin() + 500), true, big},
        {"growing at 0", tail, 0, 0, head, true, big},
        {"into reserved room", {'a', 'd'}, 4096, 1, {'b', 'c'}, true, {'a', 'b', 'c', 'd'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteSink sink;
        if (c.reserve) {
            ASSERT_TRUE(sink.ReserveBytes(c.reserve));
        }
        ASSERT_TRUE(sink.WriteBytes(c.initial.data(), c.initial.size()));
        const Bytes copy = c.inserted;  // never a pointer into the sink
        EXPECT_EQ(sink.InsertBytes(c.position, copy.data(), copy.size()), c.ok);
        EXPECT_EQ(sinkBytes(sink), c.expected);
        EXPECT_FALSE(sink.IsFailed());
        if (c.reserve) {
            // Inserting into reserved room keeps the exact reserved capacity.
            EXPECT_EQ(sink.capacity(), c.reserve);
        }
    }

    ByteSink failed;
    failed.ReserveBytes(0xFFFFFFFFu);
    ASSERT_TRUE(failed.IsFailed());
    EXPECT_FALSE(failed.InsertBytes(0, "x", 1));
    EXPECT_EQ(failed.length(), 0u);
}

struct AppendCase
{
    const char* name;
    size_t targetLength;
    size_t targetReserve;  // 0: none
    size_t otherLength;
    bool takesBuffer;  // the other's buffer becomes the target's
    size_t capacityAfter;
};

TEST(ByteSink, appendSinkTakesOverOnlyWhenItWouldGrow)
{
    // Takeover happens only for an empty target whose capacity is below the other's length. The
    // target then gets the other's 1024-byte buffer. Every other case copies, and the capacity
    // follows the usual growth rules.
    const AppendCase cases[] = {
        {"empty unreserved target takes over", 0, 0, 1000, true, 1024},
        {"empty target with too little room takes over", 0, 500, 1000, true, 1024},
        {"empty target reserved exactly copies", 0, 1000, 1000, false, 1000},
        {"empty target reserved beyond copies", 0, 5000, 1000, false, 5000},
        {"empty target with room from its 256 copies", 0, 1, 200, false, 256},
        {"target with bytes copies", 10, 0, 1000, false, 1024},
        {"target with bytes and room copies", 10, 2000, 1000, false, 2000},
    };
    const Bytes pattern = testsupport::randomBytes(1010, 11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteSink target, other;
        if (c.targetReserve) {
            ASSERT_TRUE(target.ReserveBytes(c.targetReserve));
        }
        ASSERT_TRUE(target.WriteBytes(pattern.data(), c.targetLength));
        ASSERT_TRUE(other.WriteBytes(pattern.data() + c.targetLength, c.otherLength));
        // Buffers are recorded before the append so that the identity checks can tell takeover
        // from copy.
        const uint8_t* otherBuffer = other.data();
        const uint8_t* targetBuffer = target.data();

        ASSERT_TRUE(target.AppendSink(&other));
        EXPECT_EQ(sinkBytes(target), Bytes(pattern.begin(), pattern.begin() + c.targetLength + c.otherLength));
        EXPECT_EQ(target.capacity(), c.capacityAfter);
        if (c.takesBuffer) {
            EXPECT_EQ(target.data(), otherBuffer);
        } else {
            EXPECT_NE(target.data(), otherBuffer);
            if (c.targetReserve >= c.targetLength + c.otherLength) {
                EXPECT_EQ(target.data(), targetBuffer);  // the reservation held
            }
        }
        EXPECT_EQ(other.length(), 0u);
        EXPECT_EQ(other.capacity(), 0u);
        EXPECT_EQ(other.data(), nullptr);
        EXPECT_FALSE(other.IsFailed());
        // Both stay usable.
        ASSERT_TRUE(other.WriteBytes("o", 1));
        ASSERT_TRUE(target.WriteBytes("t", 1));
        EXPECT_EQ(target.data()[target.length() - 1], 't');
    }
}

TEST(ByteSink, appendSinkRefusalsLeaveBothAlone)
{
    // A failed target refuses and keeps the other's bytes, even though it holds none itself.
    ByteSink failed, other;
    // Fails the sink the same way as in the earlier tests.
    failed.ReserveBytes(0xFFFFFFFFu);
    ASSERT_TRUE(failed.IsFailed());
    ASSERT_TRUE(other.WriteBytes("abc", 3));
    EXPECT_FALSE(failed.AppendSink(&other));
    EXPECT_TRUE(failed.IsFailed());
    EXPECT_EQ(sinkBytes(other), (Bytes{'a', 'b', 'c'}));

    // A failed source is refused by an empty target too, which stays usable and empty.
    ByteSink empty, failedOther;
    failedOther.ReserveBytes(0xFFFFFFFFu);
    EXPECT_FALSE(empty.AppendSink(&failedOther));
    EXPECT_FALSE(empty.IsFailed());
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_TRUE(failedOther.IsFailed());

    // Appending a sink to itself is refused without change.
    ByteSink self;
    ASSERT_TRUE(self.WriteBytes("xy", 2));
    // Self-append is refused, and both the length and the bytes stay the same.
    EXPECT_FALSE(self.AppendSink(&self));
    EXPECT_EQ(sinkBytes(self), (Bytes{'x', 'y'}));
}

// Buffers of a few hundred KiB and more are held differently from small ones; every way a sink's
// buffer changes size must keep its bytes when it crosses between the two.
TEST(ByteSink, bytesSurviveMovesBetweenSmallAndLargeBuffers)
{
    // 3 MiB + 17 bytes, so growth by doubling ends at 4 MiB.
    const size_t big = 3 * 1024 * 1024 + 17;
    const Bytes pattern = testsupport::randomBytes(big, 5);
    struct Step
    {
        const char* name;
        size_t keepOffset, keepLength;  // KeepRange after writing
    };
    const Step steps[] = {
        {"large to small", 1000, 5000},
        {"large to large", 100, 2 * 1024 * 1024},
        {"large to empty", big, 0},
        {"whole", 0, big},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ByteSink sink;
        // Grows by doubling from small through large in pieces that straddle each boundary.
        for (size_t at = 0; at < big; at += 70000)
            ASSERT_TRUE(sink.WriteBytes(pattern.data() + at, std::min<size_t>(70000, big - at)));
        EXPECT_EQ(sink.capacity(), 4u * 1024 * 1024);
        ASSERT_EQ(sinkBytes(sink), pattern);
        // Keeps a range under 256 KiB, a large range, an empty range at the very end, or
        // everything.
        ASSERT_TRUE(sink.KeepRange(step.keepOffset, step.keepLength));
        EXPECT_EQ(sinkBytes(sink),
                  Bytes(pattern.begin() + step.keepOffset, pattern.begin() + step.keepOffset + step.keepLength));
        // And it grows again from there.
        const Bytes expected = concatBytes(sinkBytes(sink), pattern);
        ASSERT_TRUE(sink.WriteBytes(pattern.data(), pattern.size()));
        EXPECT_EQ(sinkBytes(sink), expected);
    }

    // A small sink reserved large, filled in place, then taken over by an empty sink.
    ByteSink reserved;
    ASSERT_TRUE(reserved.WriteBytes(pattern.data(), 100));
    // An exact large reservation. The bytes are then filled through mutableData and committed.
    ASSERT_TRUE(reserved.ReserveBytes(big));
    std::memcpy(reserved.mutableData() + 100, pattern.data() + 100, big - 100);
    ASSERT_TRUE(reserved.CommitBytes(big - 100));
    ByteSink taker;
    // The taker starts empty and unreserved.
    ASSERT_TRUE(taker.AppendSink(&reserved));
    EXPECT_EQ(sinkBytes(taker), pattern);
    // big + 3 exceeds the exact reservation, so the insert must grow the buffer while moving the
    // tail.
    ASSERT_TRUE(taker.InsertBytes(5, "xyz", 3));
    EXPECT_EQ(taker.length(), big + 3);
    EXPECT_EQ(Bytes(taker.data() + 5, taker.data() + 8), (Bytes{'x', 'y', 'z'}));
    EXPECT_EQ(Bytes(taker.data() + 8, taker.data() + taker.length()), Bytes(pattern.begin() + 5, pattern.end()));
}

struct CrcCase
{
    std::string text;
    uint32_t crc;
};

TEST(PatchCrc, isBitwiseNotOfStandardCrc32)
{
    // Empty input gives 0xFFFFFFFF, the complement of the standard CRC-32 of nothing. "123456789"
    // gives the complement of the well-known check value 0xCBF43926.
    const CrcCase cases[] = {
        {"", 0xFFFFFFFFu},
        {"abc", 0xCADBBE3Du},
        {"123456789", ~0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", ~0x414FA339u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PatchCrc(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.crc) << c.text;
}

TEST(FallibleArray, growsFrom64ByDoubling)
{
    FallibleArray<uint32_t> array;
    // The first reservation is raised to 64 elements.
    ASSERT_TRUE(array.ReserveElements(1));
    EXPECT_EQ(array.capacity(), 64u);
    for (uint32_t i = 0; i < 64; ++i)
        ASSERT_TRUE(array.AppendElement(i * 3));
    EXPECT_EQ(array.capacity(), 64u);
    // The 65th element doubles the capacity from 64 to 128.
    ASSERT_TRUE(array.AppendElement(7));
    EXPECT_EQ(array.capacity(), 128u);
    EXPECT_EQ(array.count(), 65u);
    EXPECT_EQ(array[10], 30u);
    EXPECT_EQ(array[64], 7u);
    // A large reservation is exact, and earlier elements survive it (element 63 is 63 * 3 = 189).
    ASSERT_TRUE(array.ReserveElements(1000));
    EXPECT_EQ(array.capacity(), 1000u);
    EXPECT_EQ(array[63], 189u);
}

TEST(FallibleArray, keepsElementsWhileGrowingIntoLargeBuffers)
{
    FallibleArray<uint32_t> array;
    for (uint32_t i = 0; i < 300000; ++i)
        ASSERT_TRUE(array.AppendElement(i * 2654435761u));
    // 300000 elements need 64 doubled 13 times, that is 524288, since 262144 is too small.
    EXPECT_EQ(array.capacity(), 64u << 13);
    for (uint32_t i = 0; i < 300000; ++i)
        ASSERT_EQ(array[i], i * 2654435761u) << i;
    ASSERT_TRUE(array.ReserveElements(1000000));
    EXPECT_EQ(array.count(), 300000u);
    EXPECT_EQ(array[299999], 299999u * 2654435761u);
}

TEST(FallibleArray, reservationPastTheCapFailsForGood)
{
    FallibleArray<uint32_t> array;
    ASSERT_TRUE(array.AppendElement(5));
    // Going past kMaxElements fails, drops the contents and leaves the array refusing every later
    // call.
    EXPECT_FALSE(array.ReserveElements(FallibleArray<uint32_t>::kMaxElements + 1));
    EXPECT_TRUE(array.IsFailed());
    EXPECT_EQ(array.count(), 0u);
    EXPECT_EQ(array.capacity(), 0u);
    EXPECT_FALSE(array.AppendElement(6));
    EXPECT_FALSE(array.ReserveElements(1));
}

TEST(FallibleArray, resetMakesAFailedArrayUsableAgain)
{
    FallibleArray<uint32_t> array;
    ASSERT_FALSE(array.ReserveElements(FallibleArray<uint32_t>::kMaxElements + 1));
    ASSERT_TRUE(array.IsFailed());
    // Reset clears the failure and frees the storage, and also empties a working array.
    array.Reset();
    EXPECT_FALSE(array.IsFailed());
    EXPECT_EQ(array.count(), 0u);
    EXPECT_EQ(array.capacity(), 0u);
    ASSERT_TRUE(array.AppendElement(9));
    EXPECT_EQ(array[0], 9u);
    array.Reset();
    EXPECT_EQ(array.count(), 0u);
    EXPECT_EQ(array.capacity(), 0u);
}

TEST(FallibleArray, holdsPointersAt64Bits)
{
    std::vector<int> owned(100);
    FallibleArray<int*> array;
    // Each stored pointer must read back exactly, with no truncation of pointer-sized elements.
    for (int& v : owned)
        ASSERT_TRUE(array.AppendElement(&v));
    ASSERT_EQ(array.count(), 100u);
    for (size_t i = 0; i < owned.size(); ++i)
        EXPECT_EQ(array[i], &owned[i]);
}

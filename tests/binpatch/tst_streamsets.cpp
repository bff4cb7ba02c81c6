/*
 * Tests stream sets. ByteSourceSet parses a flat buffer made of version bytes, a stream count and
 * one length per stream, followed by the stream bodies in order. ByteSinkSet writes the same
 * layout with FlattenTo. A nested set is stored inside a parent set: a control list (inner count,
 * then one length per inner stream) goes into parent stream 0, and each inner stream's bytes are
 * appended to the parent stream with the same index. Readers must take nested sets back in the
 * order they were written.
 */
#include "bytesink.h"
#include "bytesinkset.h"
#include "bytesource.h"
#include "bytesourceset.h"
#include "sinkbytes.h"

#include "fileutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace binpatch;
using testsupport::Bytes;

using binpatchtest::concat;
using binpatchtest::sinkBytes;

namespace {

// The version prefix that every well-formed set built in these tests begins with.
const Bytes kVersion = {0xEA, 0x9A, 0xCA, 0x09};

// Copies the unread bytes without moving the source's cursor.
Bytes remaining(const ByteSource& s)
{
    return Bytes(s.cursor(), s.end());
}

}  // namespace

struct ParseCase
{
    const char* name;
    Bytes input;
    bool ok;
    // The value of count() after the attempt, whether or not it succeeded.
    uint32_t count;
};

TEST(ByteSourceSet, parseTable)
{
    // A set that is never parsed holds 10 streams; parsing allows at most 10. Rows that fail
    // before a count is read keep 10, and rows that fail later keep the count they read. Trailing
    // bytes after the last stream, and lengths that do not add up to exactly the bytes present,
    // both fail.
    const ParseCase cases[] = {
        {"empty set", concat({kVersion, {0x00}}), true, 0},
        {"empty set plus a byte", concat({kVersion, {0x00, 0x01}}), false, 0},
        {"one stream", concat({kVersion, {0x01, 0x02, 'a', 'b'}}), true, 1},
        {"lengths one short", concat({kVersion, {0x01, 0x01, 'a', 'b'}}), false, 1},
        {"lengths one long", concat({kVersion, {0x01, 0x03, 'a', 'b'}}), false, 1},
        {"ten empty streams", concat({kVersion, {0x0A}, Bytes(10, 0)}), true, 10},
        {"count eleven", concat({kVersion, {0x0B}, Bytes(11, 0)}), false, 10},
        {"five-byte version", {0xEA, 0x9A, 0xCA, 0x89, 0x00, 0x00}, true, 0},
        {"wrong version", {0xEB, 0x9A, 0xCA, 0x09, 0x00}, false, 10},
        {"truncated version", {0xEA, 0x9A, 0xCA}, false, 10},
        {"no count", kVersion, false, 10},
        {"missing length", concat({kVersion, {0x02, 0x01}}), false, 2},
        {"nothing", {}, false, 10},
        {"huge lengths", concat({kVersion, {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x02, 'x'}}), false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteSourceSet set;
        EXPECT_EQ(set.InitFromBuffer(c.input.data(), c.input.size()), c.ok);
        EXPECT_EQ(set.count(), c.count);
        // Even a failed parse leaves every stream empty, never pointing at partial data.
        if (!c.ok) {
            for (size_t i = 0; i < set.count(); ++i)
                EXPECT_EQ(set.StreamAt(i)->RemainingBytes(), 0u);
        }
    }
}

TEST(ByteSourceSet, streamsFollowEachOtherAndInitFromSourceDoesNotMove)
{
    // One byte 0x55 comes before the set; the lengths 2, 0 and 3 split "abcde" into "ab", an empty
    // stream and "cde".
    const Bytes input = concat({{0x55}, kVersion, {0x03, 0x02, 0x00, 0x03, 'a', 'b', 'c', 'd', 'e'}});
    ByteSource source(input.data(), input.size());
    ASSERT_TRUE(source.SkipBytes(1));
    ByteSourceSet set;
    ASSERT_TRUE(set.InitFromSource(source));
    // InitFromSource reads without moving the source it was given.
    EXPECT_EQ(source.RemainingBytes(), input.size() - 1);
    ASSERT_EQ(set.count(), 3u);
    EXPECT_EQ(remaining(*set.StreamAt(0)), (Bytes{'a', 'b'}));
    EXPECT_EQ(remaining(*set.StreamAt(1)), Bytes{});
    EXPECT_EQ(remaining(*set.StreamAt(2)), (Bytes{'c', 'd', 'e'}));
    // An index past count() gives null rather than a stream.
    EXPECT_EQ(set.StreamAt(3), nullptr);
    EXPECT_FALSE(set.AllConsumed());
    ASSERT_TRUE(set.StreamAt(0)->SkipBytes(2));
    ASSERT_TRUE(set.StreamAt(2)->SkipBytes(3));
    // AllConsumed needs every stream read to its end; the empty stream 1 counts as consumed from
    // the start.
    EXPECT_TRUE(set.AllConsumed());
}

TEST(ByteSinkSet, freshSetFlattensToTenEmptyStreams)
{
    ByteSinkSet set;
    ByteSink out;
    ASSERT_TRUE(out.WriteBytes("P", 1));
    ASSERT_TRUE(set.FlattenTo(&out));
    // FlattenTo appends after the 'P' already in the sink: version, count 10, then ten zero
    // lengths.
    EXPECT_EQ(sinkBytes(out), concat({{'P'}, kVersion, {0x0A}, Bytes(10, 0)}));
}

TEST(ByteSinkSet, flattenThenParseRoundTripsAndEmptiesStreams)
{
    for (uint32_t count : {0u, 1u, 4u, 10u}) {
        SCOPED_TRACE(count);
        ByteSinkSet set;
        ASSERT_TRUE(set.SetStreamCount(count));
        std::vector<Bytes> expected(count);
        for (uint32_t i = 0; i < count; ++i) {
            // Stream 0 is empty; stream 2 gets 2*37+300 = 374 bytes, so its length takes more than
            // one byte.
            expected[i] = testsupport::randomBytes(i * 37 + (i == 2 ? 300 : 0), i);
            ASSERT_TRUE(set.StreamAt(i)->WriteBytes(expected[i].data(), expected[i].size()));
        }
        EXPECT_EQ(set.StreamAt(count), nullptr);
        ByteSink flat;
        ASSERT_TRUE(set.FlattenTo(&flat));
        // Flattening moves the data out and leaves each member sink empty.
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_EQ(set.StreamAt(i)->length(), 0u);

        ByteSourceSet read;
        ASSERT_TRUE(read.InitFromBuffer(flat.data(), flat.length()));
        ASSERT_EQ(read.count(), count);
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_EQ(remaining(*read.StreamAt(i)), expected[i]);
    }
    ByteSinkSet set;
    // Asking for 11 streams fails and keeps the previous count of 10.
    EXPECT_FALSE(set.SetStreamCount(11));
    EXPECT_EQ(set.count(), 10u);
}

TEST(ByteSinkSet, flattenRefusesFailedTargetOrStream)
{
    ByteSinkSet set;
    ByteSink failed;
    // The oversized reservation fails and marks the target sink as failed.
    failed.ReserveBytes(0xFFFFFFFFu);
    ASSERT_TRUE(failed.IsFailed());
    EXPECT_FALSE(set.FlattenTo(&failed));

    ByteSinkSet broken;
    // A single failed member stream is enough to make the whole flatten fail.
    broken.StreamAt(3)->ReserveBytes(0xFFFFFFFFu);
    ByteSink out;
    EXPECT_FALSE(broken.FlattenTo(&out));
}

TEST(NestedSets, twoNestedSetsInOneParentReadBackInOrder)
{
    // Inner set A uses streams 0..2, B uses 0..4 with gaps; their pieces interleave in the parent.
    const std::vector<Bytes> a = {{'a', '0'}, {}, {'a', '2', '2'}};
    const std::vector<Bytes> b = {{'b'}, {'b', '1'}, {}, {}, {'b', '4', '4', '4'}};
    ByteSinkSet parent;
    // Stream 1 of the parent gets 'P' before any nested set, and it is read back first below.
    ASSERT_TRUE(parent.StreamAt(1)->WriteBytes("P", 1));  // parent's own data comes first
    for (const auto* inner : {&a, &b}) {
        ByteSinkSet set;
        for (size_t j = 0; j < inner->size(); ++j)
            ASSERT_TRUE(set.StreamAt(j)->WriteBytes((*inner)[j].data(), (*inner)[j].size()));
        ASSERT_TRUE(parent.WriteNestedSet(&set));
        // WriteNestedSet empties every inner stream after copying it.
        for (size_t j = 0; j < 10; ++j)
            EXPECT_EQ(set.StreamAt(j)->length(), 0u);
    }
    // Stream 0: control of A (3, 2, 0, 3), A0, control of B (5, 1, 2, 0, 0, 4), B0.
    EXPECT_EQ(Bytes(parent.StreamAt(0)->data(), parent.StreamAt(0)->data() + parent.StreamAt(0)->length()),
              (Bytes{3, 2, 0, 3, 'a', '0', 5, 1, 2, 0, 0, 4, 'b'}));

    ByteSink flat;
    ASSERT_TRUE(parent.FlattenTo(&flat));
    ByteSourceSet readParent;
    ASSERT_TRUE(readParent.InitFromBuffer(flat.data(), flat.length()));
    uint8_t p;
    ASSERT_TRUE(readParent.StreamAt(1)->ReadBytes(&p, 1));
    EXPECT_EQ(p, 'P');
    for (const auto* inner : {&a, &b}) {
        ByteSourceSet set;
        ASSERT_TRUE(readParent.ReadNestedSet(&set));
        for (size_t j = 0; j < 10; ++j) {
            // Inner streams past the ones that were written come back empty.
            const Bytes want = j < inner->size() ? (*inner)[j] : Bytes{};
            EXPECT_EQ(remaining(*set.StreamAt(j)), want) << j;
        }
    }
    // Both nested sets and the 'P' together account for every byte of the parent.
    EXPECT_TRUE(readParent.AllConsumed());
}

TEST(NestedSets, allEmptyInnerWritesZeroAndReadsBackEmpty)
{
    ByteSinkSet parent, inner;
    // An inner set with every stream empty writes a control of one zero byte and nothing else.
    ASSERT_TRUE(parent.WriteNestedSet(&inner));
    EXPECT_EQ(parent.StreamAt(0)->length(), 1u);
    EXPECT_EQ(parent.StreamAt(0)->data()[0], 0);
    const Bytes control = {0x00};
    ByteSourceSet readParent, readInner;
    // A hand-built parent: count 1, one stream of length 1, which holds the zero control.
    const Bytes flat = concat({kVersion, {0x01, 0x01}, control});
    ASSERT_TRUE(readParent.InitFromBuffer(flat.data(), flat.size()));
    ASSERT_TRUE(readParent.ReadNestedSet(&readInner));
    EXPECT_TRUE(readInner.AllConsumed());
}

TEST(NestedSets, writeFailsWhenParentHasTooFewStreams)
{
    ByteSinkSet parent, inner;
    ASSERT_TRUE(parent.SetStreamCount(2));
    ASSERT_TRUE(inner.StreamAt(4)->WriteBytes("x", 1));
    // Inner stream 4 holds data, so the parent would need at least five streams; it has only two.
    EXPECT_FALSE(parent.WriteNestedSet(&inner));
}

struct NestedReadCase
{
    const char* name;
    uint32_t parentCount;
    std::vector<Bytes> parentStreams;
    bool ok;
};

TEST(NestedSets, readTable)
{
    // "exact": control 02 01 02 'z' means two inner streams of lengths 1 and 2; the 'z' comes from
    // stream 0 after the control and "xy" from stream 1. "parent stream too short" asks for 2
    // bytes where stream 1 holds only 'x'.
    const NestedReadCase cases[] = {
        {"no stream 0", 0, {}, false},
        {"empty control", 1, {{}}, false},
        {"n zero", 1, {{0x00}}, true},
        {"n eleven", 10, {{0x0B}}, false},
        {"n above parent count", 2, {{0x03, 0, 0, 0}, {}}, false},
        {"missing length", 2, {{0x02, 0x00}, {}}, false},
        {"parent stream too short", 2, {{0x02, 0x00, 0x02}, {'x'}}, false},
        {"exact", 2, {{0x02, 0x01, 0x02, 'z'}, {'x', 'y'}}, true},
        {"truncated length varint", 1, {{0x01, 0x80}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes flat = concat({kVersion, {static_cast<uint8_t>(c.parentCount)}});
        std::vector<Bytes> streams = c.parentStreams;
        // Pads or cuts the stream list to parentCount, so the count written always matches the
        // streams present.
        streams.resize(c.parentCount);
        for (const auto& s : streams)
            flat.push_back(static_cast<uint8_t>(s.size()));
        for (const auto& s : streams)
            flat.insert(flat.end(), s.begin(), s.end());
        ByteSourceSet parent, inner;
        // The parent always parses; only the nested read differs from case to case.
        ASSERT_TRUE(parent.InitFromBuffer(flat.data(), flat.size()));
        EXPECT_EQ(parent.ReadNestedSet(&inner), c.ok);
    }
}

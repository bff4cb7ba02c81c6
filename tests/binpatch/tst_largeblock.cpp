// Large blocks: freed blocks handed on inside a reuse scope, given back outside one, and huge
// blocks placed on huge-page boundaries. Whether a range is still mapped is asked of mincore(),
// which fails with ENOMEM on a range that is not.
#include "bytesink.h"
#include "falliblearray.h"
#include "largeblock.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace binpatch;

namespace {

constexpr size_t kHuge = 2 * 1024 * 1024;

size_t pageSize()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t pageRounded(size_t n)
{
    return (n + pageSize() - 1) & ~(pageSize() - 1);
}

bool isMapped(const void* start, size_t length)
{
    std::vector<unsigned char> pages(pageRounded(length) / pageSize());
    errno = 0;
    return mincore(const_cast<void*>(start), length, pages.data()) == 0;
}

uint8_t* filledBlock(size_t size, uint8_t value)
{
    auto* block = static_cast<uint8_t*>(AllocateBlock(size));
    if (block != nullptr)
        std::memset(block, value, size);
    return block;
}

bool allBytesAre(const uint8_t* block, size_t n, uint8_t value)
{
    for (size_t i = 0; i < n; ++i) {
        if (block[i] != value)
            return false;
    }
    return true;
}

class LargeBlock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!BlocksAreMapped())
            GTEST_SKIP() << "sanitizer build: every block comes from malloc";
    }
};

}  // namespace

TEST_F(LargeBlock, OutsideAScopeAFreedBlockIsUnmapped)
{
    const size_t size = 600 * 1024;
    uint8_t* block = filledBlock(size, 0x11);
    ASSERT_NE(block, nullptr);
    FreeBlock(block, size);
    EXPECT_FALSE(isMapped(block, size));
}

TEST_F(LargeBlock, KeptBlockGoesToTheNextFilledBlockWithoutItsTail)
{
    const BlockReuseScope scope;
    const size_t first = 600 * 1024, second = 300 * 1024 + 5;
    uint8_t* block = filledBlock(first, 0x22);
    ASSERT_NE(block, nullptr);
    FreeBlock(block, first);
    EXPECT_TRUE(isMapped(block, first));

    auto* reused = static_cast<uint8_t*>(AllocateBlock(second));
    EXPECT_EQ(reused, block);
    EXPECT_TRUE(isMapped(reused, second));
    // The room past the new size is given back, not kept resident for nothing.
    EXPECT_FALSE(isMapped(block + pageRounded(second), first - pageRounded(second)));
    FreeBlock(reused, second);
}

TEST_F(LargeBlock, SparseBlockGetsFreshMemory)
{
    const BlockReuseScope scope;
    const size_t size = 512 * 1024;
    uint8_t* kept = filledBlock(size, 0x33);
    ASSERT_NE(kept, nullptr);
    FreeBlock(kept, size);

    void* sparse = AllocateBlock(size, BLOCK_SPARSE);
    ASSERT_NE(sparse, nullptr);
    EXPECT_NE(sparse, static_cast<void*>(kept));
    EXPECT_TRUE(allBytesAre(static_cast<uint8_t*>(sparse), size, 0));
    FreeBlock(sparse, size);
    // The kept block is still there for a filled one.
    void* filled = AllocateBlock(size);
    EXPECT_EQ(filled, static_cast<void*>(kept));
    FreeBlock(filled, size);
}

TEST_F(LargeBlock, LongestKeptBlockGrowsWhenNoneIsLongEnoughAndTheOthersGo)
{
    const BlockReuseScope scope;
    const size_t shorter = 300 * 1024, longer = 400 * 1024, wanted = 700 * 1024;
    uint8_t* a = filledBlock(shorter, 0x44);
    uint8_t* b = filledBlock(longer, 0x55);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    FreeBlock(a, shorter);
    FreeBlock(b, longer);

    auto* grown = static_cast<uint8_t*>(AllocateBlock(wanted));
    ASSERT_NE(grown, nullptr);
    // The longer block's pages are the grown block's start (moved, perhaps, never copied out).
    EXPECT_TRUE(allBytesAre(grown, longer, 0x55));
    EXPECT_TRUE(isMapped(grown, wanted));
    // Fresh memory was taken, so the shorter kept block was let go rather than held resident:
    // the next block of its size is fresh (zero) memory, not its bytes.
    auto* next = static_cast<uint8_t*>(AllocateBlock(shorter));
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(allBytesAre(next, shorter, 0));
    FreeBlock(next, shorter);
    FreeBlock(grown, wanted);
}

TEST_F(LargeBlock, OutermostScopeEndUnmapsKeptBlocks)
{
    const size_t size = 500 * 1024;
    uint8_t* block = nullptr;
    {
        const BlockReuseScope outer;
        {
            const BlockReuseScope inner;
            block = filledBlock(size, 0x66);
            ASSERT_NE(block, nullptr);
            FreeBlock(block, size);
        }
        EXPECT_TRUE(isMapped(block, size));
    }
    EXPECT_FALSE(isMapped(block, size));
}

TEST_F(LargeBlock, HugeFilledRequestLetsKeptBlocksGo)
{
    const BlockReuseScope scope;
    const size_t small = 600 * 1024, huge = 3 * kHuge;
    uint8_t* kept = filledBlock(small, 0x77);
    ASSERT_NE(kept, nullptr);
    FreeBlock(kept, small);
    void* big = AllocateBlock(huge);
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(isMapped(kept, small));
    FreeBlock(big, huge);
}

TEST_F(LargeBlock, FilledBlocksOfHugePagesStartOnAHugePageBoundary)
{
    // Lengths that are not whole huge pages: the kernel would place them anywhere.
    for (const size_t size : {kHuge + 4096, 3 * kHuge / 2 * 3 + 12345, 4 * kHuge + 1}) {
        void* block = AllocateBlock(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHuge, 0u) << size;
        std::memset(block, 0x5A, size);
        EXPECT_TRUE(isMapped(block, size));
        FreeBlock(block, size);
        EXPECT_FALSE(isMapped(block, size)) << size;
    }
}

// An array walked once gives back the pages of the elements behind the reader; the others keep
// their values.
TEST_F(LargeBlock, ArrayReleaseBeforeGivesBackOnlyWholePagesBehindTheIndex)
{
    FallibleArray<uint32_t> array;
    constexpr size_t kCount = 300000;
    ASSERT_TRUE(array.ReserveElements(kCount));
    for (size_t i = 0; i < kCount; ++i)
        ASSERT_TRUE(array.AppendElement(static_cast<uint32_t>(i) | 0x80000000u));
    const size_t cut = 200001;  // not on a page boundary: its page stays
    array.ReleaseBefore(cut);
    for (size_t i = cut; i < kCount; ++i)
        ASSERT_EQ(array[i], static_cast<uint32_t>(i) | 0x80000000u);
    const size_t perPage = pageSize() / sizeof(uint32_t);
    const size_t firstKeptPage = cut / perPage * perPage;
    EXPECT_EQ(array[firstKeptPage], static_cast<uint32_t>(firstKeptPage) | 0x80000000u);
    EXPECT_EQ(array[0], 0u);
    EXPECT_EQ(array[firstKeptPage - 1], 0u);
}

// A sink read from the middle on gives back the pages before it; the bytes from there on stay in
// place.
TEST_F(LargeBlock, SinkReleaseBeforeKeepsTheBytesFromTheOffsetOn)
{
    ByteSink sink;
    std::vector<uint8_t> bytes(900 * 1024);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(1 + i % 251);
    ASSERT_TRUE(sink.ReserveBytes(bytes.size()));
    ASSERT_TRUE(sink.WriteBytes(bytes.data(), bytes.size()));
    const uint8_t* data = sink.data();
    const size_t offset = 600 * 1024 + 123;
    sink.ReleaseBefore(offset);
    EXPECT_EQ(sink.data(), data);
    EXPECT_EQ(sink.length(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin() + offset, bytes.end(), sink.data() + offset));
    // The page the offset lies in is kept whole, the ones before it read as zero.
    const size_t keptFrom = offset / pageSize() * pageSize();
    EXPECT_EQ(sink.data()[keptFrom], bytes[keptFrom]);
    EXPECT_EQ(sink.data()[keptFrom - 1], 0);
    EXPECT_EQ(sink.data()[0], 0);
}

// A short-lived block from the mapped size up to a huge page is asked for as one whole huge page;
// smaller ones (malloc'd) and larger ones keep their size.
TEST_F(LargeBlock, ShortLivedBlocksBelowAHugePageAreOneWholeHugePage)
{
    EXPECT_EQ(ShortLivedBlockSize(kLargeBlockBytes - 1), kLargeBlockBytes - 1);
    EXPECT_EQ(ShortLivedBlockSize(kLargeBlockBytes), kHuge);
    EXPECT_EQ(ShortLivedBlockSize(700 * 1024), kHuge);
    EXPECT_EQ(ShortLivedBlockSize(kHuge), kHuge);
    EXPECT_EQ(ShortLivedBlockSize(kHuge + 1), kHuge + 1);
    void* block = AllocateBlock(ShortLivedBlockSize(700 * 1024));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHuge, 0u);
    FreeBlock(block, ShortLivedBlockSize(700 * 1024));
    EXPECT_FALSE(isMapped(block, kHuge));
}

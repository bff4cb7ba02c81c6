/*
 * Builds a lookup from address to the lowest table position holding it. Build drops empty ranges,
 * then sweeps the distinct range ends in ascending order with a min-heap of open ranges. It
 * records a piece (start, owner) only where the owner changes, so Find needs one binary search
 * over those pieces.
 */
#include "addressindex.h"

#include <algorithm>
#include <functional>
#include <new>
#include <queue>
#include <utility>

namespace binpatch {

void AddressIndex::Clear()
{
    m_pieces.clear();
}

bool AddressIndex::Build(const std::vector<Range>& ranges)
{
    m_pieces.clear();
    try {
        std::vector<Range> sorted;
        sorted.reserve(ranges.size());
        std::vector<uint64_t> bounds;
        bounds.reserve(2 * ranges.size());
        for (const Range& r : ranges) {
            if (r.high > r.low) {
                sorted.push_back(r);
                bounds.push_back(r.low);
                bounds.push_back(r.high);
            }
        }
        std::sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) { return a.low < b.low; });
        std::sort(bounds.begin(), bounds.end());
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

        // Sweep the boundaries in ascending order with the open ranges in a min-heap by position;
        // a range that has ended is dropped when it reaches the top.
        using Open = std::pair<uint32_t, uint64_t>;  // position, high
        // The heap is ordered by position first, so the top is the lowest-positioned open range.
        std::priority_queue<Open, std::vector<Open>, std::greater<Open>> open;
        size_t next = 0;
        for (uint64_t b : bounds) {
            while (next < sorted.size() && sorted[next].low == b) {
                open.emplace(sorted[next].position, sorted[next].high);
                ++next;
            }
            // Only the top is checked: an ended range below it stays until it surfaces. For [0,10)
            // at 2 and [5,20) at 1, the pieces are {0,2}, {5,1}, {20,kNone}.
            while (!open.empty() && open.top().second <= b) {
                open.pop();
            }
            const uint32_t owner = open.empty() ? kNone : open.top().first;
            // An address below the first piece needs no stored gap, because Find already returns
            // kNone there.
            if (m_pieces.empty() ? owner != kNone : m_pieces.back().position != owner) {
                m_pieces.push_back(Piece{b, owner});
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        m_pieces.clear();
        m_pieces.shrink_to_fit();
        return false;
    }
}

uint32_t AddressIndex::Find(uint64_t x) const
{
    // This finds the first piece starting after x, and the one before it covers x. In the example
    // above, x = 7 gives 1.
    auto it =
        std::upper_bound(m_pieces.begin(), m_pieces.end(), x, [](uint64_t v, const Piece& p) { return v < p.start; });
    if (it == m_pieces.begin()) {
        return kNone;
    }
    return std::prev(it)->position;
}

}  // namespace binpatch

#pragma once
// Answers "which is the first table entry (lowest position) whose range holds x" in O(log n),
// for tables of sections or segments that a hostile file may fill with tens of thousands of
// overlapping entries. Built once per disassembly by a sweep over the range ends; queried once
// per candidate location, so a lookup never walks the table.

#include <cstdint>
#include <vector>

namespace binpatch {

class AddressIndex
{
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    struct Range
    {
        uint64_t low;  // first address held
        uint64_t high;  // one past the last; a range with high <= low holds nothing
        uint32_t position;  // table position of the entry; the lowest position wins
    };

    // Replaces the index. False (and an empty index) when memory runs out; never throws.
    bool Build(const std::vector<Range>& ranges);
    void Clear();

    // The lowest position whose range holds x, or kNone.
    uint32_t Find(uint64_t x) const;
    bool Holds(uint64_t x) const { return Find(x) != kNone; }

private:
    struct Piece
    {
        uint64_t start;  // this owner holds [start, next piece's start)
        uint32_t position;  // kNone for a gap
    };
    std::vector<Piece> m_pieces;
};

}  // namespace binpatch

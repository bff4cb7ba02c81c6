#pragma once
// The labels of one kind (abs32 or rel32) keyed by RVA. Lookups go through a hash index, so
// finding or making a label costs O(1); the labels are also kept in one array that is sorted by
// RVA in place, once, when they are first walked in order. The map never owns the labels (the
// program's arena does) and never throws: a failed growth is reported as false.

#include "instruction.h"

#include <cstddef>
#include <cstdint>

namespace binpatch {

class LabelMap
{
public:
    LabelMap() = default;
    ~LabelMap();
    LabelMap(const LabelMap&) = delete;
    LabelMap& operator=(const LabelMap&) = delete;

    Label* Find(uint32_t rva) const;
    // Files a label whose RVA is not in the map yet; false when the map cannot grow (the map is
    // then unchanged).
    bool Insert(Label* label);

    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }

    // The labels in ascending RVA order.
    Label* const* begin()
    {
        SortIfNeeded();
        return m_entries;
    }
    Label* const* end()
    {
        SortIfNeeded();
        return m_entries + m_count;
    }

    // Drops every label for which pred(label) holds, keeping the order of the others. The
    // dropped labels stay valid (their memory belongs to the program).
    template <class Pred>
    void RemoveIf(Pred pred)
    {
        SortIfNeeded();
        size_t kept = 0;
        for (size_t i = 0; i < m_count; ++i) {
            if (!pred(m_entries[i])) {
                m_entries[kept++] = m_entries[i];
            }
        }
        if (kept != m_count) {
            m_count = kept;
            RebuildIndex();
        }
    }

private:
    void SortIfNeeded();
    void RebuildIndex();
    size_t SlotOf(uint32_t rva) const;
    bool GrowIndex();

    Label** m_entries = nullptr;  // m_count labels, sorted when !m_unsorted
    size_t m_count = 0;
    size_t m_capacity = 0;
    bool m_unsorted = false;
    Label** m_slots = nullptr;  // open addressing, linear probing; null marks a free slot
    size_t m_slotCount = 0;  // a power of two, at least twice m_count
    unsigned m_slotBits = 0;
};

}  // namespace binpatch

/*
 * Labels are kept in an array in the order they were filed, and sorted by RVA only when first
 * walked. A hash index holds the same pointers for lookups by RVA and uses linear probing. Insert
 * doubles the array through ResizeBlock and doubles the index before it would pass half full, then
 * files the label in both. Find probes from SlotOf's slot until it meets the RVA or an empty slot.
 * RebuildIndex refills the slots from the array after the index grows or labels are removed.
 */
#include "labelmap.h"

#include "largeblock.h"

#include <algorithm>

namespace binpatch {

// Both arrays come from AllocateBlock: for a large program they are megabytes, which are then
// mapped with huge pages, and the entries grow by remapping instead of copying.
LabelMap::~LabelMap()
{
    FreeBlock(m_entries, m_capacity * sizeof(Label*));
    FreeBlock(m_slots, m_slotCount * sizeof(Label*));
}

size_t LabelMap::SlotOf(uint32_t rva) const
{
    // Fibonacci hashing: RVAs of one program cluster, the multiplication spreads them.
    return static_cast<size_t>((static_cast<uint64_t>(rva) * 0x9E3779B97F4A7C15ull) >> (64 - m_slotBits));
}

Label* LabelMap::Find(uint32_t rva) const
{
    if (m_slotCount == 0) {
        return nullptr;
    }
    const size_t mask = m_slotCount - 1;
    // The loop always ends because Insert keeps at least half the slots empty, so probing always
    // reaches an empty slot. A label is found only when it lies on the unbroken probe run from its
    // home slot.
    for (size_t slot = SlotOf(rva);; slot = (slot + 1) & mask) {
        Label* label = m_slots[slot];
        if (label == nullptr) {
            return nullptr;
        }
        if (label->rva == rva) {
            return label;
        }
    }
}

void LabelMap::RebuildIndex()
{
    std::fill(m_slots, m_slots + m_slotCount, nullptr);
    const size_t mask = m_slotCount - 1;
    for (size_t i = 0; i < m_count; ++i) {
        size_t slot = SlotOf(m_entries[i]->rva);
        while (m_slots[slot] != nullptr) {
            slot = (slot + 1) & mask;
        }
        m_slots[slot] = m_entries[i];
    }
}

bool LabelMap::GrowIndex()
{
    // The first index has 128 slots (7 bits), and each growth doubles it. For example, it goes
    // from 128 to 256 slots when the 65th label would make it more than half full.
    const unsigned bits = m_slotBits == 0 ? 7 : m_slotBits + 1;
    if (bits >= sizeof(size_t) * 8 - 4) {
        return false;
    }
    const size_t slotCount = size_t(1) << bits;
    Label** slots = static_cast<Label**>(AllocateBlock(slotCount * sizeof(Label*)));
    if (slots == nullptr) {
        return false;
    }
    FreeBlock(m_slots, m_slotCount * sizeof(Label*));
    m_slots = slots;
    m_slotCount = slotCount;
    m_slotBits = bits;
    RebuildIndex();
    return true;
}

bool LabelMap::Insert(Label* label)
{
    if (m_count == m_capacity) {
        const size_t capacity = m_capacity == 0 ? 64 : m_capacity * 2;
        if (capacity > static_cast<size_t>(-1) / sizeof(Label*)) {
            return false;
        }
        Label** entries = static_cast<Label**>(
            ResizeBlock(m_entries, m_capacity * sizeof(Label*), capacity * sizeof(Label*), m_count * sizeof(Label*)));
        if (entries == nullptr) {
            return false;
        }
        m_entries = entries;
        m_capacity = capacity;
    }
    // Keep the index at most half full.
    if ((m_count + 1) * 2 > m_slotCount && !GrowIndex()) {
        return false;
    }
    // Sorting waits until a walk: one label below the last one filed marks the array for a single
    // sort on the next walk.
    if (m_count > 0 && !m_unsorted && m_entries[m_count - 1]->rva > label->rva) {
        m_unsorted = true;
    }
    m_entries[m_count++] = label;
    const size_t mask = m_slotCount - 1;
    size_t slot = SlotOf(label->rva);
    while (m_slots[slot] != nullptr) {
        slot = (slot + 1) & mask;
    }
    m_slots[slot] = label;
    return true;
}

void LabelMap::SortIfNeeded()
{
    if (m_unsorted) {
        std::sort(m_entries, m_entries + m_count, [](const Label* a, const Label* b) { return a->rva < b->rva; });
        m_unsorted = false;
    }
}

}  // namespace binpatch

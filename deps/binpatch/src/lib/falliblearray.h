#pragma once

// A growable array that never throws: an allocation failure (or a reservation past
// kMaxElements) frees the elements and marks the array failed for good. Large arrays are mapped
// (largeblock.h), so their memory goes back to the system when they are freed.

#include "largeblock.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace binpatch {

template <typename T>
class FallibleArray
{
    static_assert(std::is_trivially_copyable<T>::value, "elements are moved with memcpy");
    static_assert(std::is_trivially_default_constructible<T>::value, "storage is left uninitialised");

public:
    // Keeps the byte size of a 32-bit element buffer within 32 bits.
    static constexpr size_t kMaxElements = 0x3FFFFFFF;
    static constexpr size_t kMinimumCapacity = 64;

    FallibleArray() = default;
    ~FallibleArray() { FreeBlock(m_Items, m_Capacity * sizeof(T)); }
    FallibleArray(const FallibleArray&) = delete;
    FallibleArray& operator=(const FallibleArray&) = delete;

    // fill: how the reserved room will be used (see largeblock.h); room for a bound that is
    // rarely reached is BLOCK_SPARSE.
    bool ReserveElements(size_t n, BlockFill fill = BLOCK_FILLED)
    {
        if (m_Failed)
            return false;
        if (m_Capacity >= n)
            return true;
        const size_t capacity = n < kMinimumCapacity ? kMinimumCapacity : n;
        T* fresh = capacity > kMaxElements ? nullptr : static_cast<T*>(AllocateBlock(capacity * sizeof(T), fill));
        if (!fresh) {
            FreeBlock(m_Items, m_Capacity * sizeof(T));
            m_Items = nullptr;
            m_Count = m_Capacity = 0;
            m_Failed = true;
            return false;
        }
        if (m_Count)
            std::memcpy(static_cast<void*>(fresh), m_Items, m_Count * sizeof(T));
        FreeBlock(m_Items, m_Capacity * sizeof(T));
        m_Items = fresh;
        m_Capacity = capacity;
        return true;
    }

    bool AppendElement(const T& value)
    {
        if (m_Failed || m_Count >= kMaxElements)
            return false;
        if (m_Count == m_Capacity) {
            size_t candidate = m_Capacity ? m_Capacity : kMinimumCapacity;
            while (candidate < m_Count + 1) {
                candidate *= 2;
                if (candidate > kMaxElements)
                    candidate = kMaxElements;
            }
            if (!ReserveElements(candidate))
                return false;
        }
        m_Items[m_Count++] = value;
        return true;
    }

    // Frees the elements and leaves the array empty and usable again, a failed one included.
    void Reset()
    {
        FreeBlock(m_Items, m_Capacity * sizeof(T));
        m_Items = nullptr;
        m_Count = m_Capacity = 0;
        m_Failed = false;
    }

    // Gives back the memory of the elements before index, for a reader walking the array once
    // (whole pages of a mapped array only). Those elements must not be read again.
    void ReleaseBefore(size_t index)
    {
        if (index > m_Count)
            index = m_Count;
        ReleaseBlockPages(m_Items, m_Capacity * sizeof(T), 0, index * sizeof(T));
    }

    T& operator[](size_t i) { return m_Items[i]; }
    const T& operator[](size_t i) const { return m_Items[i]; }
    size_t count() const { return m_Count; }
    size_t capacity() const { return m_Capacity; }
    bool IsFailed() const { return m_Failed; }
    T* data() { return m_Items; }
    const T* data() const { return m_Items; }

private:
    T* m_Items = nullptr;
    size_t m_Count = 0;
    size_t m_Capacity = 0;
    bool m_Failed = false;
};

}  // namespace binpatch

#pragma once

// A read-only, shared memory mapping of an input file. The engine maps whole files (window
// length 0) and reads them through MappedData/MappedLength or a ByteSource over them.

#include <cstddef>
#include <cstdint>
#include <string>

namespace binpatch {

enum MapHint : uint32_t {
    MAP_HINT_NORMAL = 0,
    MAP_HINT_SEQUENTIAL = 1,
    MAP_HINT_RANDOM = 2,
};

class MappedFile
{
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Releases anything open, opens path read-only and maps a window at offset 0 (length 0 =
    // the whole file). Callers ask IsMapped. An empty file opens but is not mapped.
    void OpenAndMap(const std::string& path, uint32_t windowLength = 0, uint32_t hint = MAP_HINT_NORMAL);
    // As OpenAndMap, but refuses while a window is mapped; returns IsMapped.
    bool OpenAndMapChecked(const std::string& path, uint32_t windowLength = 0, uint32_t hint = MAP_HINT_NORMAL);
    // Maps length bytes at offset (length 0 = the whole file), clamped to the file's end.
    bool MapWindow(uint64_t offset, uint32_t length);
    void CloseMapping();

    bool IsMapped() const { return m_Window != nullptr; }
    const uint8_t* MappedData() const { return m_Window; }
    uint32_t MappedLength() const { return m_WindowLength; }
    uint64_t FileSize() const { return m_FileSize; }
    uint8_t ByteAt(size_t index) const { return m_Window[index]; }
    // Throws std::invalid_argument with no window, std::out_of_range past the window.
    uint8_t CheckedByteAt(size_t index) const;

    static size_t SystemPageSize();
    // The madvise() advice a hint maps to (anything unknown is normal access).
    static int AdviceForHint(uint32_t hint);

private:
    uint64_t m_FileSize = 0;
    uint32_t m_Hint = MAP_HINT_NORMAL;
    uint32_t m_WindowLength = 0;
    int m_Descriptor = -1;
    const uint8_t* m_Window = nullptr;
};

}  // namespace binpatch

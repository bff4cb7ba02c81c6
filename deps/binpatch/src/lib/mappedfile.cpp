/*
 * Holds one descriptor and at most one read-only shared mapping of a file. OpenAndMap closes
 * whatever was open, opens the file, records its size and maps a first window. MapWindow replaces
 * that window with another stretch of the file, clamped to its end, and applies the madvise advice
 * for the stored hint. CloseMapping unmaps and closes; it runs at each open and from the
 * destructor.
 */
#include "mappedfile.h"

#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace binpatch {

MappedFile::~MappedFile()
{
    CloseMapping();
}

void MappedFile::OpenAndMap(const std::string& path, uint32_t windowLength, uint32_t hint)
{
    CloseMapping();
    m_Hint = hint;
    m_Descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (m_Descriptor < 0) {
        m_Descriptor = -1;
        return;
    }
    struct stat status;
    if (::fstat(m_Descriptor, &status) != 0)
        return;  // stays open without a window; CloseMapping closes it
    m_FileSize = static_cast<uint64_t>(status.st_size);
    MapWindow(0, windowLength);
}

bool MappedFile::OpenAndMapChecked(const std::string& path, uint32_t windowLength, uint32_t hint)
{
    if (IsMapped())
        return false;
    OpenAndMap(path, windowLength, hint);
    return IsMapped();
}

bool MappedFile::MapWindow(uint64_t offset, uint32_t length)
{
    if (m_Descriptor < 0)
        return false;
    if (length == 0) {
        // "The whole file" must not quietly become its low 32 bits.
        if (m_FileSize > UINT32_MAX)
            return false;
        length = static_cast<uint32_t>(m_FileSize);
    }
    // The old window is unmapped before the offset is checked, so a failed call leaves no window
    // mapped.
    if (m_Window) {
        ::munmap(const_cast<uint8_t*>(m_Window), m_WindowLength);
        m_Window = nullptr;
        m_WindowLength = 0;
    }
    if (offset > m_FileSize)
        return false;
    // Example: in a 10000-byte file, offset 8192 with length 4096 maps 1808 bytes. mmap needs a
    // page-aligned offset, and fails (returning false here) without one.
    if (offset + length > m_FileSize)
        length = static_cast<uint32_t>(m_FileSize - offset);
    // A length of 0 (an empty file, or an offset at its end) is treated as a failure without
    // calling mmap, which rejects zero lengths.
    void* window = length == 0
        ? MAP_FAILED
        : ::mmap(nullptr, length, PROT_READ, MAP_SHARED, m_Descriptor, static_cast<off_t>(offset));
    if (window == MAP_FAILED) {
        m_WindowLength = 0;
        m_Window = nullptr;
        return false;
    }
    m_Window = static_cast<const uint8_t*>(window);
    m_WindowLength = length;
    ::madvise(window, length, AdviceForHint(m_Hint));
    return true;
}

void MappedFile::CloseMapping()
{
    m_FileSize = 0;
    if (m_Window) {
        ::munmap(const_cast<uint8_t*>(m_Window), m_WindowLength);
        m_Window = nullptr;
    }
    m_WindowLength = 0;
    if (m_Descriptor >= 0) {
        ::close(m_Descriptor);
        m_Descriptor = -1;
    }
}

uint8_t MappedFile::CheckedByteAt(size_t index) const
{
    if (!m_Window)
        throw std::invalid_argument("No view mapped");
    if (index >= m_WindowLength)
        throw std::out_of_range("View is not large enough");
    return m_Window[index];
}

int MappedFile::AdviceForHint(uint32_t hint)
{
    // Indexed by the MapHint values 0, 1 and 2.
    static const int advice[3] = {MADV_NORMAL, MADV_SEQUENTIAL, MADV_RANDOM};
    return hint < 3 ? advice[hint] : MADV_NORMAL;
}

size_t MappedFile::SystemPageSize()
{
    return static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace binpatch

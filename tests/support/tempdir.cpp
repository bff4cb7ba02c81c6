/*
 * Makes a private directory with mkdtemp under TMPDIR (or /tmp) and removes the whole tree on
 * destruction, first adding full owner rights to every entry so that read-only leftovers can go.
 */
#include "tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace testsupport {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/updtest-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_Path = buf.data();
}

TempDir::~TempDir()
{
    // Errors land in ec and stop the walk, so the destructor never throws.
    std::error_code ec;
    // Tests may leave read-only entries behind on purpose; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(m_Path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    }
    std::filesystem::remove_all(m_Path, ec);
}

std::string TempDir::file(const std::string& name) const
{
    return m_Path + "/" + name;
}

}  // namespace testsupport

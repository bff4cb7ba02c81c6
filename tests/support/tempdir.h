#pragma once

#include <string>

namespace testsupport {

// A fresh private directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_Path; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string m_Path;
};

}  // namespace testsupport

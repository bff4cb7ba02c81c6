#pragma once

#include <sys/stat.h>
#include <unistd.h>

namespace binpatch {

// Removes what a failed write left at path, so that a cut-short file never passes for a
// complete one. Only regular files are removed: a device or directory named as output stays.
inline void removePartialFile(const char* path)
{
    struct stat status;
    if (::lstat(path, &status) == 0 && S_ISREG(status.st_mode))
        ::unlink(path);
}

}  // namespace binpatch

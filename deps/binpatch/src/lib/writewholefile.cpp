#include "writewholefile.h"

#include "bytesink.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace binpatch {

size_t writeWholeFile(const std::string& path, const uint8_t* data, size_t length)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return 0;
    size_t written = length ? std::fwrite(data, 1, length, file) : 0;
    const bool flushed = std::fflush(file) == 0;
    const bool closed = std::fclose(file) == 0;
    if (!flushed || !closed)
        written = 0;
    return written;
}

bool writeOutputFile(const char* path, const ByteSink& output)
{
    if (writeWholeFile(path, output.data(), output.length()) == output.length())
        return true;
    struct stat status;
    if (::lstat(path, &status) == 0 && S_ISREG(status.st_mode))
        ::unlink(path);
    return false;
}

}  // namespace binpatch

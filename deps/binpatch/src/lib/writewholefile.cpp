/*
 * Three ways to write bytes: writeAll loops over a descriptor, writeWholeFile goes through stdio
 * and counts bytes only when flush and close succeed, and writeOutputFile makes a new file with
 * writeAll and removes it again on failure.
 */
#include "writewholefile.h"

#include "bytesink.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace binpatch {

bool writeAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        // An interrupted write is retried; a zero return counts as failure, since looping on it
        // would never end.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

size_t writeWholeFile(const std::string& path, const uint8_t* data, size_t length)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return 0;
    // A zero length skips fwrite and leaves an empty, truncated file.
    size_t written = length ? std::fwrite(data, 1, length, file) : 0;
    const bool flushed = std::fflush(file) == 0;
    const bool closed = std::fclose(file) == 0;
    if (!flushed || !closed)
        written = 0;
    return written;
}

bool writeOutputFile(const char* path, const ByteSink& output)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat made;
    const bool known = ::fstat(fd, &made) == 0;
    bool ok = known && writeAll(fd, output.data(), output.length());
    if (::close(fd) != 0)
        ok = false;
    if (ok)
        return true;
    // Only the file this call made goes: the name may have been given to something else since.
    struct stat now;
    // The device and inode from fstat identify the created file, and lstat does not follow a link
    // that now stands at path.
    if (known && ::lstat(path, &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
        ::unlink(path);
    return false;
}

}  // namespace binpatch

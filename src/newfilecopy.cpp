/*
 * Makes a new file as a byte copy of a regular source, in the kernel with copy_file_range where it
 * can and through a per-thread buffer otherwise. copyToNewFile opens both ends, has copyContent
 * move the bytes, sets the rights, checks the size and closes; any failure on that path unlinks
 * the target it created.
 */
#include "newfilecopy.h"

#include "installationrights.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr size_t COPY_BUFFER_SIZE = 256 * 1024;

// Copies what remains of in to out: in the kernel where it can, else through a buffer.
bool copyContent(int in, int out)
{
    for (;;) {
        // Null offsets use and advance each descriptor's own position, so after a break the
        // buffered loop carries on where the kernel copy stopped.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, COPY_BUFFER_SIZE, 0);
        if (n == 0)
            return true;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        // These errors say the kernel cannot copy between these two files, not that the data
        // failed, so the buffered loop takes over.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)
            break;
        return false;
    }
    static thread_local char buffer[COPY_BUFFER_SIZE];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may take less than asked: a read of 262144 bytes of which 100000 are written at
        // first goes on from buffer + 100000 with 162144 left.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += w;
        }
    }
}
}  // namespace

bool copyToNewFile(const QString& sourcePath, const QString& targetPath, const MadeRights* rights)
{
    const QByteArray source = QFile::encodeName(sourcePath);
    const QByteArray target = QFile::encodeName(targetPath);
    const int in = ::open(source.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        qDebug() << "Cannot open" << sourcePath << std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        qDebug() << "Not a file to copy:" << sourcePath;
        ::close(in);
        return false;
    }
    // O_EXCL fails on any existing name, a symlink included, and 0600 keeps the partial copy
    // private until its rights are set.
    const int out = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        qDebug() << "Cannot create" << targetPath << std::strerror(errno);
        ::close(in);
        return false;
    }
    struct stat written;
    // Without given rights only the permission bits pass on: a source of 04755 yields 0755.
    bool ok = copyContent(in, out) && ::fstat(out, &written) == 0 &&
        (rights ? giveRights(out, written, *rights) : ::fchmod(out, st.st_mode & 0777) == 0);
    if (!ok) {
        qDebug() << "Cannot copy" << sourcePath << "to" << targetPath << std::strerror(errno);
    } else if (written.st_size != st.st_size) {
        // A copy that ended early reads as a whole file to everything after it: a source that
        // reported its end too soon (a network or FUSE file system, say) would go on as a
        // truncated file.
        qDebug() << "Copy of" << sourcePath << "to" << targetPath << "has" << qint64(written.st_size) << "bytes, not"
                 << qint64(st.st_size);
        ok = false;
    }
    ::close(in);
    if (::close(out) != 0)
        ok = false;
    // O_EXCL made the target here, so this unlinks only the partial copy made by this call.
    if (!ok)
        ::unlink(target.constData());
    return ok;
}

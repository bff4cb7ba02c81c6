/*
 * Takes stat snapshots of regular files, by path or through an open descriptor, and compares them
 * field by field. sealWrittenFile first moves the modification time one nanosecond forward through
 * the same descriptor, so the stamp marks this process's last write.
 */
#include "filestamp.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The callers have already checked that st describes a regular file, so every stamp made here is
// valid.
FileStamp stampOf(const struct stat& st)
{
    FileStamp stamp;
    stamp.valid = true;
    stamp.device = quint64(st.st_dev);
    stamp.inode = quint64(st.st_ino);
    stamp.size = qint64(st.st_size);
    stamp.modifiedSec = qint64(st.st_mtim.tv_sec);
    stamp.modifiedNsec = qint64(st.st_mtim.tv_nsec);
    stamp.changedSec = qint64(st.st_ctim.tv_sec);
    stamp.changedNsec = qint64(st.st_ctim.tv_nsec);
    return stamp;
}

}  // namespace

bool FileStamp::sameFileState(const FileStamp& other) const
{
    // Two invalid stamps never match, so a file that could not be examined is never taken as
    // unchanged.
    return valid && other.valid && device == other.device && inode == other.inode && size == other.size &&
        modifiedSec == other.modifiedSec && modifiedNsec == other.modifiedNsec && changedSec == other.changedSec &&
        changedNsec == other.changedNsec;
}

FileStamp sealWrittenFile(int fd)
{
    struct stat written;
    if (fd < 0 || ::fstat(fd, &written) != 0 || !S_ISREG(written.st_mode))
        return FileStamp();
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is; only the modification time is set.
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = written.st_mtim;
    // Carry into the seconds: 5 s 999999999 ns becomes 6 s 0 ns.
    if (++times[1].tv_nsec >= 1000000000L) {
        times[1].tv_nsec = 0;
        ++times[1].tv_sec;
    }
    struct stat sealed;
    if (::futimens(fd, times) != 0 || ::fstat(fd, &sealed) != 0)
        return FileStamp();
    // A file system that rounds times keeps some other value, so the mark cannot be relied on.
    if (sealed.st_mtim.tv_sec != times[1].tv_sec || sealed.st_mtim.tv_nsec != times[1].tv_nsec)
        return FileStamp();
    return stampOf(sealed);
}

FileStamp fileStampOf(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return FileStamp();
    return stampOf(st);
}

#include "filecommitfunc.h"

#include "replacestaging.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr mode_t EXECUTABLE_MODE = 0755;

// Keeps the installed file's previous content at backup: a second name for the same file where
// the file system allows it, else a copy (a link is recreated as a link).
bool keepPrevious(const QString& destination, const QString& backup, const struct stat& installed)
{
    const QByteArray dst = QFile::encodeName(destination);
    const QByteArray bak = QFile::encodeName(backup);
    if (::linkat(AT_FDCWD, dst.constData(), AT_FDCWD, bak.constData(), 0) == 0)
        return true;
    qDebug() << "Could not link" << destination << "to" << backup << std::strerror(errno) << "- copying";
    if (S_ISLNK(installed.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(dst.constData(), target, sizeof(target) - 1);
        if (n < 0)
            return false;
        target[n] = '\0';
        return ::symlink(target, bak.constData()) == 0;
    }
    if (QFile::copy(destination, backup))
        return true;
    ::unlink(bak.constData());
    return false;
}

// The permissions the new file takes over: those of the installed file (of what it points to,
// for a link), else those the staging file was created with.
mode_t newMode(const QByteArray& dst, bool exists, const struct stat& installed, const struct stat& staged)
{
    if (!exists)
        return staged.st_mode & 0777;
    if (!S_ISLNK(installed.st_mode))
        return installed.st_mode & 0777;
    struct stat target;
    if (::stat(dst.constData(), &target) == 0)
        return target.st_mode & 0777;
    return staged.st_mode & 0777;
}
}  // namespace

FileCommitFunc::FileCommitFunc(const QString& staging, const QString& destination, bool makeExecutable)
    : SlowFileOpFunc(staging, destination)
    , m_MakeExecutable(makeExecutable)
{
}

bool FileCommitFunc::run()
{
    const QByteArray staging = QFile::encodeName(m_SourcePath);
    const QByteArray dst = QFile::encodeName(m_TargetPath);
    const QString backup = backupPathFor(m_TargetPath);

    struct stat installed;
    const bool exists = ::lstat(dst.constData(), &installed) == 0;
    if (!exists && errno != ENOENT) {
        qDebug() << "Cannot inspect" << m_TargetPath << std::strerror(errno);
        return false;
    }
    if (exists && S_ISDIR(installed.st_mode)) {
        qDebug() << "A directory stands where the file" << m_TargetPath << "belongs";
        return false;
    }

    const int fd = ::open(staging.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        qDebug() << "Cannot open" << m_SourcePath << std::strerror(errno);
        return false;
    }
    struct stat staged;
    bool ok = ::fstat(fd, &staged) == 0 && S_ISREG(staged.st_mode);
    if (ok) {
        const mode_t mode = m_MakeExecutable ? EXECUTABLE_MODE : newMode(dst, exists, installed, staged);
        // On disk before the rename, so that even a power cut cannot leave the installed name
        // pointing at a file whose bytes never arrived.
        ok = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    }
    if (!ok)
        qDebug() << "Cannot prepare" << m_SourcePath << std::strerror(errno);
    ::close(fd);
    if (!ok)
        return false;

    QFile::remove(backup);
    if (exists && !keepPrevious(m_TargetPath, backup, installed)) {
        qDebug() << "Cannot keep the previous" << m_TargetPath << "at" << backup;
        return false;
    }
    if (::rename(staging.constData(), dst.constData()) != 0) {
        qDebug() << "Cannot move" << m_SourcePath << "to" << m_TargetPath << std::strerror(errno);
        if (exists)
            QFile::remove(backup);
        return false;
    }
    qDebug() << "Replaced" << m_TargetPath << (exists ? "keeping the previous file" : "(new file)");
    return true;
}

#include "installationlock.h"

#include "replacestaging.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const int POLL_MS = 50;
// Names the descriptor through which a starting updater inherits the lock of the one that
// started it.
const char HAND_OVER_VARIABLE[] = "QF3_INSTALLATION_LOCK_FD";
// Readable by all: an updater of another user must be able to open the file to see it held.
const mode_t LOCK_FILE_MODE = 0644;
// Never blocks on something other than a regular file (a FIFO opened read-only would).
const int OPEN_FLAGS = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// flock's answers where the file system keeps no locks at all.
bool noLocksHere(int error)
{
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS || error == EINVAL;
}

// Opens the lock file at native, making it when there is none; a file that we may not write is
// opened read-only. Sets *again when the file went between two steps and opening starts over.
int openLockFile(const char* native, bool* again)
{
    *again = false;
    int fd = ::open(native, O_RDWR | O_CREAT | O_EXCL | OPEN_FLAGS, LOCK_FILE_MODE);
    if (fd >= 0) {
        // The umask must not take the other users' read access away.
        ::fchmod(fd, LOCK_FILE_MODE);
        return fd;
    }
    const bool existed = errno == EEXIST;
    fd = ::open(native, O_RDWR | OPEN_FLAGS);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        fd = ::open(native, O_RDONLY | OPEN_FLAGS);
    if (fd < 0 && errno == ENOENT && existed)
        *again = true;
    return fd;
}
}  // namespace

InstallationLock::~InstallationLock()
{
    release();
}

InstallationLock::Result InstallationLock::acquire(const QString& dir, int waitMs)
{
    release();
    m_path = QDir(dir).absoluteFilePath(INSTALL_LOCK_FILE_NAME);
    m_failure.clear();
    const QByteArray native = QFile::encodeName(m_path);
    int waited = 0;
    for (;;) {
        // Not inherited: the install commands and the programs started at the end must not keep
        // the installation locked after we are gone.
        bool again = false;
        const int fd = openLockFile(native.constData(), &again);
        if (fd < 0) {
            if (again)
                continue;
            m_failure = m_path + ": " + QString::fromLocal8Bit(std::strerror(errno));
            qDebug() << "Cannot open the installation lock" << m_failure;
            return Result::Unusable;
        }
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            m_failure = m_path + ": not a regular file";
            qDebug() << "The installation lock" << m_path << "is not a regular file";
            ::close(fd);
            return Result::Unusable;
        }
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                break;
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error != EWOULDBLOCK || waited >= waitMs) {
                ::close(fd);
                if (error == EWOULDBLOCK)
                    return Result::HeldElsewhere;
                m_failure = m_path + ": " + QString::fromLocal8Bit(std::strerror(error));
                qDebug() << "Cannot lock" << m_failure;
                return noLocksHere(error) ? Result::NoLocking : Result::Unusable;
            }
            QThread::msleep(POLL_MS);
            waited += POLL_MS;
        }
        // The holder we waited for removes the file as it lets go; a lock on that removed file
        // guards nothing, so it is taken again on the file that now has the name.
        struct stat named;
        if (::lstat(native.constData(), &named) == 0 && sameFile(opened, named)) {
            m_fd = fd;
            return Result::Taken;
        }
        ::close(fd);
    }
}

bool InstallationLock::takeHandedOver(const QString& dir)
{
    const QByteArray value = qgetenv(HAND_OVER_VARIABLE);
    qunsetenv(HAND_OVER_VARIABLE);
    if (value.isEmpty())
        return false;
    bool number = false;
    const int fd = value.toInt(&number);
    if (!number || fd < 0)
        return false;
    release();
    m_path = QDir(dir).absoluteFilePath(INSTALL_LOCK_FILE_NAME);
    m_failure.clear();
    // Only the installation's own lock file is taken; a descriptor that is something else is
    // none of ours and is left alone.
    struct stat inherited, named;
    if (::fstat(fd, &inherited) != 0 || !S_ISREG(inherited.st_mode) ||
        ::lstat(QFile::encodeName(m_path).constData(), &named) != 0 || !sameFile(inherited, named)) {
        qDebug() << "The handed-over descriptor" << fd << "is not the installation lock" << m_path;
        return false;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The description is the one the starting updater locked, so this only confirms that the lock
    // is still on it; should that updater have let go after all, it is taken here if free.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        qDebug() << "The handed-over installation lock" << m_path << "is not ours" << std::strerror(errno);
        ::close(fd);
        return false;
    }
    qDebug() << "Took over the installation lock" << m_path;
    m_fd = fd;
    return true;
}

bool InstallationLock::handOver(const std::function<bool()>& start)
{
    if (m_fd < 0)
        return start();
    const int flags = ::fcntl(m_fd, F_GETFD);
    if (flags < 0 || ::fcntl(m_fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
        // Not inheritable: the new updater waits for us to end instead.
        release();
        return start();
    }
    qputenv(HAND_OVER_VARIABLE, QByteArray::number(m_fd));
    const bool started = start();
    qunsetenv(HAND_OVER_VARIABLE);
    if (!started) {
        ::fcntl(m_fd, F_SETFD, flags);
        return false;
    }
    // The new updater's copy of the descriptor keeps the lock and the file; ours only goes.
    ::close(m_fd);
    m_fd = -1;
    return true;
}

void InstallationLock::release()
{
    if (m_fd < 0)
        return;
    // Removed while still held: whoever opens the name afterwards gets a new file and sees it
    // is free, and whoever opened the old one finds its lock stale and opens again.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
}

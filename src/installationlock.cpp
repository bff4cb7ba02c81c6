#include "installationlock.h"

#include "installationrights.h"
#include "username.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const QString INSTALL_LOCK_FILE_NAME = QStringLiteral(".qf3update-lock");

namespace {
const int POLL_MS = 50;
// Names the descriptor through which a starting updater inherits the lock of the one that
// started it.
const char HAND_OVER_VARIABLE[] = "QF3_INSTALLATION_LOCK_FD";
// Open for writing only: flock takes a read-only descriptor too, and then anyone who may read the
// file could hold the installation. Never blocks on something other than a regular file (a FIFO
// would) and never follows a link.
const int OPEN_FLAGS = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// Until it has its rights, a new file is its maker's alone, whatever the umask.
const mode_t NEW_FILE_MODE = 0600;

QString tr(const char* text)
{
    return QCoreApplication::translate("InstallationLock", text);
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// flock's answers where the file system keeps no locks at all.
bool noLocksHere(int error)
{
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS || error == EINVAL;
}

// Gives the lock file the rights that the installation directory dir gives.
void giveDirectoryRights(int fd, const DirectoryRights& dir)
{
    struct stat file;
    if (::fstat(fd, &file) != 0)
        return;
    const uid_t owner = dir.lockFileOwner();
    if (owner != uid_t(-1) && owner != file.st_uid)
        ::fchown(fd, owner, gid_t(-1));
    giveRights(fd, file, dir.lockFile());
}

// A file at the lock's name that is plainly a lock file an earlier run left there: ours to bring
// to the directory's rights. A file with another link lives elsewhere too, one of another user is
// that user's, and one with content was never a lock file (nothing writes to one); none of them is
// ours to change, wherever it came from.
bool isEarlierLockFile(const struct stat& file, const DirectoryRights& dir)
{
    if (!S_ISREG(file.st_mode) || file.st_nlink != 1 || file.st_size != 0)
        return false;
    const uid_t self = ::geteuid();
    return file.st_uid == self || (self == 0 && file.st_uid == dir.owner());
}

// Makes the lock file at native whole before it has its name: an unnamed file in dirNative with
// the directory's rights and our lock on it, then linked into place. Whoever opens the name finds
// the rights it will keep, never our 0600 of a moment. Returns the locked descriptor; -1 with
// *existed when another file took the name first, -1 alone when this way is not open here (no
// unnamed files or no links on this file system, no /proc): the caller then makes the file by
// its name.
int makeLockFileWhole(const char* dirNative, const char* native, const DirectoryRights& dir, bool* existed)
{
    const int fd = ::open(dirNative, O_TMPFILE | O_RDWR | O_CLOEXEC, NEW_FILE_MODE);
    if (fd < 0)
        return -1;
    giveDirectoryRights(fd, dir);
    // Where the file system keeps no locks the file is made by its name, and the lock's own
    // attempt says so.
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) { }
    if (locked != 0) {
        ::close(fd);
        return -1;
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, native, AT_SYMLINK_FOLLOW) == 0)
        return fd;
    const int error = errno;
    ::close(fd);
    *existed = error == EEXIST;
    errno = error;
    return -1;
}

// Opens the lock file at native for writing, making it when there is none (with the rights of the
// directory dir where that is given; then it may come locked already, and *made is set). Sets
// *again when the file went between two steps and opening starts over; on failure errno says why
// and *existed whether a file (of any kind) was there.
int openLockFile(const char* dirNative, const char* native, const DirectoryRights* dir, bool* existed, bool* again,
                 bool* made)
{
    *existed = false;
    *again = false;
    *made = true;
    int fd = -1;
    if (dir) {
        fd = makeLockFileWhole(dirNative, native, *dir, existed);
        if (fd >= 0)
            return fd;
    }
    if (!*existed) {
        fd = ::open(native, O_CREAT | O_EXCL | OPEN_FLAGS, NEW_FILE_MODE);
        if (fd >= 0) {
            if (dir)
                giveDirectoryRights(fd, *dir);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        *existed = true;
    }
    *made = false;
    fd = ::open(native, OPEN_FLAGS);
    if (fd < 0 && errno == ENOENT)
        *again = true;
    return fd;
}

// Why the lock file at path cannot be opened for writing (error: open's errno).
QString whyNotOpened(const QString& path, int error, bool existed)
{
    const QString reason = QString::fromLocal8Bit(std::strerror(error));
    if (!existed)
        return tr("its lock file %1 cannot be created (%2)").arg(path, reason);
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return tr("its lock file %1 is not a regular file").arg(path);
        if ((error == EACCES || error == EPERM) && st.st_uid != ::geteuid()) {
            return tr("its lock file %1 belongs to %2 and may not be written by %3")
                .arg(path, userName(st.st_uid), userName(::geteuid()));
        }
    }
    return tr("its lock file %1 cannot be opened for writing (%2)").arg(path, reason);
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
    const QByteArray dirNative = QFile::encodeName(QDir(dir).absolutePath());
    DirectoryRights dirRights;
    const bool haveDir = dirRights.read(QDir(dir).absolutePath());
    int waited = 0;
    for (;;) {
        // Not inherited: the install commands and the programs started at the end must not keep
        // the installation locked after we are gone.
        bool existed = false;
        bool again = false;
        bool made = false;
        const int fd = openLockFile(dirNative.constData(), native.constData(), haveDir ? &dirRights : nullptr, &existed,
                                    &again, &made);
        if (fd < 0) {
            if (again)
                continue;
            m_failure = whyNotOpened(m_path, errno, existed);
            qDebug() << "Cannot open the installation lock:" << m_failure;
            return Result::Unusable;
        }
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            m_failure = tr("its lock file %1 is not a regular file").arg(m_path);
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
                m_failure = tr("its lock file %1 cannot be locked (%2)")
                                .arg(m_path, QString::fromLocal8Bit(std::strerror(error)));
                qDebug() << "Cannot lock the installation:" << m_failure;
                return noLocksHere(error) ? Result::NoLocking : Result::Unusable;
            }
            QThread::msleep(POLL_MS);
            waited += POLL_MS;
        }
        // The holder we waited for removes the file as it lets go; a lock on that removed file
        // guards nothing, so it is taken again on the file that now has the name.
        struct stat named;
        if (::lstat(native.constData(), &named) == 0 && sameFile(opened, named)) {
            if (!made && haveDir) {
                if (isEarlierLockFile(opened, dirRights)) {
                    // Left by an earlier run (or by an older updater, which let all read it): it
                    // gets the rights the directory gives now.
                    giveDirectoryRights(fd, dirRights);
                } else if (dirRights.letsInOthersThanWriters(opened)) {
                    m_failure = tr("its lock file %1 may be written by users who may not write the installation; "
                                   "remove that file and run the updater again")
                                    .arg(m_path);
                    qDebug() << "Cannot use the installation lock:" << m_failure;
                    ::close(fd);
                    return Result::Unusable;
                }
            }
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
    // Only the installation's own lock file, open for writing as we open it, is taken; a
    // descriptor that is something else is none of ours and is left alone.
    struct stat inherited, named;
    const int access = ::fcntl(fd, F_GETFL);
    if (access < 0 || (access & O_ACCMODE) != O_RDWR || ::fstat(fd, &inherited) != 0 || !S_ISREG(inherited.st_mode) ||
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
    // is free, and whoever opened the old one finds its lock stale and opens again. A file with
    // content and no other name was never a lock file (nothing writes to one) but someone's file
    // put at the name; it was only used, and its content stays.
    struct stat st;
    if (::fstat(m_fd, &st) != 0 || st.st_size == 0 || st.st_nlink > 1)
        ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
}

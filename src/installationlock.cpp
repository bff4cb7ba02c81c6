#include "installationlock.h"

#include "replacestaging.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const int POLL_MS = 50;

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    const QByteArray native = QFile::encodeName(m_path);
    int waited = 0;
    for (;;) {
        // Not inherited: the install commands and the programs started at the end must not keep
        // the installation locked after we are gone.
        const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            qDebug() << "Cannot open the installation lock" << m_path << std::strerror(errno);
            return Result::Unusable;
        }
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
            qDebug() << "The installation lock" << m_path << "is not a file of ours";
            ::close(fd);
            return Result::Unusable;
        }
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error != EWOULDBLOCK || waited >= waitMs) {
                ::close(fd);
                if (error != EWOULDBLOCK) {
                    qDebug() << "Cannot lock" << m_path << std::strerror(error);
                    return Result::Unusable;
                }
                return Result::HeldElsewhere;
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

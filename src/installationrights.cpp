#include "installationrights.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A new directory is its maker's alone until it has its rights: nobody else ever finds it with
// rights it will not keep.
const mode_t NEW_DIR_MODE = 0700;
// What a directory passes on to one made in it, besides the owner's full rights.
const mode_t SHARED_DIR_BITS = S_IRWXG | S_IRWXO | S_ISGID;

bool sameFile(const struct stat& st, const FileIdentity& id)
{
    return id.exists && st.st_dev == id.device && st.st_ino == id.inode;
}

// Gives the open file fd the group of the directory dir where it has another one; false when
// that group is not ours to give.
bool takeGroupOf(int fd, const struct stat& file, const struct stat& dir)
{
    return file.st_gid == dir.st_gid || ::fchown(fd, uid_t(-1), dir.st_gid) == 0;
}
}  // namespace

bool makeDirWithParentRights(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat parent;
    if (::stat(QFile::encodeName(QFileInfo(path).path()).constData(), &parent) != 0)
        return false;
    if (::mkdir(native.constData(), NEW_DIR_MODE) != 0)
        return false;
    // Opened without following a link: whatever another writer of the parent may have put at
    // the name since is not the directory we made, and is left as it is.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat made;
    if (fd < 0 || ::fstat(fd, &made) != 0 || made.st_uid != ::geteuid()) {
        qDebug() << "The new directory" << path << "is not ours to give rights to" << std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return true;
    }
    mode_t mode = S_IRWXU | (parent.st_mode & SHARED_DIR_BITS);
    // Where we are not in the parent's group the directory keeps ours, which must not get what
    // the parent gives its own.
    if (!takeGroupOf(fd, made, parent))
        mode &= ~S_IWGRP;
    if (::fchmod(fd, mode) != 0)
        qDebug() << "Cannot give" << path << "the rights of its parent" << std::strerror(errno);
    ::close(fd);
    return true;
}

FileIdentity fileIdentity(const QString& path)
{
    FileIdentity id;
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    return id;
}

void giveNewSettingsFileDirectoryRights(const QString& path, const FileIdentity& before)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat file, dir;
    // A file written in place is the one that was there, with the rights someone gave it; a file
    // of someone else's, or one linked elsewhere too, was not made by this run.
    const bool ours = ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && !sameFile(file, before) &&
        file.st_uid == ::geteuid() && file.st_nlink == 1;
    if (!ours || ::stat(QFile::encodeName(QFileInfo(path).path()).constData(), &dir) != 0) {
        ::close(fd);
        return;
    }
    mode_t write = S_IWUSR;
    if (dir.st_mode & S_IWGRP)
        write |= S_IWGRP;
    if (dir.st_mode & S_IWOTH)
        write |= S_IWOTH;
    if ((write & S_IWGRP) && !takeGroupOf(fd, file, dir))
        write &= ~S_IWGRP;
    // Each write bit's read bit is the next one up.
    const mode_t read = (file.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) | mode_t(write << 1);
    if (::fchmod(fd, read | write) != 0)
        qDebug() << "Cannot give" << path << "the rights of its directory" << std::strerror(errno);
    ::close(fd);
}

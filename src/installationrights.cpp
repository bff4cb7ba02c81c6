#include "installationrights.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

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

// Whether a file of group stays set-group-ID when we set its mode: the system clears the bit for
// anyone who is not in the file's group and is not root.
bool runnerIsIn(gid_t group)
{
    if (::geteuid() == 0 || ::getegid() == group)
        return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = ::getgroups(n, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[size_t(i)] == group)
            return true;
    }
    return false;
}

// The directory of path, opened to make or read things in it.
int openParent(const QString& path)
{
    return ::open(QFile::encodeName(QFileInfo(path).path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
}  // namespace

bool giveRights(int fd, const struct stat& current, const MadeRights& rights)
{
    const bool given =
        rights.group == gid_t(-1) || rights.group == current.st_gid || ::fchown(fd, uid_t(-1), rights.group) == 0;
    return ::fchmod(fd, given ? rights.mode : rights.modeWithoutGroup) == 0;
}

MadeRights rightsOfReplaced(mode_t installedMode, gid_t installedGroup, const mode_t* mode)
{
    MadeRights rights;
    rights.group = installedGroup;
    rights.mode = mode ? *mode : (installedMode & 0777);
    // Our own group must not be able to write what only the installed file's group could.
    rights.modeWithoutGroup = rights.mode & ~S_IWGRP;
    return rights;
}

FileIdentity fileIdentity(const QString& path)
{
    FileIdentity id;
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.group = st.st_gid;
    }
    return id;
}

DirectoryRights::DirectoryRights(const struct stat& dir)
    : m_Owner(dir.st_uid)
    , m_Group(dir.st_gid)
    , m_Mode(dir.st_mode & 07777)
{
}

bool DirectoryRights::read(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *this = DirectoryRights(st);
    return true;
}

MadeRights DirectoryRights::lockFile() const
{
    MadeRights rights;
    rights.mode = othersMayWrite() ? 0666 : groupMayWrite() ? 0660 : 0600;
    if (groupMayWrite())
        rights.group = m_Group;
    // Where anyone may write, the group's bits give nothing more.
    rights.modeWithoutGroup = othersMayWrite() ? rights.mode : 0600;
    return rights;
}

uid_t DirectoryRights::lockFileOwner() const
{
    return ::geteuid() == 0 ? m_Owner : uid_t(-1);
}

bool DirectoryRights::letsInOthersThanWriters(const struct stat& file) const
{
    if (othersMayWrite())
        return false;
    if (file.st_mode & S_IWOTH)
        return true;
    const bool groupWrites = groupMayWrite() && file.st_gid == m_Group;
    return (file.st_mode & S_IWGRP) && !groupWrites;
}

MadeRights DirectoryRights::newDirectory(const struct stat& made) const
{
    MadeRights rights;
    rights.group = m_Group;
    rights.mode = S_IRWXU | (m_Mode & SHARED_DIR_BITS);
    // Made in a set-group-ID directory, it has the group already, whether we are in it or not.
    if (made.st_gid == m_Group && !runnerIsIn(m_Group))
        rights.mode &= ~S_ISGID;
    rights.modeWithoutGroup = rights.mode & ~S_IWGRP;
    return rights;
}

MadeRights DirectoryRights::newFile(const mode_t* executableMode) const
{
    MadeRights rights;
    rights.group = m_Group;
    if (executableMode) {
        rights.mode = rights.modeWithoutGroup = *executableMode;
        return rights;
    }
    rights.mode = S_IRUSR | S_IWUSR;
    if (m_Mode & S_IXGRP)
        rights.mode |= S_IRGRP;
    if (m_Mode & S_IXOTH)
        rights.mode |= S_IROTH;
    rights.modeWithoutGroup = rights.mode & ~S_IRGRP;
    return rights;
}

MadeRights DirectoryRights::settingsFile(const struct stat& file, const FileIdentity& before) const
{
    mode_t write = S_IWUSR;
    if (groupMayWrite())
        write |= S_IWGRP;
    if (othersMayWrite())
        write |= S_IWOTH;
    const MadeRights fresh = newFile();
    const mode_t readBits = S_IRUSR | S_IRGRP | S_IROTH;
    const mode_t readers = before.exists ? (file.st_mode & readBits) : (fresh.mode & readBits);
    const mode_t readersWithoutGroup = before.exists ? readers : (fresh.modeWithoutGroup & readBits);
    // Each write bit's read bit is the next one up.
    const auto withWrite = [](mode_t read, mode_t write) { return read | write | mode_t(write << 1); };
    MadeRights rights;
    rights.group = groupMayWrite() || !before.exists ? m_Group : before.group;
    rights.mode = withWrite(readers, write);
    rights.modeWithoutGroup = withWrite(readersWithoutGroup, write & ~S_IWGRP);
    return rights;
}

bool makeDirWithParentRights(const QString& path)
{
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    const int parentFd = openParent(path);
    if (parentFd < 0)
        return false;
    struct stat parent;
    if (::fstat(parentFd, &parent) != 0 || ::mkdirat(parentFd, name.constData(), NEW_DIR_MODE) != 0) {
        const int error = errno;
        ::close(parentFd);
        errno = error;
        return false;
    }
    // Opened without following a link: whatever another writer of the parent may have put at
    // the name since is not the directory we made, and is left as it is.
    const int fd = ::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(parentFd);
    struct stat made;
    if (fd < 0 || ::fstat(fd, &made) != 0 || made.st_uid != ::geteuid()) {
        qDebug() << "The new directory" << path << "is not ours to give rights to" << std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return true;
    }
    if (!giveRights(fd, made, DirectoryRights(parent).newDirectory(made)))
        qDebug() << "Cannot give" << path << "the rights of its parent" << std::strerror(errno);
    ::close(fd);
    return true;
}

void giveNewSettingsFileDirectoryRights(const QString& path, const FileIdentity& before)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat file;
    // A file written in place is the one that was there, with the rights someone gave it; a file
    // of someone else's, or one linked elsewhere too, was not made by this run.
    const bool ours = ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && !sameFile(file, before) &&
        file.st_uid == ::geteuid() && file.st_nlink == 1;
    DirectoryRights dir;
    if (ours && dir.read(QFileInfo(path).path()) && !giveRights(fd, file, dir.settingsFile(file, before)))
        qDebug() << "Cannot give" << path << "the rights of its directory" << std::strerror(errno);
    ::close(fd);
}

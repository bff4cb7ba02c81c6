#include "rootonlytree.h"

#include <QFile>
#include <QFileInfo>

#include <acl/libacl.h>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <unistd.h>

namespace {
// The system follows at most 40 links in one path; so do we.
const int MAX_LINKS = 40;
// Each directory open in the walk holds a descriptor and a read buffer; no installation is nearly
// this deep, and the walk stays far below the descriptor limit.
const size_t MAX_OPEN = 256;
const int OPEN_DIR = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

QByteArray joined(const QByteArray& dir, const QByteArray& name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// The components of path that are left to resolve, the next one last.
void pushComponents(const QByteArray& path, std::vector<QByteArray>* todo)
{
    const QList<QByteArray> parts = path.split('/');
    for (auto it = parts.crbegin(); it != parts.crend(); ++it) {
        if (!it->isEmpty() && *it != ".")
            todo->push_back(*it);
    }
}

bool aclWrites(acl_entry_t entry)
{
    acl_permset_t perms;
    return acl_get_permset(entry, &perms) == 0 && acl_get_perm(perms, ACL_WRITE) == 1;
}

// Who the access ACL of the directory open as fd, with status st, lets write it besides root:
// a named user or group, or the owning group other than 0, each only as far as the mask lets them.
// False when the ACL cannot be read.
bool aclWriter(int fd, const struct stat& st, OtherWriter::Kind* kind, unsigned* id)
{
    acl_t acl = acl_get_fd(fd);
    if (!acl)
        return false;
    bool maskWrites = true;
    *kind = OtherWriter::Kind::None;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0)
            continue;
        const bool writes = aclWrites(entry);
        if (tag == ACL_MASK) {
            maskWrites = writes;
            continue;
        }
        if (!writes || *kind != OtherWriter::Kind::None)
            continue;
        if (tag == ACL_GROUP_OBJ && st.st_gid != 0) {
            *kind = OtherWriter::Kind::Group;
            *id = st.st_gid;
        } else if (tag == ACL_USER || tag == ACL_GROUP) {
            void* qualifier = acl_get_qualifier(entry);
            if (!qualifier)
                continue;
            // Root itself, or root's own group 0 as the directory's group would be.
            const unsigned named =
                tag == ACL_USER ? unsigned(*static_cast<uid_t*>(qualifier)) : unsigned(*static_cast<gid_t*>(qualifier));
            acl_free(qualifier);
            if (named != 0) {
                *kind = tag == ACL_USER ? OtherWriter::Kind::User : OtherWriter::Kind::Group;
                *id = named;
            }
        }
    }
    acl_free(acl);
    if (!maskWrites)
        *kind = OtherWriter::Kind::None;
    return true;
}

RootOnlyTree::DirId idOf(const struct stat& st)
{
    return {st.st_dev, st.st_ino};
}

bool contains(const std::vector<RootOnlyTree::DirId>& ids, const RootOnlyTree::DirId& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}
}  // namespace

OtherWriter RootOnlyTree::tree(const QString& dir)
{
    *this = RootOnlyTree();
    QByteArray resolved;
    if (walkPath(QFile::encodeName(QFileInfo(dir).absoluteFilePath()), &resolved) && !resolved.isEmpty())
        walkTree(resolved);
    return m_Found;
}

OtherWriter RootOnlyTree::path(const QString& dir)
{
    *this = RootOnlyTree();
    QByteArray resolved;
    walkPath(QFile::encodeName(QFileInfo(dir).absoluteFilePath()), &resolved);
    return m_Found;
}

bool RootOnlyTree::walkPath(const QByteArray& path, QByteArray* resolved)
{
    resolved->clear();
    QByteArray current = "/";
    struct stat dir;
    if (!openAndCheck(current, &dir, true))
        return false;
    std::vector<QByteArray> todo;
    pushComponents(path, &todo);
    int links = 0;
    while (!todo.empty()) {
        const QByteArray name = todo.back();
        todo.pop_back();
        if (name == "..") {
            // Back to a directory already looked at on the way.
            current.truncate(std::max(1, current.lastIndexOf('/')));
            if (::lstat(current.constData(), &dir) != 0)
                return found(OtherWriter::Kind::Unreadable, 0, current, errno);
            continue;
        }
        const QByteArray next = joined(current, name);
        struct stat entry;
        if (::lstat(next.constData(), &entry) != 0) {
            // Nothing there: nothing of ours will be either, before a directory on the way that
            // only root may write has it.
            if (errno == ENOENT || errno == ENOTDIR)
                return true;
            return found(OtherWriter::Kind::Unreadable, 0, next, errno);
        }
        if (S_ISLNK(entry.st_mode)) {
            // Where everyone may add entries (the sticky bit keeps them from root's), a link of
            // someone else's can be made to lead elsewhere at any time.
            if ((dir.st_mode & S_IWOTH) && entry.st_uid != 0)
                return found(OtherWriter::Kind::Owner, entry.st_uid, next);
            if (++links > MAX_LINKS)
                return found(OtherWriter::Kind::Unreadable, 0, next, ELOOP);
            QByteArray target(int(entry.st_size) + 1, '\0');
            const ssize_t n = ::readlink(next.constData(), target.data(), size_t(target.size()));
            if (n < 0 || n >= target.size())
                return found(OtherWriter::Kind::Unreadable, 0, next, n < 0 ? errno : EAGAIN);
            target.truncate(int(n));
            pushComponents(target, &todo);
            if (target.startsWith('/')) {
                current = "/";
                if (::lstat(current.constData(), &dir) != 0)
                    return found(OtherWriter::Kind::Unreadable, 0, current, errno);
            }
            continue;
        }
        if (!S_ISDIR(entry.st_mode))
            return true;
        if (!openAndCheck(next, &dir, true))
            return false;
        current = next;
    }
    *resolved = current;
    return true;
}

bool RootOnlyTree::openAndCheck(const QByteArray& path, struct stat* st, bool onTheWay)
{
    const int fd = ::open(path.constData(), OPEN_DIR);
    if (fd < 0)
        return found(OtherWriter::Kind::Unreadable, 0, path, errno);
    const bool ok = ::fstat(fd, st) == 0 ? checkDirectory(path, fd, *st, onTheWay)
                                         : found(OtherWriter::Kind::Unreadable, 0, path, errno);
    ::close(fd);
    return ok;
}

bool RootOnlyTree::checkDirectory(const QByteArray& path, int fd, const struct stat& st, bool onTheWay)
{
    if (st.st_uid != 0)
        return found(OtherWriter::Kind::Owner, st.st_uid, path);
    if ((st.st_mode & S_IWOTH) && !(onTheWay && (st.st_mode & S_ISVTX)))
        return found(OtherWriter::Kind::Everyone, 0, path);
    const int extended = acl_extended_fd(fd);
    if (extended < 0 && errno != ENOTSUP && errno != ENOSYS)
        return found(OtherWriter::Kind::Unreadable, 0, path, errno);
    if (extended != 1) {
        // Root's own group 0 is root's: root's umask 002 gives it write in what root makes.
        if ((st.st_mode & S_IWGRP) && st.st_gid != 0)
            return found(OtherWriter::Kind::Group, st.st_gid, path);
        return true;
    }
    // With an ACL the group bits are its mask, and group 0 says nothing of the users and groups
    // the ACL names.
    OtherWriter::Kind kind;
    unsigned id = 0;
    if (!aclWriter(fd, st, &kind, &id))
        return found(OtherWriter::Kind::Unreadable, 0, path, errno);
    return kind == OtherWriter::Kind::None || found(kind, id, path);
}

bool RootOnlyTree::walkTree(const QByteArray& dir)
{
    const int fd = ::open(dir.constData(), OPEN_DIR);
    if (fd < 0)
        return found(OtherWriter::Kind::Unreadable, 0, dir, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return found(OtherWriter::Kind::Unreadable, 0, dir, error);
    }
    if (!checkDirectory(dir, fd, st, false)) {
        ::close(fd);
        return false;
    }
    // A link back into a tree that is being walked, or was, leads to nothing new.
    if (contains(m_Walked, idOf(st)) || contains(m_Open, idOf(st))) {
        ::close(fd);
        return true;
    }
    m_Walked.push_back(idOf(st));
    QByteArray path = dir;
    return walkBelow(fd, st, path);
}

bool RootOnlyTree::walkBelow(int fd, const struct stat& st, QByteArray& path)
{
    if (m_Open.size() >= MAX_OPEN) {
        ::close(fd);
        return found(OtherWriter::Kind::Unreadable, 0, path, ELOOP);
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        return found(OtherWriter::Kind::Unreadable, 0, path, error);
    }
    m_Open.push_back(idOf(st));
    const int length = path.size();
    bool ok = true;
    while (ok) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                ok = found(OtherWriter::Kind::Unreadable, 0, path, errno);
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // Only where the file system does not say what an entry is does the walk look at it.
            struct stat unknown;
            if (::fstatat(::dirfd(dir), name, &unknown, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISDIR(unknown.st_mode) ? DT_DIR : S_ISLNK(unknown.st_mode) ? DT_LNK : DT_REG;
        }
        if (type != DT_DIR && type != DT_LNK)
            continue;
        path.truncate(length);
        path += '/';
        path += name;
        if (type == DT_LNK) {
            ok = followLink(path);
            continue;
        }
        const int child = ::openat(::dirfd(dir), name, OPEN_DIR);
        if (child < 0) {
            if (errno != ENOENT)
                ok = found(OtherWriter::Kind::Unreadable, 0, path, errno);
            continue;
        }
        struct stat childSt;
        if (::fstat(child, &childSt) != 0) {
            ok = found(OtherWriter::Kind::Unreadable, 0, path, errno);
            ::close(child);
            continue;
        }
        if (!checkDirectory(path, child, childSt, false)) {
            ok = false;
            ::close(child);
            continue;
        }
        // A mount that leads back up to a directory open now would have the walk go round.
        if (contains(m_Open, idOf(childSt))) {
            ::close(child);
            continue;
        }
        ok = walkBelow(child, childSt, path);
    }
    path.truncate(length);
    ::closedir(dir);
    m_Open.pop_back();
    return ok;
}

bool RootOnlyTree::followLink(const QByteArray& path)
{
    struct stat target;
    // A link to a file or to nothing leads to no directory that the update could write in.
    if (::stat(path.constData(), &target) != 0 || !S_ISDIR(target.st_mode))
        return true;
    QByteArray resolved;
    if (!walkPath(path, &resolved))
        return false;
    return resolved.isEmpty() || walkTree(resolved);
}

bool RootOnlyTree::found(OtherWriter::Kind kind, unsigned id, const QByteArray& path, int error)
{
    m_Found.kind = kind;
    m_Found.id = id;
    m_Found.error = error;
    m_Found.directory = QFile::decodeName(path);
    return false;
}

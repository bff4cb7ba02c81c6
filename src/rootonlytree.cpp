#include "rootonlytree.h"

#include <QFile>
#include <QFileInfo>

#include <acl/libacl.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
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

bool unsupported(int error)
{
    return error == ENOTSUP || error == ENOSYS;
}

// Who the ACL acl of the directory or file with status st lets write besides root: a named user or
// group, or the owning group other than 0. An access ACL's mask limits each of them. A default
// ACL's does not: it is the mask of what is made there only until that is given its group bits
// (root's run gives the bits of the directory), which set the mask anew; and its entry for others
// lets everyone write what is made there.
void aclWriter(acl_t acl, const struct stat& st, bool isDefault, OtherWriter::Kind* kind, unsigned* id)
{
    bool maskWrites = true;
    *kind = OtherWriter::Kind::None;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0)
            continue;
        const bool writes = aclWrites(entry);
        if (tag == ACL_MASK) {
            maskWrites = writes || isDefault;
            continue;
        }
        if (!writes || *kind != OtherWriter::Kind::None)
            continue;
        if (tag == ACL_GROUP_OBJ && st.st_gid != 0) {
            *kind = OtherWriter::Kind::Group;
            *id = st.st_gid;
        } else if (tag == ACL_OTHER && isDefault) {
            *kind = OtherWriter::Kind::Everyone;
            *id = 0;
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
    if (!maskWrites && *kind != OtherWriter::Kind::Everyone)
        *kind = OtherWriter::Kind::None;
}

// The default ACL of the directory open as fd, at path; null with errno 0 where it has none.
acl_t defaultAcl(int fd, const QByteArray& path)
{
    const ssize_t size = ::fgetxattr(fd, "system.posix_acl_default", nullptr, 0);
    if (size <= 0) {
        if (size == 0 || errno == ENODATA || unsupported(errno))
            errno = 0;
        return nullptr;
    }
    // libacl reads a default ACL only by name: the descriptor's own, where /proc is there.
    char own[40];
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
    acl_t acl = ::acl_get_file(own, ACL_TYPE_DEFAULT);
    if (!acl && errno == ENOENT)
        acl = ::acl_get_file(path.constData(), ACL_TYPE_DEFAULT);
    return acl;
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

OtherWriter RootOnlyTree::directory(const QString& dir)
{
    *this = RootOnlyTree();
    const QByteArray native = QFile::encodeName(dir);
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return m_Found;
    struct stat st;
    if (::fstat(fd, &st) == 0)
        checkDirectory(native, fd, st, Role::InTree);
    ::close(fd);
    return m_Found;
}

OtherWriter RootOnlyTree::tree(const QString& dir, const QString& ownRules)
{
    *this = RootOnlyTree();
    QByteArray resolved;
    if (walkPath(QFile::encodeName(QFileInfo(dir).absoluteFilePath()), &resolved) && !resolved.isEmpty()) {
        if (!ownRules.isEmpty())
            m_OwnRules = joined(resolved, QFile::encodeName(ownRules));
        walkTree(resolved);
    }
    return m_Found;
}

OtherWriter RootOnlyTree::path(const QString& dir)
{
    *this = RootOnlyTree();
    QByteArray resolved;
    struct stat st;
    if (walkPath(QFile::encodeName(QFileInfo(dir).absoluteFilePath()), &resolved) && !resolved.isEmpty())
        openAndCheck(resolved, &st, Role::MadeIn);
    return m_Found;
}

bool RootOnlyTree::walkPath(const QByteArray& path, QByteArray* resolved)
{
    resolved->clear();
    QByteArray current = "/";
    struct stat dir;
    if (!openAndCheck(current, &dir, Role::OnTheWay))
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
            // Nothing there yet: whoever may add entries to the directory may make it, and where
            // everyone may (the sticky bit keeps only root's own entries from them), anyone.
            if (errno == ENOENT || errno == ENOTDIR)
                return !(dir.st_mode & S_IWOTH) || found(OtherWriter::Kind::Missing, 0, next);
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
            if (n < 0)
                return found(OtherWriter::Kind::Unreadable, 0, next, errno);
            // Shorter or longer than its status says, as where procfs makes links up as it is
            // asked: not a target to go by.
            if (n != entry.st_size)
                return found(OtherWriter::Kind::UnreadableLink, 0, next);
            target.truncate(int(n));
            pushComponents(target, &todo);
            if (target.startsWith('/')) {
                current = "/";
                if (::lstat(current.constData(), &dir) != 0)
                    return found(OtherWriter::Kind::Unreadable, 0, current, errno);
            }
            continue;
        }
        if (!S_ISDIR(entry.st_mode)) {
            // Where path goes on below a file, there is nothing, unless the file's owner may put a
            // directory in its place.
            if (!todo.empty())
                return !(dir.st_mode & S_IWOTH) || entry.st_uid == 0 ||
                    found(OtherWriter::Kind::Owner, entry.st_uid, next);
            return checkFile(next, entry);
        }
        if (!openAndCheck(next, &dir, Role::OnTheWay))
            return false;
        current = next;
    }
    *resolved = current;
    return true;
}

bool RootOnlyTree::openAndCheck(const QByteArray& path, struct stat* st, Role role)
{
    const int fd = ::open(path.constData(), OPEN_DIR);
    if (fd < 0)
        return found(OtherWriter::Kind::Unreadable, 0, path, errno);
    const bool ok = ::fstat(fd, st) == 0 ? checkDirectory(path, fd, *st, role)
                                         : found(OtherWriter::Kind::Unreadable, 0, path, errno);
    ::close(fd);
    return ok;
}

bool RootOnlyTree::checkDirectory(const QByteArray& path, int fd, const struct stat& st, Role role)
{
    if (st.st_uid != 0)
        return found(OtherWriter::Kind::Owner, st.st_uid, path);
    if ((st.st_mode & S_IWOTH) && !(role != Role::InTree && (st.st_mode & S_ISVTX)))
        return found(OtherWriter::Kind::Everyone, 0, path);
    const int extended = acl_extended_fd(fd);
    if (extended < 0 && !unsupported(errno))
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
    acl_t acl = acl_get_fd(fd);
    if (!acl)
        return found(OtherWriter::Kind::Unreadable, 0, path, errno);
    aclWriter(acl, st, false, &kind, &id);
    acl_free(acl);
    if (kind != OtherWriter::Kind::None)
        return found(kind, id, path);
    // What root makes in a directory takes its default ACL's entries; on the way it makes nothing.
    if (role == Role::OnTheWay)
        return true;
    acl = defaultAcl(fd, path);
    if (!acl)
        return errno == 0 || found(OtherWriter::Kind::Unreadable, 0, path, errno);
    aclWriter(acl, st, true, &kind, &id);
    acl_free(acl);
    return kind == OtherWriter::Kind::None || found(kind, id, path, 0, true);
}

bool RootOnlyTree::checkFile(const QByteArray& path, const struct stat& st)
{
    if (checkFileRights(path, st))
        return true;
    m_Found.fileType = st.st_mode & S_IFMT;
    return false;
}

bool RootOnlyTree::checkFileRights(const QByteArray& path, const struct stat& st)
{
    if (st.st_uid != 0)
        return found(OtherWriter::Kind::Owner, st.st_uid, path);
    if (st.st_mode & S_IWOTH)
        return found(OtherWriter::Kind::Everyone, 0, path);
    // The group bits are the mask where the file has an ACL: without write there, no entry of it
    // writes, and only the few files with it are worth reading an ACL of.
    if (!(st.st_mode & S_IWGRP))
        return true;
    // Most such files (root's umask 002) have no ACL, which one look at its name tells.
    const bool hasAcl = ::lgetxattr(path.constData(), "system.posix_acl_access", nullptr, 0) >= 0;
    if (!hasAcl && errno != ENODATA && !unsupported(errno))
        return found(OtherWriter::Kind::Unreadable, 0, path, errno);
    acl_t acl = hasAcl ? acl_get_file(path.constData(), ACL_TYPE_ACCESS) : nullptr;
    if (!acl) {
        if (hasAcl && !unsupported(errno))
            return found(OtherWriter::Kind::Unreadable, 0, path, errno);
        return st.st_gid == 0 || found(OtherWriter::Kind::Group, st.st_gid, path);
    }
    OtherWriter::Kind kind;
    unsigned id = 0;
    aclWriter(acl, st, false, &kind, &id);
    acl_free(acl);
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
    if (!checkDirectory(dir, fd, st, Role::InTree)) {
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
        return found(OtherWriter::Kind::TooDeep, unsigned(MAX_OPEN), path);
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
        path.truncate(length);
        path += '/';
        path += name;
        unsigned char type = entry->d_type;
        struct stat file;
        if (type != DT_DIR && type != DT_LNK) {
            // A file's status is the one look at it the walk takes (its ACL only where it may
            // let others write); an entry of unknown type is looked at to learn what it is.
            if (::fstatat(::dirfd(dir), name, &file, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT)
                    ok = found(OtherWriter::Kind::Unreadable, 0, path, errno);
                continue;
            }
            type = S_ISDIR(file.st_mode) ? DT_DIR : S_ISLNK(file.st_mode) ? DT_LNK : DT_REG;
        }
        // FIFOs, sockets and device nodes too: what opens them by name gets what their writers give.
        if (type == DT_REG) {
            ok = path == m_OwnRules || checkFile(path, file);
            continue;
        }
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
        if (!checkDirectory(path, child, childSt, Role::InTree)) {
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
    // Resolved from / as the system would: a link to nothing is judged by who may make its target,
    // a link to a file by the file.
    QByteArray resolved;
    if (!walkPath(path, &resolved))
        return false;
    return resolved.isEmpty() || walkTree(resolved);
}

bool RootOnlyTree::found(OtherWriter::Kind kind, unsigned id, const QByteArray& path, int error, bool inherited)
{
    m_Found.kind = kind;
    m_Found.id = id;
    m_Found.error = error;
    m_Found.inherited = inherited;
    m_Found.fileType = 0;
    m_Found.path = QFile::decodeName(path);
    return false;
}

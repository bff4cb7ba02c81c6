#include "linkguard.h"

#include "username.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>

namespace {
// As many links on one way as the system follows before it gives up with ELOOP.
const int MAX_LINKS = 40;

QStringList namesOf(const QString& path)
{
    // "." and empty names stay where they are; ".." is left to the walk, which goes up from where
    // the links before it led, as the system does.
    QStringList names = QFileInfo(path).absoluteFilePath().split('/', Qt::SkipEmptyParts);
    names.removeAll(QStringLiteral("."));
    return names;
}

QString childPath(const QString& dir, const QString& name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}
}  // namespace

LinkGuard::LinkGuard(uid_t runner)
    : m_Runner(runner)
{
}

bool LinkGuard::othersMayWrite(const struct stat& dir, uid_t runner)
{
    return (dir.st_uid != runner && dir.st_uid != 0) || (dir.st_mode & (S_IWGRP | S_IWOTH));
}

QString LinkGuard::otherWriters(const struct stat& dir, uid_t runner)
{
    if (dir.st_mode & S_IWOTH)
        return QCoreApplication::translate("LinkGuard", "every user");
    QStringList writers;
    if (dir.st_uid != runner && dir.st_uid != 0)
        writers << userName(dir.st_uid);
    if (dir.st_mode & S_IWGRP)
        writers << QCoreApplication::translate("LinkGuard", "the members of group %1").arg(groupName(dir.st_gid));
    return writers.join(QCoreApplication::translate("LinkGuard", " and "));
}

bool LinkGuard::mayFollow(const struct stat& dir, uid_t linkOwner, uid_t runner)
{
    return linkOwner == runner || linkOwner == dir.st_uid || !othersMayWrite(dir, runner);
}

bool LinkGuard::checkFile(const QString& path)
{
    const QStringList names = namesOf(path);
    Place at;
    if (!placeOf(names, names.size() - 1, &at))
        return false;
    return names.isEmpty() || walk(&at, {names.last()}, true);
}

bool LinkGuard::checkWay(const QString& path)
{
    const QStringList names = namesOf(path);
    Place at;
    return placeOf(names, names.size() - 1, &at);
}

QString LinkGuard::refusal() const
{
    if (m_Link.isEmpty())
        return QString();
    return QCoreApplication::translate("LinkGuard",
                                       "The symbolic link %1 belongs to %2, neither to %3 nor to the owner of its "
                                       "directory, which %4 may write too: the update does not follow it.")
        .arg(m_Link, userName(m_LinkOwner), userName(m_Runner), otherWriters(m_LinkDir, m_Runner));
}

LinkGuard::Place LinkGuard::root() const
{
    Place place;
    place.path = "/";
    place.found = ::lstat("/", &place.st) == 0;
    return place;
}

bool LinkGuard::placeOf(const QStringList& names, int count, Place* place)
{
    if (count <= 0) {
        *place = root();
        return true;
    }
    const QString key = names.mid(0, count).join('/');
    const auto known = m_Places.constFind(key);
    if (known != m_Places.constEnd()) {
        *place = known.value();
        return true;
    }
    if (!placeOf(names, count - 1, place) || !walk(place, {names.at(count - 1)}, true))
        return false;
    m_Places.insert(key, *place);
    return true;
}

bool LinkGuard::walk(Place* at, QStringList names, bool followLast)
{
    int links = 0;
    while (!names.isEmpty() && at->found) {
        const QString name = names.takeFirst();
        if (name.isEmpty() || name == ".")
            continue;
        if (name == "..") {
            at->path = QFileInfo(at->path).path();
            at->found = ::lstat(QFile::encodeName(at->path).constData(), &at->st) == 0;
            continue;
        }
        const QString path = childPath(at->path, name);
        const QByteArray encoded = QFile::encodeName(path);
        struct stat st;
        // Nothing there: whatever the run makes there, it makes itself, relative to the directory
        // it holds. Anything else the system would refuse on the way anyway.
        if (::lstat(encoded.constData(), &st) != 0) {
            at->found = false;
            break;
        }
        if (S_ISLNK(st.st_mode) && (!names.isEmpty() || followLast)) {
            if (!mayFollow(at->st, st.st_uid, m_Runner)) {
                m_Link = path;
                m_LinkOwner = st.st_uid;
                m_LinkDir = at->st;
                return false;
            }
            char target[PATH_MAX + 1];
            const ssize_t n = ::readlink(encoded.constData(), target, sizeof(target));
            // The system gives up on such a way itself.
            if (++links > MAX_LINKS || n <= 0 || size_t(n) >= sizeof(target)) {
                at->found = false;
                break;
            }
            const QString to = QFile::decodeName(QByteArray(target, int(n)));
            if (to.startsWith('/'))
                *at = root();
            names = to.split('/', Qt::SkipEmptyParts) + names;
            continue;
        }
        at->path = path;
        at->st = st;
        // A file on the way ends it (ENOTDIR); the file itself is the way's end.
        at->found = S_ISDIR(st.st_mode) || names.isEmpty();
    }
    return true;
}

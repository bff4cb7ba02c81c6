#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// In a shared installation any writer may rename any entry and put a symbolic link in its place,
// pointing wherever the runner, and not its maker, may write: a run that follows it writes the
// runner's own files with the update's bytes. The kernel's protected_symlinks rule keeps a link
// out of the way where others may make one (it follows a link in a sticky world-writable directory
// only where the link is the follower's or the directory owner's), but only where it is switched
// on, and only in sticky world-writable directories. The same rule applies here to every directory
// that users other than the runner may write, on the whole way from / to each file a run writes,
// replaces or deletes: a user's own link, and an administrator's in a tree that only root may
// write, are followed as ever. Root is nobody's other writer here: root may do anything anyway,
// and where only the runner and root may write a directory, the owner of a link there (one that
// root unpacked with its maker's owner, say) cannot change it.
class LinkGuard
{
public:
    explicit LinkGuard(uid_t runner = ::geteuid());

    // Whether users other than runner and root may make, rename or remove entries in the
    // directory of status dir: its owner where that is neither, and its group or everyone where
    // they have write. With an access ACL the group bits are its mask, so no named user or group
    // writes where they do not.
    static bool othersMayWrite(const struct stat& dir, uid_t runner);
    // Who those others are, as the refusal names them.
    static QString otherWriters(const struct stat& dir, uid_t runner);
    // Whether runner may follow a link owned by linkOwner in the directory of status dir.
    static bool mayFollow(const struct stat& dir, uid_t linkOwner, uid_t runner);

    // The way to a file the run writes through its name (a settings file): every link on the way
    // and the file itself where it is a link. False where one may not be followed (see refusal).
    bool checkFile(const QString& path);
    // The way to a file the run replaces or removes as a name (a link there is replaced or removed
    // itself): every link in the directories on the way to it.
    bool checkWay(const QString& path);

    // The link that the last failed check found, and its owner.
    QString link() const { return m_Link; }
    uid_t linkOwner() const { return m_LinkOwner; }
    // What the run tells its user about that link.
    QString refusal() const;

private:
    // A directory reached on a way, as the system resolves it.
    struct Place
    {
        QString path;  // without links
        struct stat st = {};
        bool found = false;  // false: the way ends before it (nothing there yet, or not a directory)
    };

    Place root() const;
    bool placeOf(const QStringList& names, int count, Place* place);
    bool walk(Place* at, QStringList names, bool followLast);

    const uid_t m_Runner;
    // The directories found so far, by the names that lead to them: the files of one directory
    // share the way to it.
    QHash<QString, Place> m_Places;
    QString m_Link;
    uid_t m_LinkOwner = uid_t(-1);
    // The directory that holds m_Link.
    struct stat m_LinkDir = {};
};

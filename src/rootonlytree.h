#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

// Root's run writes where the installation's directories lead and starts programs from its work
// directory with rights that nobody else has. Whoever else may write one of those directories, or
// one on the way to them, can put a link or a program of theirs at a name that root's run is about
// to write or start, or swap a whole tree for another once it has been looked at; so root works
// only in trees that root alone may write, and the path to them too.

// Someone besides root who may write a directory, and the first directory found so.
struct OtherWriter
{
    enum class Kind {
        None,  // root alone may write every directory looked at
        Owner,  // the directory's owner (id: a uid)
        User,  // a user that the directory's access ACL names (id: a uid)
        Group,  // the members of the directory's group, or of a group its ACL names (id: a gid)
        Everyone,
        Unreadable,  // who may write the directory could not be read (error: an errno)
    };
    Kind kind = Kind::None;
    unsigned id = 0;
    int error = 0;
    QString directory;
};

// Finds directories that someone besides root may write: owned by another user, writable by a
// group other than root's own group 0, by everyone, or by a user or group that an access ACL names.
// Only directories are looked at (a walk reads their entries' types, it does not look at files),
// links are never followed into a walk, and a link to a directory is looked at where it leads.
class RootOnlyTree
{
public:
    // The first other writer of the directory dir (where a link there leads), of every directory
    // below it, and of every directory on the way from / to each of them. A directory writable by
    // everyone with the sticky bit (such as /tmp) is fine on the way, where nobody may take away
    // or rename root's entries, but not in the tree itself, where anyone may add their own. A
    // dir that does not exist has no other writer.
    OtherWriter tree(const QString& dir);

    // The first other writer of dir and of the directories on the way to it, dir taken as a
    // directory on the way (the sticky bit lets everyone write it): where root makes a directory
    // of its own, its path.
    OtherWriter path(const QString& dir);

    // A directory by its device and inode.
    using DirId = std::pair<dev_t, ino_t>;

private:
    // Resolves path from / as the system does, link by link, checking each directory it passes and
    // each link in a directory that everyone may write; the directory that path leads to goes to
    // *resolved (which stays empty where path leads to no directory). False when an other writer
    // was found.
    bool walkPath(const QByteArray& path, QByteArray* resolved);
    // The directory at path, a directory on the way or one of the tree; its status goes to *st.
    bool openAndCheck(const QByteArray& path, struct stat* st, bool onTheWay);
    // The directory open as fd, with status st, at path.
    bool checkDirectory(const QByteArray& path, int fd, const struct stat& st, bool onTheWay);
    // The directory at dir, the top of a tree, and every directory below it.
    bool walkTree(const QByteArray& dir);
    // Every directory below the one open as fd (which it takes), with status st, at path.
    bool walkBelow(int fd, const struct stat& st, QByteArray& path);
    // A link of the tree at path: where it leads to a directory, the way there and that tree.
    bool followLink(const QByteArray& path);
    // Records the other writer; false, to end the walk.
    bool found(OtherWriter::Kind kind, unsigned id, const QByteArray& path, int error = 0);

    OtherWriter m_Found;
    // The directories open in the walk now (the system keeps one descriptor and buffer for each),
    // to find a mount that leads back to one of them and to bound the walk's depth.
    std::vector<DirId> m_Open;
    // The trees walked, so that links leading into one already walked (or round) end there.
    std::vector<DirId> m_Walked;
};

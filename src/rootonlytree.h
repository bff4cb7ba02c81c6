#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

// Root's run writes where the installation's directories lead, starts programs from its work
// directory with rights that nobody else has, and starts the client that loads its libraries from
// the installation. Whoever else may write one of those directories or files, or a directory on
// the way to them, or make a name there that does not exist yet, can put a link or a program of
// theirs at a name that root's run is about to write or start, or swap a whole tree for another
// once it has been looked at; so root works only in trees that root alone may write, and the path
// to them too.

// Someone besides root who may write a directory or file, and the first one found so.
struct OtherWriter
{
    enum class Kind {
        None,  // root alone may write everything looked at
        Owner,  // the owner of the directory or file (id: a uid)
        User,  // a user that an ACL of it names (id: a uid)
        Group,  // the members of its group, or of a group its ACL names (id: a gid)
        Everyone,
        // A name on the way that does not exist, in a directory where everyone may make it.
        Missing,
        // The tree goes on below path, deeper than the walk looks (id: the number of levels).
        TooDeep,
        // Where the link at path leads could not be read in full.
        UnreadableLink,
        Unreadable,  // who may write path could not be read (error: an errno)
    };
    Kind kind = Kind::None;
    unsigned id = 0;
    int error = 0;
    // The writer is given their rights by the directory's default ACL, in whatever is made in it.
    bool inherited = false;
    // The kind of entry at path (S_IFMT bits) where it was judged as a file: a regular file, or a
    // FIFO, socket or device node, which a program opens by name as one. 0 otherwise.
    mode_t fileType = 0;
    QString path;
};

// Finds directories and files that someone besides root may write: owned by another user,
// writable by a group other than root's own group 0, by everyone, or by a user or group that an
// access ACL names, or directories whose default ACL gives such a user or group, or everyone,
// write in what is made in them. A walk reads its directories' entries, looks at every entry,
// and follows no link into it; a link is looked at where it leads, whatever is there, and so is
// the way there. An entry that is neither a directory nor a link is judged as a file: a client
// that opens or loads a FIFO, socket or device node by its name reads whatever its writers give.
class RootOnlyTree
{
public:
    // The other writer of the directory dir (where a link there leads) itself, as the top of a tree.
    // A dir that cannot be read has none.
    OtherWriter directory(const QString& dir);

    // The first other writer of dir (where a link there leads), of every directory and file
    // below it, and of every directory on the way from / to each of them. A directory writable by
    // everyone with the sticky bit (such as /tmp) is fine on the way, where nobody may take away
    // or rename root's entries, but not in the tree itself, where anyone may add their own. A name
    // that does not exist passes only where nobody but root could make it. An entry named
    // ownRules directly in dir is left to the rules of its own (the installation's lock file,
    // which refuses anything but a regular file of its own).
    OtherWriter tree(const QString& dir, const QString& ownRules = QString());

    // The first other writer of dir and of the directories on the way to it, dir taken as a
    // directory on the way (the sticky bit lets everyone write it) whose default ACL counts: where
    // root makes a directory of its own, its path.
    OtherWriter path(const QString& dir);

    // A directory by its device and inode.
    using DirId = std::pair<dev_t, ino_t>;

private:
    // How a directory is looked at.
    enum class Role {
        OnTheWay,  // passed through: the sticky bit lets everyone write it, its default ACL is not used
        MadeIn,  // root makes its work directory there: as on the way, but its default ACL counts
        InTree,  // a directory of the tree
    };

    // Resolves path from / as the system does, link by link, checking each directory it passes,
    // each link in a directory that everyone may write, each name that does not exist and the file
    // path leads to; the directory that path leads to goes to *resolved (which stays empty where
    // path leads to no directory). False when an other writer was found.
    bool walkPath(const QByteArray& path, QByteArray* resolved);
    // The directory at path; its status goes to *st.
    bool openAndCheck(const QByteArray& path, struct stat* st, Role role);
    // The directory open as fd, with status st, at path.
    bool checkDirectory(const QByteArray& path, int fd, const struct stat& st, Role role);
    // The file (any entry but a directory or a link) with status st at path.
    bool checkFile(const QByteArray& path, const struct stat& st);
    // checkFile's rules; checkFile adds the kind of entry to what they find.
    bool checkFileRights(const QByteArray& path, const struct stat& st);
    // The directory at dir, the top of a tree, and every directory and file below it.
    bool walkTree(const QByteArray& dir);
    // Every entry below the directory open as fd (which it takes), with status st,
    // at path.
    bool walkBelow(int fd, const struct stat& st, QByteArray& path);
    // A link of the tree at path: the way to where it leads, and the file or tree there.
    bool followLink(const QByteArray& path);
    // Records the other writer; false, to end the walk.
    bool found(OtherWriter::Kind kind, unsigned id, const QByteArray& path, int error = 0, bool inherited = false);

    OtherWriter m_Found;
    // The path of the file that tree() leaves to its own rules, as the walk finds it.
    QByteArray m_OwnRules;
    // The directories open in the walk now (the system keeps one descriptor and buffer for each),
    // to find a mount that leads back to one of them and to bound the walk's depth.
    std::vector<DirId> m_Open;
    // The trees walked, so that links leading into one already walked (or round) end there.
    std::vector<DirId> m_Walked;
};

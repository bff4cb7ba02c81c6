#pragma once

#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

// An installation may be shared: by its owner, by a group whose members may all write it, by
// everyone; and it is read by the client's users. Each writer must be able to replace, clean and
// delete what another one's update made there, and each reader to read it, so what an update makes
// in the installation takes its rights from the directory it is made in, not from the runner's
// umask or primary group. Only what this run made is ever given rights; a file or directory that
// was there before keeps its owner and mode.
//
// Every rule of who may write, enter or read what an update makes lives here, in one place:
// DirectoryRights reads a directory once and answers for each kind of thing made in it.

// The rights to give a file or directory this run made: a group and a mode, and the mode to give
// instead where the group cannot be given (the runner is not in it), as the group the file keeps
// then must not get what is meant for the other one.
struct MadeRights
{
    gid_t group = gid_t(-1);  // -1: the file keeps the group it has
    mode_t mode = 0;
    mode_t modeWithoutGroup = 0;
};

// Gives the open file or directory fd, whose status is current, the rights: its group first, then
// its mode. False when the mode could not be set (errno says why).
bool giveRights(int fd, const struct stat& current, const MadeRights& rights);

// A file written in place of the installed one whose permissions and group (of what it points to,
// for a link) are installedMode and installedGroup: that mode (mode, when the release gives one)
// and group.
MadeRights rightsOfReplaced(mode_t installedMode, gid_t installedGroup, const mode_t* mode = nullptr);

// Who a file at a path was before a write that may replace it, so that afterwards only a file
// that the write made is given rights, and a rewrite keeps the group of the file it replaces.
struct FileIdentity
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    gid_t group = 0;
};
FileIdentity fileIdentity(const QString& path);

// A directory of the installation as one read of it found it, and the rights of what is made in it.
class DirectoryRights
{
public:
    DirectoryRights() = default;
    explicit DirectoryRights(const struct stat& dir);
    // Reads the directory at path (what it points to, for a link); false when it cannot be read.
    bool read(const QString& path);

    uid_t owner() const { return m_Owner; }
    gid_t group() const { return m_Group; }
    bool groupMayWrite() const { return m_Mode & S_IWGRP; }
    bool othersMayWrite() const { return m_Mode & S_IWOTH; }

    // The lock file: openable by exactly those who may write the directory, and by nobody else.
    // Root's goes to the directory's owner, so that a lock file that root's run left behind keeps
    // no owner out of their own installation.
    MadeRights lockFile() const;
    uid_t lockFileOwner() const;
    // Whether a lock file we may not change could be opened for writing, and so hold or block
    // the installation, by someone who may not write the directory.
    bool letsInOthersThanWriters(const struct stat& file) const;

    // A directory made in this one: rwx for its owner, this one's read, write and execute bits for
    // the group and for others, its set-group-ID bit and its group. Where that group cannot be
    // given, the new directory's group gets no write; the set-group-ID bit stays only where the
    // runner is in the group the directory ends up with (the system clears it for anyone else).
    MadeRights newDirectory(const struct stat& made) const;

    // A file added where none was installed: read and write for its owner, read for this
    // directory's group where the directory lets its group in (where that group cannot be given,
    // no group read), read for others where it lets others in. A file the release makes
    // executable has executableMode instead, and takes the group all the same.
    MadeRights newFile(const mode_t* executableMode = nullptr) const;

    // The settings file a write made anew (file, the one that was there before): write for its
    // owner, for the group where the directory is group-writable (and then this directory's group),
    // for others where the directory is writable by all. Its read bits are those of the file it
    // replaced (as the write kept them), or a new file's where there was none, and read wherever
    // write is given; a rewrite keeps the group of the file it replaces where the directory gives
    // its group no write.
    MadeRights settingsFile(const struct stat& file, const FileIdentity& before) const;

private:
    uid_t m_Owner = 0;
    gid_t m_Group = 0;
    mode_t m_Mode = 0;
};

// Makes the directory path (its parent must exist) with the rights of its parent, as
// DirectoryRights::newDirectory gives them. The parent is opened once and everything else is done
// relative to it, so the rights always come from the directory the new one was made in. False when
// the directory could not be made (errno says why; EEXIST when something is at path already,
// which is then left as it is).
bool makeDirWithParentRights(const QString& path);

// Gives the settings file at path, when it is not the file `before` (a rewrite through a new file
// and a rename, or a new file) and is a file of ours with one link, the rights that its directory
// gives (DirectoryRights::settingsFile).
void giveNewSettingsFileDirectoryRights(const QString& path, const FileIdentity& before);

#pragma once

#include <QString>

#include <sys/types.h>

// An installation may be shared: by its owner, by a group whose members may all write it, by
// everyone. Each of them must be able to replace, clean and delete what another one's update made
// there, so what an update makes in the installation takes its sharing from the directory it is
// made in, not from the runner's umask or primary group. Only what this run made is ever given
// rights; a file or directory that was there before keeps its owner and mode.

// Makes the directory path (its parent must exist) with the rights of its parent: rwx for its
// owner, the parent's read, write and execute bits for the group and for others, the parent's
// set-group-ID bit and the parent's group. Where that group cannot be given (the runner is not
// in it), the directory's group gets no write. False when the directory could not be made (errno
// says why; EEXIST when something is at path already, which is then left as it is).
bool makeDirWithParentRights(const QString& path);

// Who a file at a path was before a write that may replace it, so that afterwards only a file
// that the write made is given rights.
struct FileIdentity
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};
FileIdentity fileIdentity(const QString& path);

// Gives the settings file at path, when it is not the file `before` (a rewrite through a new file
// and a rename, or a new file) and is a file of ours with one link, the rights that its directory
// gives: write for its owner, for the group where the directory is group-writable (and then the
// directory's group; where that cannot be given, no write for the group), for others where the
// directory is writable by all; read as it has it and wherever write is given.
void giveNewSettingsFileDirectoryRights(const QString& path, const FileIdentity& before);

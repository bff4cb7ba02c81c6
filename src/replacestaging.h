#pragma once

#include <QString>

class Configuration;
struct ReplaceEntry;

// A replacement never writes an installed file in place. The new content is written to a
// staging file beside it and put in its place in one step; the previous content is kept beside
// it under a backup name until the whole stage has succeeded. Both names are fixed, so that what
// a crash leaves behind can be found and removed by the next run.

// A staging file that is written and verified, and where it goes. A plain download is not yet
// written: its staging file is a copy of the download, made when the files are put in place
// (the download was verified when it arrived). The paths are made from the plan's entry when
// asked for, so that a stage of many thousand files keeps little more than the plan for them.
struct StagedFile
{
    const ReplaceEntry* entry = nullptr;  // in the plan, which nothing changes while the stage runs
    const Configuration* config = nullptr;
    bool makeExecutable = false;  // its name is on the executable lists
    bool plain = false;  // the staging file is still to be copied from the download

    QString destination() const;
    QString staging() const;
    // The download a plain entry's staging file is copied from; empty for the others.
    QString source() const;
};

// The staging file for the installed file at destination, in the same directory.
QString stagingPathFor(const QString& destination);
// Where the previous content of the installed file at destination is kept, in the same directory.
QString backupPathFor(const QString& destination);
// Where an install command that lacks its execute bits runs from while it runs: an executable
// copy beside it, so that it finds the release's other files where it would itself.
QString commandCopyPathFor(const QString& program);
// True for a file name that only a replacement's staging or backup file, or an install
// command's copy, carries.
bool isReplaceLeftoverName(const QString& fileName);
// True for a path relative to the installation that names one of the updater's own files: a
// component with the staging, backup or command copy prefix anywhere, or the settings file or the lock as its
// first component. A release must not list such a name: the updater would overwrite its own
// state with it, or remove the release's file as a leftover. The path is cleaned first.
bool isReservedInstallPath(const QString& relativePath);
// Removes the staging or backup file at path, when one is there: only files and links are ever
// made under these names, and a directory that carries one is someone else's and stays. found
// tells whether a file was there; the result whether it is gone.
bool removeReplaceFile(const QString& path, bool* found = nullptr);
// Takes away the staging file at path after its replacement failed or was undone: only a file
// that the replacement's own write makes (a regular file of the runner's with one link). Whatever
// else stands at the name was put there by someone else while the stage ran and stays for the next
// run's clean-up (removeReplaceLeftovers), as it is.
bool removeOwnStagingFile(const QString& path);
// Removes every staging, backup and command copy file below dir (symbolic links are not
// followed into other directories); returns how many were removed.
int removeReplaceLeftovers(const QString& dir);

#pragma once

#include <QString>

// A replacement never writes an installed file in place. The new content is written to a
// staging file beside it and moved over it with one rename; the previous content is kept beside
// it under a backup name until the whole stage has succeeded. Both names are fixed, so that what
// a crash leaves behind can be found and removed by the next run.

// A staging file that is written and verified, and where it goes. A plain download is not yet
// written: source names it, and the staging file is its copy, made when the files are put in
// place (the download was verified when it arrived).
struct StagedFile
{
    QString destination;
    bool makeExecutable = false;  // its name is on the executable lists
    QString source;  // empty: the staging file is written

    // Made from the destination when asked for: a stage of many thousand files keeps one path
    // less for each.
    QString staging() const;
};

// The staging file for the installed file at destination, in the same directory.
QString stagingPathFor(const QString& destination);
// Where the previous content of the installed file at destination is kept, in the same directory.
QString backupPathFor(const QString& destination);
// True for a file name that only a replacement's staging or backup file carries.
bool isReplaceLeftoverName(const QString& fileName);
// The installation lock: a file at the top of the installation that one updater at a time holds.
extern const QString INSTALL_LOCK_FILE_NAME;
// True for a path relative to the installation that names one of the updater's own files: a
// component with the staging or backup prefix anywhere, or the settings file or the lock as its
// first component. A release must not list such a name: the updater would overwrite its own
// state with it, or remove the release's file as a leftover. The path is cleaned first.
bool isReservedInstallPath(const QString& relativePath);
// Removes every staging and backup file below dir (symbolic links are not followed into other
// directories); returns how many were removed.
int removeReplaceLeftovers(const QString& dir);

#pragma once

#include <QString>

// Work directories: a session keeps its downloads in one, and step one assembles the new updater
// there and starts it from it. They lie directly in the system temporary directory, named
// WORK_DIR_PREFIX followed by a number from 0 to WORK_DIR_COUNT - 1.

extern const QString WORK_DIR_PREFIX;
constexpr int WORK_DIR_COUNT = 1000;

enum class WorkDirCreation {
    Created,
    NoTempDir,  // the system has no temporary directory
    AllTaken,  // every number is taken
};

// Makes a new work directory, private to this user from the start, under the first number no
// file or directory holds yet, and writes its path to *path.
WorkDirCreation createWorkDir(QString* path);

// True when path is one of this user's own work directories: a real directory (not a symlink)
// with a work directory's name directly inside the system temporary directory and owned by the
// effective user. Anything else may have been planted by someone else.
bool isOwnWorkDir(const QString& path);

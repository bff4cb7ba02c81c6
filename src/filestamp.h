#pragma once

#include <QString>
#include <QtGlobal>

// What identifies one state of a file on disk: the file itself (device and inode), its size and
// its modification and change times to the nanosecond. Used to tell whether a file is still
// exactly as this process left it, without reading it.
struct FileStamp
{
    bool valid = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedSec = 0;
    qint64 modifiedNsec = 0;
    qint64 changedSec = 0;
    qint64 changedNsec = 0;

    bool sameFileState(const FileStamp& other) const;
};

// The stamp of a file this process has just finished writing through fd, taken through fd so
// that no other file can stand in for it. The file system keeps a write's time only to its clock
// tick, so a later write within the same tick could leave the times as they were; the
// modification time is therefore moved one nanosecond past our last write, a value no later
// write sets. An invalid stamp means the file system did not keep that mark (coarse time stamps)
// or fd could not be examined; such a file cannot be vouched for and must be read.
FileStamp sealWrittenFile(int fd);

// The stamp of the file at path now; invalid when it cannot be examined.
FileStamp fileStampOf(const QString& path);

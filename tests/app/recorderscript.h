#pragma once

#include "qtfiles.h"

#include <QFile>
#include <QString>
#include <QStringList>

// Writes a shell script to path that records its working directory, its argument count and its
// arguments, one per line, into `record` (atomically, so that a reader sees all or nothing).
inline bool writeRecorderScript(const QString& path, const QString& record, bool executable = true)
{
    testsupport::writeBytes(path,
                            ("#!/bin/sh\n"
                             "{ pwd; echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                             record +
                             ".part'\n"
                             "mv '" +
                             record + ".part' '" + record + "'\n")
                                .toUtf8());
    QFile::Permissions perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (executable)
        perms |= QFileDevice::ExeOwner;
    return QFile::setPermissions(path, perms);
}

inline QStringList recordedLines(const QString& record)
{
    return QString::fromUtf8(testsupport::readBytes(record)).split('\n', Qt::SkipEmptyParts);
}

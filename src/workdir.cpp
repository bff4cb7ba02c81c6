#include "workdir.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

const QString WORK_DIR_PREFIX = QStringLiteral("quillfern_temp_");

namespace {
// The path of a work directory without its number; empty when there is no temporary directory.
QString numberlessPath()
{
    const QString tempDir = QDir::tempPath();
    if (tempDir.isEmpty())
        return QString();
    return QDir::cleanPath(tempDir + "/" + WORK_DIR_PREFIX);
}
}  // namespace

WorkDirCreation createWorkDir(QString* path)
{
    const QString base = numberlessPath();
    if (base.isEmpty())
        return WorkDirCreation::NoTempDir;
    // The new updater is assembled and started from this directory, so it must be ours alone:
    // one mkdir, private from the start, and an existing name (perhaps planted by another
    // local user) is never taken over.
    for (int n = 0; n < WORK_DIR_COUNT; ++n) {
        const QString candidate = base + QString::number(n);
        if (::mkdir(QFile::encodeName(candidate).constData(), 0700) == 0) {
            *path = candidate;
            return WorkDirCreation::Created;
        }
    }
    return WorkDirCreation::AllTaken;
}

bool isOwnWorkDir(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QString cleaned = QDir::cleanPath(path);
    const QString expectedPrefix = numberlessPath();
    if (expectedPrefix.isEmpty() || !cleaned.startsWith(expectedPrefix))
        return false;
    // The number as createWorkDir writes it: decimal, no sign, no leading zero.
    const QString number = cleaned.mid(expectedPrefix.size());
    if (number.isEmpty() || (number.size() > 1 && number[0] == '0'))
        return false;
    for (QChar c : number) {
        if (c < '0' || c > '9')
            return false;
    }
    bool inRange = false;
    if (number.toInt(&inRange) >= WORK_DIR_COUNT || !inRange)
        return false;
    struct stat st;
    const QByteArray native = QFile::encodeName(cleaned);
    if (::lstat(native.constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

#include "replacestaging.h"

#include "configuration.h"
#include "downloadreplacelists.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {
const QString STAGING_PREFIX = QStringLiteral(".qf3update-new-");
const QString BACKUP_PREFIX = QStringLiteral(".qf3update-prev-");

QString besideWithPrefix(const QString& destination, const QString& prefix)
{
    const QFileInfo info(destination);
    return info.path() + "/" + prefix + info.fileName();
}
}  // namespace

QString stagingPathFor(const QString& destination)
{
    return besideWithPrefix(destination, STAGING_PREFIX);
}

QString StagedFile::destination() const
{
    return QFileInfo(QDir(config->m_installDir), installRelativePath(*entry, QString())).filePath();
}

QString StagedFile::staging() const
{
    return stagingPathFor(destination());
}

QString StagedFile::source() const
{
    return plain ? QFileInfo(QDir(config->m_tempDir), entry->fileName).filePath() : QString();
}

QString backupPathFor(const QString& destination)
{
    return besideWithPrefix(destination, BACKUP_PREFIX);
}

bool isReplaceLeftoverName(const QString& fileName)
{
    return (fileName.startsWith(STAGING_PREFIX) && fileName.size() > STAGING_PREFIX.size()) ||
        (fileName.startsWith(BACKUP_PREFIX) && fileName.size() > BACKUP_PREFIX.size());
}

int removeReplaceLeftovers(const QString& dir)
{
    int removed = 0;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!isReplaceLeftoverName(it.fileName()))
            continue;
        // Only files and links are ever made under these names; a directory is someone else's.
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        const bool ok = QFile::remove(path);
        qDebug() << "Removed replacement leftover" << path << (ok ? "true" : "false");
        if (ok)
            ++removed;
    }
    return removed;
}

#include "replacestaging.h"

#include "configuration.h"
#include "downloadreplacelists.h"
#include "globals.h"
#include "installationlock.h"
#include "safename.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString STAGING_PREFIX = QStringLiteral(".qf3update-new-");
const QString BACKUP_PREFIX = QStringLiteral(".qf3update-prev-");
const QString COMMAND_COPY_PREFIX = QStringLiteral(".qf3update-run-");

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
    return installedPath(config->m_installDir, *entry);
}

QString StagedFile::staging() const
{
    return stagingPathFor(destination());
}

QString StagedFile::source() const
{
    return plain ? localPath(config->m_tempDir, entry->fileName) : QString();
}

QString backupPathFor(const QString& destination)
{
    return besideWithPrefix(destination, BACKUP_PREFIX);
}

QString commandCopyPathFor(const QString& program)
{
    return besideWithPrefix(program, COMMAND_COPY_PREFIX);
}

bool isReplaceLeftoverName(const QString& fileName)
{
    for (const QString& prefix : {STAGING_PREFIX, BACKUP_PREFIX, COMMAND_COPY_PREFIX}) {
        if (fileName.startsWith(prefix) && fileName.size() > prefix.size())
            return true;
    }
    return false;
}

bool isReservedInstallPath(const QString& relativePath)
{
    // Without regard to case: on a file system that ignores it, "UPDATE.INI" is the settings file.
    const QStringList components = foldAsciiCase(QDir::cleanPath(relativePath)).split('/');
    // At the top, also as a directory: one of that name would keep the file from being made.
    const QString settingsName = QFileInfo(updateIniPath(QStringLiteral("."))).fileName();
    if (components.first() == settingsName || components.first() == INSTALL_LOCK_FILE_NAME)
        return true;
    // In any directory: replacements stage and back up beside every installed file, and an
    // install command may run as a copy beside itself. The bare prefix is refused too; no
    // release needs it.
    for (const QString& component : components) {
        if (component.startsWith(STAGING_PREFIX) || component.startsWith(BACKUP_PREFIX) ||
            component.startsWith(COMMAND_COPY_PREFIX))
            return true;
    }
    return false;
}

bool removeReplaceFile(const QString& path, bool* found)
{
    struct stat st;
    const bool there = ::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
    if (found)
        *found = there;
    return there && QFile::remove(path);
}

bool removeOwnStagingFile(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
        return false;
    return ::unlink(name.constData()) == 0;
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
        bool found = false;
        const bool ok = removeReplaceFile(path, &found);
        if (!found)
            continue;
        qDebug() << "Removed replacement leftover" << path << (ok ? "true" : "false");
        if (ok)
            ++removed;
    }
    return removed;
}

/*
 * Copies and clears the five lists of an update plan and derives the paths of its entries: where a
 * download lies on the server and in the work directory, and where a file line is installed,
 * optionally under a prefixed name.
 */
#include "downloadreplacelists.h"

#include <QDir>
#include <QFileInfo>

DownloadReplaceLists& DownloadReplaceLists::operator=(const DownloadReplaceLists& other)
{
    downloadList = other.downloadList;
    replaceList = other.replaceList;
    deleteList = other.deleteList;
    preInstallList = other.preInstallList;
    postInstallList = other.postInstallList;
    return *this;
}

void DownloadReplaceLists::clear()
{
    downloadList.clear();
    replaceList.clear();
    deleteList.clear();
    preInstallList.clear();
    postInstallList.clear();
}

const QString LZMA2_SUFFIX = QStringLiteral("_lzma2_");
const QString PATCH_SUFFIX = QStringLiteral("_patch_");

QString remotePath(const DownloadEntry& entry)
{
    return entry.remoteDir + "/" + entry.fileName;
}

QString localPath(const QString& workDir, const QString& fileName)
{
    return workDir + "/" + fileName;
}

bool isPacked(const ReplaceEntry& entry)
{
    return !entry.targetName.isEmpty();
}

bool hasPatch(const ReplaceEntry& entry)
{
    return !entry.patchName.isEmpty();
}

QString installName(const ReplaceEntry& entry)
{
    return entry.targetName.isEmpty() ? entry.fileName : entry.targetName;
}

QString installRelativePath(const ReplaceEntry& entry, const QString& prefix)
{
    QString r = installName(entry);
    if (prefix.isEmpty())
        return r;
    const QFileInfo info(r);
    const QString dirPart = info.path();
    r = prefix + info.fileName();
    // A name with no directory gives ".", which is left out, so "libfoo.so" with "new_" gives
    // "new_libfoo.so", not "./new_libfoo.so".
    if (dirPart != QLatin1String("."))
        r = dirPart + "/" + r;
    return r;
}

QString installedPath(const QString& installDir, const ReplaceEntry& entry)
{
    return QFileInfo(QDir(installDir), installRelativePath(entry, QString())).filePath();
}

QString oldCopyName(const ReplaceEntry& entry)
{
    // The installed relative path plus "_old", so "plugins/libfoo.so" becomes
    // "plugins/libfoo.so_old", keeping its directory below the work directory.
    return installRelativePath(entry, QString()) + "_old";
}

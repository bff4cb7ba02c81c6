/*
 * Renames a file to its new name, making a missing target directory first, and records FILE_RENAME
 * only once the rename has succeeded.
 */
#include "filerenametaskspecification.h"

#include "installationrights.h"
#include "rollbackdata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString& from, const QString& to, RollbackDataList* list,
                                                         QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(to, list, parent, weight)
    , m_FromPath(from)
{
}

bool FileRenameTaskSpecification::doOp()
{
    const QString dir = QFileInfo(m_Path).path();
    // The result of making the directory is not checked; if it fails, that shows up as the failed
    // rename below.
    if (!QDir(dir).exists())
        makeDirWithParentRights(dir);
    if (!QFile::rename(m_FromPath, m_Path)) {
        emit message(QString("Could not rename '%1' to '%2'").arg(m_FromPath, m_Path));
        return false;
    }
    addRollbackData(RollbackData(RollbackData::FILE_RENAME, m_FromPath, m_Path));
    return true;
}

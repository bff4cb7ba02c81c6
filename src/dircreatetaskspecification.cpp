#include "dircreatetaskspecification.h"

#include "installationrights.h"
#include "rollbackdata.h"

#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString& path, RollbackDataList* list, QObject* parent,
                                                       qreal weight)
    : FastFileOpTaskSpecification(path, list, parent, weight)
{
}

bool DirCreateTaskSpecification::doOp()
{
    // "a/b/" would otherwise name the directory "b" inside "a/b", and "a//b" or "a/./b" would be
    // recorded under a name the rollback does not split the way it was created.
    return makeDirRecursive(QDir::cleanPath(m_Path));
}

bool DirCreateTaskSpecification::makeDirRecursive(const QString& path)
{
    const QFileInfo info(path);
    if (info.exists()) {
        if (info.isDir())
            return true;
        emit message(QString("Could not create dir '%1' because it already exists and is not a dir").arg(path));
        return false;
    }
    const QDir parent = info.dir();
    if (parent.path() == "." || parent.path() == path || info.isRoot()) {
        emit message(QString("Could not create dir %1").arg(m_Path));
        return false;
    }
    if (!parent.exists() && !makeDirRecursive(parent.path()))
        return false;
    // Every writer of the installation must be able to replace and clean what goes in here.
    if (!makeDirWithParentRights(path)) {
        emit message(QString("unable to create dir %1").arg(path));
        return false;
    }
    addRollbackData(RollbackData(RollbackData::DIR_CREATE, path));
    return true;
}

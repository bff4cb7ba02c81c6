/*
 * Binds a source and a target to a copy task whose failure text names both paths; each run gets a
 * fresh FileCopyFunc to do the work.
 */
#include "filecopytaskspecification.h"

#include "filecopyfunc.h"

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList* list, const QString& source,
                                                     const QString& target, QObject* parent, qreal weight)
    : SlowFileOpSpecification(QString("Could not copy '%1' to '%2'").arg(source, target), list, source, target, parent,
                              weight)
{
}

ASyncFunc* FileCopyTaskSpecification::createFunc()
{
    return new FileCopyFunc(m_SourcePath, m_TargetPath);
}

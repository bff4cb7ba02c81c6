/*
 * Sets up the thread-pool work that writes dst by applying a patch file to src, with a failure
 * message that names both ends.
 */
#include "filetaskspecification_patch.h"

#include "filefuncpatch.h"

#include <QDebug>

FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList* list, const QString& src,
                                                         const QString& patch, const QString& dst, QObject* parent,
                                                         qreal weight)
    : SlowFileOpSpecification(QString("Could not patch '%1' to '%2'").arg(src, dst), list, src, patch, dst, parent,
                              weight)
{
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << src << "patchFile:" << patch << "dstFile:" << dst;
}

ASyncFunc* FileTaskSpecification_patch::createFunc()
{
    // m_SecondPath holds the patch file, passed between the old file and the target, and a new
    // worker is made each time this is called.
    return new FileFuncPatch(m_SourcePath, m_SecondPath, m_TargetPath);
}

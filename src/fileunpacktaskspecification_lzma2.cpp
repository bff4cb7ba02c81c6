/*
 * Creates the LZMA2 unpack worker for one source and target, with a failure message that names
 * both.
 */
#include "fileunpacktaskspecification_lzma2.h"

#include "fileunpackfunc_lzma2.h"

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList* list, const QString& src,
                                                                     const QString& dst, QObject* parent, qreal weight)
    : SlowFileOpSpecification(QString("Could not unpack '%1' to '%2'").arg(src, dst), list, src, dst, parent, weight)
{
}

ASyncFunc* FileUnpackTaskSpecification_lzma2::createFunc()
{
    auto* func = new FileUnpackFunc_lzma2(m_SourcePath, m_TargetPath);
    // Passes the limit on unchanged, so the default of -1 still accepts any container.
    func->setPlainOnly(m_PlainLimit);
    return func;
}

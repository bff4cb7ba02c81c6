/*
 * Sets up the gzip unpack of src into dst and gives a new worker the two paths each time one is
 * needed.
 */
#include "fileunpacktaskspecification_zip.h"

#include "fileunpackfunc_zip.h"

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList* list, const QString& src,
                                                                 const QString& dst, QObject* parent, qreal weight)
    : SlowFileOpSpecification(QString("Could not unzip '%1' to '%2'").arg(src, dst), list, src, dst, parent, weight)
{
}

ASyncFunc* FileUnpackTaskSpecification_zip::createFunc()
{
    // The worker's constructor takes the source first; only its unpackFile takes the target first.
    return new FileUnpackFunc_Zip(m_SourcePath, m_TargetPath);
}

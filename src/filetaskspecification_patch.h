#pragma once

#include "slowfileopspecification.h"

// Applies an ensemble patch to an old file, writing the new file, on the thread pool.
class FileTaskSpecification_patch : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileTaskSpecification_patch(RollbackDataList* list, const QString& src, const QString& patch, const QString& dst,
                                QObject* parent, qreal weight);

    ASyncFunc* createFunc() override;
};

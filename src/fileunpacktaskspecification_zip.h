#pragma once

#include "slowfileopspecification.h"

// Unpacks a gzip stream through zlib on the thread pool; input that is not gzip is copied.
class FileUnpackTaskSpecification_zip : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileUnpackTaskSpecification_zip(RollbackDataList* list, const QString& src, const QString& dst, QObject* parent,
                                    qreal weight);

    ASyncFunc* createFunc() override;
};

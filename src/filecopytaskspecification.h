#pragma once

#include "slowfileopspecification.h"

// Copies a file on the thread pool. Never overwrites: an existing target fails the copy.
class FileCopyTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileCopyTaskSpecification(RollbackDataList* list, const QString& source, const QString& target, QObject* parent,
                              qreal weight);

    ASyncFunc* createFunc() override;
};

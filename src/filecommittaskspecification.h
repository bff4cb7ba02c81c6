#pragma once

#include "slowfileopspecification.h"

// Puts a verified staging file in place of an installed file (see FileCommitFunc). On success it
// records FILE_REPLACE (with the kept previous content) when a file was there before, FILE_CREATE
// otherwise; without a rollback list the previous content is dropped at once.
class FileCommitTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileCommitTaskSpecification(RollbackDataList* list, const QString& staging, const QString& destination,
                                bool makeExecutable, QObject* parent, qreal weight);

    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;

private:
    bool m_MakeExecutable;
};

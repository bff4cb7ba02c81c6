#pragma once

#include "taskspecification.h"

#include <QString>

class RollbackData;
class RollbackDataList;

// A quick file operation (create a directory, delete, rename) that runs to its end inside
// execute() on the GUI thread. Cancel requests and sibling failures do not reach it: by the
// time anyone could ask, it has already ended.
class FastFileOpTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    FastFileOpTaskSpecification(const QString& path, RollbackDataList* list, QObject* parent, qreal weight);
    ~FastFileOpTaskSpecification() override;

    void execute() override;
    // Does the operation; true on success.
    virtual bool doOp() = 0;

    QString path() const { return m_Path; }

protected:
    // Appends the record to the rollback list; without a list the record is dropped.
    void addRollbackData(const RollbackData& data);

    RollbackDataList* m_RollbackList;
    QString m_Path;
};

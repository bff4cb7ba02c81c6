/*
 * Runs a subclass's doOp() to its end inside execute() and turns its result into finish() or
 * fail(); subclasses record what undoes their change through addRollbackData().
 */
#include "fastfileoptaskspecification.h"

#include "rollbackdata.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString& path, RollbackDataList* list, QObject* parent,
                                                         qreal weight)
    : TaskSpecification(parent, weight)
    , m_RollbackList(list)
    , m_Path(path)
{
}

FastFileOpTaskSpecification::~FastFileOpTaskSpecification() = default;

void FastFileOpTaskSpecification::execute()
{
    m_TaskState = Running;
    if (doOp())
        finish();
    else
        fail();
}

void FastFileOpTaskSpecification::addRollbackData(const RollbackData& data)
{
    // A task built with a null list keeps no rollback records.
    if (m_RollbackList)
        m_RollbackList->add(data);
}

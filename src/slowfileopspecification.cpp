#include "slowfileopspecification.h"

#include "rollbackdata.h"

SlowFileOpSpecification::SlowFileOpSpecification(const QString& failureText, RollbackDataList* list,
                                                 const QString& source, const QString& target, QObject* parent,
                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_RollbackList(list)
    , m_SourcePath(source)
    , m_TargetPath(target)
    , m_FailureText(failureText)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString& failureText, RollbackDataList* list,
                                                 const QString& source, const QString& second, const QString& target,
                                                 QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_RollbackList(list)
    , m_SourcePath(source)
    , m_SecondPath(second)
    , m_TargetPath(target)
    , m_FailureText(failureText)
{
}

SlowFileOpSpecification::~SlowFileOpSpecification() = default;

void SlowFileOpSpecification::runDone(bool ok)
{
    // Recorded even when the task has left Running: the file exists and must be undoable.
    if (ok && m_RollbackList)
        m_RollbackList->add(RollbackData(RollbackData::FILE_CREATE, m_TargetPath));
    if (!ok)
        emit message(m_FailureText);
    ASyncTaskSpecification::runDone(ok);
}

SlowFileOpFunc::SlowFileOpFunc(const QString& source, const QString& target)
    : m_SourcePath(source)
    , m_TargetPath(target)
{
}

SlowFileOpFunc::SlowFileOpFunc(const QString& source, const QString& second, const QString& target)
    : m_SourcePath(source)
    , m_SecondPath(second)
    , m_TargetPath(target)
{
}

SlowFileOpFunc::~SlowFileOpFunc() = default;

/*
 * Scripted tasks for driving composites in tests: each execute() marks the task Running and then,
 * by its kind, waits for the test to end it (ManualTask), ends at once with a chosen state
 * (ImmediateTask), or stays active like a download until it is cancelled. TestComposite counts its
 * subtasksDone calls before passing them to the base.
 */
#include "testtasks.h"

ManualTask::ManualTask(QObject* parent, qreal weight)
    : TaskSpecification(parent, weight)
{
}

void ManualTask::execute()
{
    ++executeCount;
    m_TaskState = Running;
}

ImmediateTask::ImmediateTask(TaskState result, QObject* parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_Result(result)
{
}

void ImmediateTask::execute()
{
    m_TaskState = Running;
    // A result other than these three leaves the task Running.
    if (m_Result == Finished)
        finish();
    else if (m_Result == Failed)
        fail();
    else if (m_Result == Cancelled)
        markCancelled();
}

DownloadLikeTask::DownloadLikeTask(QObject* parent, qreal weight)
    : TaskSpecification(parent, weight)
{
}

void DownloadLikeTask::execute()
{
    m_TaskState = Running;
    active = true;
}

void DownloadLikeTask::cancel()
{
    TaskSpecification::cancel();
    // Checked after the base cancel: only a task still Running then is ended, as Cancelled.
    if (m_TaskState == Running) {
        active = false;
        markCancelled();
    }
}

void DownloadLikeTask::onOtherTaskCancelledImpl(TaskSpecification*)
{
    active = false;
    fail();
}

void DownloadLikeTask::getDownloadProgress(quint64* r, quint64* t, quint64* d, bool* a)
{
    *r = received;
    *t = total;
    *d = delta;
    *a = active;
}

TestComposite::TestComposite(int maxParallel, qreal weight, QObject* parent)
    : ComposedTaskSpecification(maxParallel, weight, parent)
{
}

void TestComposite::execute()
{
    m_TaskState = Running;
    startSubtasks();
}

void TestComposite::subtasksDone()
{
    ++subtasksDoneCount;
    ComposedTaskSpecification::subtasksDone();
}

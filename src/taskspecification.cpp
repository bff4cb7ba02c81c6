/*
 * Keeps the state every update task shares: a cancel request, a weight, a weighted progress and
 * one of the TaskState values. setProgress and finish report progress scaled by the task's weight
 * through updateProgress. finish emits finished, while fail and markCancelled both emit canceled,
 * so a receiver tells them apart by state(). onOtherTaskCancelled passes the news on only to a
 * running task other than the one that was cancelled.
 */
#include "taskspecification.h"

#include <QMetaType>

namespace {
// Queued connections carry TaskSpecification* by name; register it before the first task exists.
void registerTaskMetaType()
{
    // A function-local static, so the registration runs once however many tasks are built.
    static const int id = qRegisterMetaType<TaskSpecification*>("TaskSpecification*");
    Q_UNUSED(id);
}
}  // namespace

TaskSpecification::TaskSpecification(QObject* parent, qreal weight)
    : QObject(parent)
    , m_CancelRequested(false)
    , m_Weight(weight)
    , m_Progress(0)
    , m_TaskState(Idle)
{
    registerTaskMetaType();
}

TaskSpecification::~TaskSpecification() = default;

void TaskSpecification::reset()
{
    m_CancelRequested = false;
    m_TaskState = Idle;
    m_Progress = 0 * m_Weight;
    emit updateProgress(m_Progress);
}

void TaskSpecification::getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active)
{
    *received = 0;
    *total = 0;
    *delta = 0;
    *active = false;
}

void TaskSpecification::cancel()
{
    m_CancelRequested = true;
}

void TaskSpecification::onOtherTaskCancelledImpl(TaskSpecification*)
{
}

void TaskSpecification::onOtherTaskCancelled(TaskSpecification* other)
{
    // The cancelled task itself and any task that is not Running are left alone.
    if (other != this && m_TaskState == Running)
        onOtherTaskCancelledImpl(other);
}

void TaskSpecification::setProgress(qreal fraction)
{
    // The fraction is scaled by the weight: with weight 0.25, a fraction of 0.5 reports 0.125.
    m_Progress = m_Weight * fraction;
    emit updateProgress(m_Progress);
}

void TaskSpecification::setWeight(qreal weight)
{
    m_Weight = weight;
}

void TaskSpecification::finish()
{
    m_TaskState = Finished;
    // Progress jumps to the full weight whatever the last fraction was.
    m_Progress = m_Weight;
    emit updateProgress(m_Weight);
    emit finished(this);
}

void TaskSpecification::fail()
{
    m_TaskState = Failed;
    // A failure is reported through canceled as well; only m_TaskState marks it as Failed.
    emit canceled(this);
}

void TaskSpecification::markCancelled()
{
    m_TaskState = Cancelled;
    emit canceled(this);
}

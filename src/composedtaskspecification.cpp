#include "composedtaskspecification.h"

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, qreal weight, QObject* parent)
    : TaskSpecification(parent, weight)
    , m_MaxParallel(maxParallel)
    , m_SiblingFailed(false)
    , m_DoneReported(false)
    , m_ProgressSum(0)
{
    connect(this, &ComposedTaskSpecification::startNextTask, this, &ComposedTaskSpecification::onStartNextTask,
            Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    // The subtasks this composite owns go with it in QObject's destructor right after this one.
    // A deferred deletion on top would leave each of them with an event posted, and deleting an
    // object with posted events searches the thread's whole queue: with thousands of subtasks
    // the end of a tree took minutes.
    for (TaskSpecification* task : qAsConst(m_AllTasks)) {
        disconnect(task, nullptr, this, nullptr);
        if (task->parent() != this)
            task->deleteLater();
    }
    m_AllTasks.clear();
    m_PendingTasks.clear();
    m_RunningTasks.clear();
    m_DoneTasks.clear();
}

void ComposedTaskSpecification::addSubTask(TaskSpecification* task)
{
    m_AllTasks.append(task);
    m_PendingTasks.append(task);
    connectSubTask(task);
    m_ReportedProgress.insert(task, task->progress());
    m_ProgressSum += task->progress();
    setProgress(m_ProgressSum);
}

void ComposedTaskSpecification::connectSubTask(TaskSpecification* task)
{
    connect(task, &TaskSpecification::finished, this, &ComposedTaskSpecification::onSubTaskFinished);
    connect(task, &TaskSpecification::canceled, this, &ComposedTaskSpecification::onSubTaskCanceled);
    connect(task, &TaskSpecification::error, this, &TaskSpecification::error);
    // Same meaning as a connection to onUpdateProgress(qreal), but the subtask is known without
    // QObject::sender(), whose cost grows with the number of connected subtasks.
    connect(task, &TaskSpecification::updateProgress, this, [this, task](qreal) { onSubTaskProgress(task); });
    connect(task, &TaskSpecification::message, this, &TaskSpecification::message);
    connect(this, &TaskSpecification::otherTaskCancelled, task, &TaskSpecification::onOtherTaskCancelled);
}

void ComposedTaskSpecification::addSubtasksOnDemand(int count, std::function<TaskSpecification*(int)> make)
{
    m_OnDemandCount = count;
    m_OnDemandMade = 0;
    m_MakeOnDemand = std::move(make);
}

void ComposedTaskSpecification::startSubtasks()
{
    m_TaskState = Running;
    const int n = qMin(m_MaxParallel, pendingCount());
    if (n <= 0) {
        subtasksDone();
        return;
    }
    for (int i = 0; i < n; ++i)
        emit startNextTask();
}

void ComposedTaskSpecification::onStartNextTask()
{
    const bool dueRunsToEnd = !m_PendingTasks.isEmpty() && m_RunsToEnd.contains(m_PendingTasks.first());
    if (pendingCount() == 0 || m_SiblingFailed || (m_CancelRequested && !dueRunsToEnd)) {
        if (m_RunningTasks.isEmpty() && !m_DoneReported) {
            m_DoneReported = true;
            subtasksDone();
        }
        return;
    }
    if (m_PendingTasks.isEmpty())
        addSubTask(m_MakeOnDemand(m_OnDemandMade++));
    TaskSpecification* task = m_PendingTasks.takeFirst();
    m_RunningTasks.append(task);
    task->execute();
}

void ComposedTaskSpecification::onUpdateProgress(qreal)
{
    recomputeProgressSum();
    setProgress(m_ProgressSum);
}

void ComposedTaskSpecification::onSubTaskProgress(const TaskSpecification* task)
{
    auto it = m_ReportedProgress.find(task);
    if (it == m_ReportedProgress.end()) {
        recomputeProgressSum();
    } else {
        m_ProgressSum += task->progress() - it.value();
        it.value() = task->progress();
    }
    setProgress(m_ProgressSum);
}

void ComposedTaskSpecification::recomputeProgressSum()
{
    m_ProgressSum = m_ReleasedProgress;
    m_ReportedProgress.clear();
    for (const TaskSpecification* task : qAsConst(m_AllTasks)) {
        m_ReportedProgress.insert(task, task->progress());
        m_ProgressSum += task->progress();
    }
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification* task)
{
    m_RunningTasks.removeOne(task);
    if (m_ReleaseFinished)
        releaseSubtask(task);
    else
        m_DoneTasks.append(task);
    emit startNextTask();
}

void ComposedTaskSpecification::releaseSubtask(TaskSpecification* task)
{
    quint64 received = 0, total = 0, delta = 0;
    bool active = false;
    task->getDownloadProgress(&received, &total, &delta, &active);
    m_ReleasedDelta += delta;
    if (total != 0) {
        m_ReleasedReceived += received;
        m_ReleasedTotal += total;
    }
    // Its progress stays in the sum, now as part of the released share.
    m_ReleasedProgress += task->progress();
    m_ReportedProgress.remove(task);
    m_RunsToEnd.remove(task);
    // Subtasks end roughly in the order they started, so it is found near the front.
    const int at = m_AllTasks.indexOf(task);
    if (at >= 0)
        m_AllTasks.removeAt(at);
    // Only its own connections to this composite are dropped now: a search for this composite's
    // connections to it would walk those to every sibling. The sibling notice can still reach it
    // until it is deleted, and a task that is no longer Running ignores it.
    disconnect(task, nullptr, this, nullptr);
    // Deferred: it is still inside its own finish() and its pool work may still be ending; by the
    // time the event loop deletes it, only the queued reports of that work can remain, and those
    // go with it.
    task->deleteLater();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification* task)
{
    m_RunningTasks.removeOne(task);
    m_DoneTasks.append(task);
    if (!m_SiblingFailed) {
        m_SiblingFailed = true;
        emit otherTaskCancelled(task);
    }
    if (m_RunningTasks.isEmpty() && !m_DoneReported) {
        m_DoneReported = true;
        subtasksDone();
    }
}

void ComposedTaskSpecification::subtasksDone()
{
    switch (computeResult()) {
    case Cancelled:
        markCancelled();
        break;
    case Finished:
        finish();
        break;
    default:
        fail();
        break;
    }
}

TaskState ComposedTaskSpecification::computeResult() const
{
    bool anyCancelled = false;
    bool allFinished = true;
    for (const TaskSpecification* task : m_AllTasks) {
        switch (task->state()) {
        case Failed:
            return Failed;
        case Cancelled:
            anyCancelled = true;
            allFinished = false;
            break;
        case Finished:
            break;
        default:
            allFinished = false;
            break;
        }
    }
    if (anyCancelled)
        return Cancelled;
    if (allFinished && m_OnDemandMade == m_OnDemandCount)
        return Finished;
    if (m_CancelRequested)
        return Cancelled;
    if (m_SiblingFailed)
        return Failed;
    return Running;
}

void ComposedTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (m_TaskState != Running)
        return;
    // A subtask's cancel can end this composite and make its owner delete the subtasks;
    // walk a copy so the loop never reads a list that changed under it.
    const QList<TaskSpecification*> tasks = m_AllTasks;
    for (TaskSpecification* task : tasks) {
        if (!m_RunsToEnd.contains(task))
            task->cancel();
    }
}

void ComposedTaskSpecification::onOtherTaskCancelledImpl(TaskSpecification* other)
{
    emit otherTaskCancelled(other);
}

void ComposedTaskSpecification::getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active)
{
    *active = false;
    *delta += m_ReleasedDelta;
    m_ReleasedDelta = 0;
    *received += m_ReleasedReceived;
    *total += m_ReleasedTotal;
    for (TaskSpecification* task : qAsConst(m_AllTasks)) {
        quint64 r = 0, t = 0, d = 0;
        bool a = false;
        task->getDownloadProgress(&r, &t, &d, &a);
        if (a)
            *active = true;
        *delta += d;
        if (t != 0) {
            *received += r;
            *total += t;
        }
    }
}

void ComposedTaskSpecification::reset()
{
    for (TaskSpecification* task : qAsConst(m_AllTasks))
        task->reset();
    m_PendingTasks = m_AllTasks;
    m_RunningTasks.clear();
    m_DoneTasks.clear();
    m_SiblingFailed = false;
    m_DoneReported = false;
    recomputeProgressSum();
    TaskSpecification::reset();
}

void ComposedTaskSpecification::resetToIdle()
{
    deleteSubtasks();
    m_SiblingFailed = false;
    m_DoneReported = false;
    TaskSpecification::reset();
}

void ComposedTaskSpecification::deleteSubtasks()
{
    for (TaskSpecification* task : qAsConst(m_AllTasks)) {
        disconnect(task, nullptr, this, nullptr);
        task->deleteLater();
    }
    m_AllTasks.clear();
    m_PendingTasks.clear();
    m_RunningTasks.clear();
    m_DoneTasks.clear();
    m_ReportedProgress.clear();
    m_RunsToEnd.clear();
    m_OnDemandCount = 0;
    m_OnDemandMade = 0;
    m_MakeOnDemand = nullptr;
    m_ReleasedProgress = 0;
    m_ReleasedReceived = 0;
    m_ReleasedTotal = 0;
    m_ReleasedDelta = 0;
    m_ProgressSum = 0;
}

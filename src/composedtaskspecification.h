#pragma once

#include "taskspecification.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <functional>

// A task made of subtasks: starts them in the order added, at most m_MaxParallel at a time
// (each start goes through the event loop), sums their weighted progress, passes their texts
// on, stops starting new ones once one failed or a cancel was requested, and decides its own
// end by computeResult() when nothing runs any more.
class ComposedTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    ComposedTaskSpecification(int maxParallel, qreal weight, QObject* parent);
    ~ComposedTaskSpecification() override;

    void reset() override;
    void getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active) override;
    void cancel() override;
    void onOtherTaskCancelledImpl(TaskSpecification* other) override;

    virtual void subtasksDone();
    virtual void connectSubTask(TaskSpecification* task);

    void addSubTask(TaskSpecification* task);
    void startSubtasks();
    TaskState computeResult() const;
    void deleteSubtasks();

    const QList<TaskSpecification*>& allTasks() const { return m_AllTasks; }
    const QList<TaskSpecification*>& pendingTasks() const { return m_PendingTasks; }
    const QList<TaskSpecification*>& runningTasks() const { return m_RunningTasks; }
    const QList<TaskSpecification*>& doneTasks() const { return m_DoneTasks; }

signals:
    void startNextTask();

public slots:
    void onStartNextTask();
    void onUpdateProgress(qreal);
    void onSubTaskFinished(TaskSpecification* task);
    void onSubTaskCanceled(TaskSpecification* task);

protected:
    // From now on a subtask that ends Finished is deleted as soon as control is back in the event
    // loop; only its share of the progress and its downloaded bytes are kept. A stage of many
    // thousand entries so holds just the subtasks at work. For composites whose reset builds
    // their subtasks anew, since a released subtask cannot be reset and run again.
    void releaseFinishedSubtasks() { m_ReleaseFinished = true; }

    // Adds count subtasks after those added so far that are made only when their turn to start
    // comes: make(i) builds the i-th (with this composite as parent), and it is added then. Until
    // then such a subtask costs nothing, and one that never starts is never made; the result
    // rule counts it as a subtask that never ran.
    void addSubtasksOnDemand(int count, std::function<TaskSpecification*(int)> make);

    // Once its turn to start has come, task runs to its end whatever cancel comes: it is still
    // started after a cancel request, and no cancel is passed on to it. For a subtask that
    // completes what the subtasks before it made final and can no longer take back; the cancel
    // stops the subtasks after it, and the composite then ends Cancelled by the result rule.
    void runToEndOnceDue(TaskSpecification* task) { m_RunsToEnd.insert(task); }

    // The reset of every subclass: drops the subtasks (they are built anew by the next
    // execute()), clears the per-run flags so the composite can run again, then resets the base.
    void resetToIdle();

    QList<TaskSpecification*> m_AllTasks;
    QList<TaskSpecification*> m_PendingTasks;
    QList<TaskSpecification*> m_RunningTasks;
    QList<TaskSpecification*> m_DoneTasks;
    int m_MaxParallel;
    bool m_SiblingFailed;
    bool m_DoneReported;

private:
    void recomputeProgressSum();
    void onSubTaskProgress(const TaskSpecification* task);
    void releaseSubtask(TaskSpecification* task);

    // Running sum of the subtasks' progress and each subtask's share in it, so that one
    // report of one subtask costs O(1) even with thousands of siblings.
    QHash<const TaskSpecification*, qreal> m_ReportedProgress;
    qreal m_ProgressSum;

    int pendingCount() const { return m_PendingTasks.size() + (m_OnDemandCount - m_OnDemandMade); }

    bool m_ReleaseFinished = false;
    int m_OnDemandCount = 0;
    int m_OnDemandMade = 0;
    std::function<TaskSpecification*(int)> m_MakeOnDemand;
    QSet<const TaskSpecification*> m_RunsToEnd;
    // What the released subtasks still count for: their progress and download figures.
    qreal m_ReleasedProgress = 0;
    quint64 m_ReleasedReceived = 0;
    quint64 m_ReleasedTotal = 0;
    quint64 m_ReleasedDelta = 0;
};

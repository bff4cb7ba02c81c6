#pragma once

#include "composedtaskspecification.h"

// Leaf tasks with scripted behaviour, to drive composites through every path.

// Runs until the test ends it.
class ManualTask : public TaskSpecification
{
    Q_OBJECT
public:
    ManualTask(QObject* parent, qreal weight);
    void execute() override;
    void setState(TaskState state) { m_TaskState = state; }
    int executeCount = 0;
};

// Ends inside its own execute() with the given state.
class ImmediateTask : public TaskSpecification
{
    Q_OBJECT
public:
    ImmediateTask(TaskState result, QObject* parent, qreal weight);
    void execute() override;

private:
    TaskState m_Result;
};

// Behaves like a running download: a cancel aborts it (Cancelled), a sibling's failure aborts
// it (Failed), and it reports byte counts.
class DownloadLikeTask : public TaskSpecification
{
    Q_OBJECT
public:
    DownloadLikeTask(QObject* parent, qreal weight);
    void execute() override;
    void cancel() override;
    void onOtherTaskCancelledImpl(TaskSpecification* other) override;
    void getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active) override;

    quint64 received = 0;
    quint64 total = 0;
    quint64 delta = 0;
    bool active = false;
};

// A composite whose subtasks the test adds before execute().
class TestComposite : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    TestComposite(int maxParallel, qreal weight, QObject* parent = nullptr);
    void execute() override;
    void subtasksDone() override;
    // The subclass reset: subtasks are dropped and built anew by the next run.
    void reset() override { resetToIdle(); }

    void releaseFinished() { releaseFinishedSubtasks(); }
    void addOnDemand(int count, std::function<TaskSpecification*(int)> make)
    {
        addSubtasksOnDemand(count, std::move(make));
    }
    void setSiblingFailed(bool v) { m_SiblingFailed = v; }
    void setCancelRequested(bool v) { m_CancelRequested = v; }
    int subtasksDoneCount = 0;
};

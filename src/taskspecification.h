#pragma once

#include <QObject>

enum TaskState { Idle = 0, Running = 1, Finished = 2, Failed = 3, Cancelled = 4 };

// Base of every task of an update. A task lives on the GUI thread, is started once with
// execute(), reports a weighted progress and ends exactly once: finished() for success,
// canceled() for both Failed and Cancelled (read state() to tell them apart).
class TaskSpecification : public QObject
{
    Q_OBJECT

public:
    TaskSpecification(QObject* parent, qreal weight);
    ~TaskSpecification() override;

    virtual void execute() = 0;
    virtual void reset();
    // Byte counts of the downloads in this task. Composites add into the caller's counters,
    // so callers zero all four before the call.
    virtual void getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active);
    virtual void cancel();
    virtual void onOtherTaskCancelledImpl(TaskSpecification* other);

    void setProgress(qreal fraction);
    void setWeight(qreal weight);
    void finish();
    void fail();
    void markCancelled();

    TaskState state() const { return m_TaskState; }
    qreal weight() const { return m_Weight; }
    qreal progress() const { return m_Progress; }
    bool cancelRequested() const { return m_CancelRequested; }

signals:
    void finished(TaskSpecification* task);
    void canceled(TaskSpecification* task);
    void error(QString text);
    void updateProgress(qreal progress);
    void message(QString text);
    void otherTaskCancelled(TaskSpecification* task);

public slots:
    void onOtherTaskCancelled(TaskSpecification* other);

protected:
    bool m_CancelRequested;
    qreal m_Weight;
    qreal m_Progress;
    TaskState m_TaskState;
};

Q_DECLARE_METATYPE(TaskSpecification*)

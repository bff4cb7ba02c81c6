#pragma once

#include "taskspecification.h"

#include <QRunnable>

#include <memory>

class ASyncFunc;
class PoolJobCount;

// A task whose work runs once on Qt's global thread pool; the work's result ends the task.
class ASyncTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    ASyncTaskSpecification(QObject* parent, qreal weight);
    ~ASyncTaskSpecification() override;

    void execute() override;
    // Blocks until this task's own work has ended, so no old run can report into the new one.
    void reset() override;

    // Blocks until the work this task handed to the pool has ended and its work object is gone.
    void waitForRun();
    // The same for every asynchronous task in the tree below root (root included): what must
    // not go, or be undone, while work on the pool still points into it waits for exactly that
    // work, not for every job of the pool.
    static void waitForWorkBelow(QObject* root);

    virtual ASyncFunc* createFunc() = 0;
    virtual void connectFunc(ASyncFunc* func);
    virtual void runDone(bool ok);

public slots:
    void onRunResult(bool ok);
    void onProgress(qreal fraction);

private:
    // Shared with the pool job, which may end after the task is gone.
    std::shared_ptr<PoolJobCount> m_Jobs;
};

// The pool job that runs one work object and then deletes it, on the pool thread.
class ASyncRun : public QRunnable
{
public:
    explicit ASyncRun(ASyncFunc* func);
    // jobs counts the run until it has been deleted, work object included.
    ASyncRun(ASyncFunc* func, std::shared_ptr<PoolJobCount> jobs);
    ~ASyncRun() override;
    void run() override;

private:
    ASyncFunc* m_Func;
    std::shared_ptr<PoolJobCount> m_Jobs;
};

#pragma once

#include "taskspecification.h"

#include <QRunnable>

class ASyncFunc;

// A task whose work runs once on Qt's global thread pool; the work's result ends the task.
class ASyncTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    ASyncTaskSpecification(QObject* parent, qreal weight);
    ~ASyncTaskSpecification() override;

    void execute() override;
    // Blocks until the whole global pool is idle, so no old run can report into the new one.
    void reset() override;

    virtual ASyncFunc* createFunc() = 0;
    virtual void connectFunc(ASyncFunc* func);
    virtual void runDone(bool ok);

public slots:
    void onRunResult(bool ok);
    void onProgress(qreal fraction);
};

// The pool job that runs one work object and then deletes it, on the pool thread.
class ASyncRun : public QRunnable
{
public:
    explicit ASyncRun(ASyncFunc* func);
    ~ASyncRun() override;
    void run() override;

private:
    ASyncFunc* m_Func;
};

#pragma once

#include <QObject>

// The blocking work of an asynchronous task. It is created parentless on the GUI thread, runs
// once on a pool thread, reports only through queued signals and is deleted on the pool thread
// right after its run.
//
// It holds nothing of its task's own: what it writes for the task (a plan, an outcome) and what it
// reads from the task while it runs (a stop request) it holds through a std::shared_ptr shared with
// the task, which reads the output once the result has arrived. A task deleted while its work runs
// thus leaves the work memory of its own to finish into, which goes with the work object.
class ASyncFunc : public QObject
{
    Q_OBJECT

public:
    ASyncFunc();
    ~ASyncFunc() override;

    virtual bool run() = 0;
    // Runs the work on the calling thread and reports its result.
    void runAndReport();

signals:
    void runResult(bool ok);
    void message(QString text);
    void error(QString text);
    void progress(qreal fraction);
};

#pragma once

#include <QObject>

// The blocking work of an asynchronous task. It is created parentless on the GUI thread, runs
// once on a pool thread, reports only through queued signals and is deleted on the pool thread
// right after its run.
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

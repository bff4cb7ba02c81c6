#include "asynctaskspecification.h"

#include "asyncfunc.h"

#include <QThreadPool>

ASyncTaskSpecification::ASyncTaskSpecification(QObject* parent, qreal weight)
    : TaskSpecification(parent, weight)
{
}

ASyncTaskSpecification::~ASyncTaskSpecification() = default;

void ASyncTaskSpecification::execute()
{
    ASyncFunc* func = createFunc();
    connectFunc(func);
    QThreadPool::globalInstance()->start(new ASyncRun(func), 0);
    m_TaskState = Running;
}

void ASyncTaskSpecification::connectFunc(ASyncFunc* func)
{
    connect(func, &ASyncFunc::runResult, this, &ASyncTaskSpecification::onRunResult, Qt::QueuedConnection);
    connect(func, &ASyncFunc::message, this, &TaskSpecification::message, Qt::QueuedConnection);
    connect(func, &ASyncFunc::error, this, &TaskSpecification::error, Qt::QueuedConnection);
    connect(func, &ASyncFunc::progress, this, &ASyncTaskSpecification::onProgress, Qt::QueuedConnection);
}

void ASyncTaskSpecification::onRunResult(bool ok)
{
    runDone(ok);
}

void ASyncTaskSpecification::onProgress(qreal fraction)
{
    setProgress(fraction);
}

void ASyncTaskSpecification::runDone(bool ok)
{
    if (m_TaskState != Running)
        return;
    if (ok)
        finish();
    else
        fail();
}

void ASyncTaskSpecification::reset()
{
    QThreadPool::globalInstance()->waitForDone(-1);
    TaskSpecification::reset();
}

ASyncRun::ASyncRun(ASyncFunc* func)
    : m_Func(func)
{
    setAutoDelete(true);
}

ASyncRun::~ASyncRun()
{
    // The queued signals already carry copies of everything they report; nothing refers to the
    // work object once its last emission has left, so it goes here, on the pool thread.
    delete m_Func;
}

void ASyncRun::run()
{
    const bool ok = m_Func->run();
    emit m_Func->runResult(ok);
}

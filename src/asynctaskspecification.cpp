#include "asynctaskspecification.h"

#include "asyncfunc.h"
#include "pooljobcount.h"

#include <QThreadPool>

#include <utility>

ASyncTaskSpecification::ASyncTaskSpecification(QObject* parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_Jobs(std::make_shared<PoolJobCount>())
{
}

ASyncTaskSpecification::~ASyncTaskSpecification()
{
    // The work may point to what the task was given by others (the configuration, entries of the
    // plan): their owners count on it having ended once the task is gone. What the work shares
    // with the task itself stays with the work.
    waitForRun();
}

void ASyncTaskSpecification::execute()
{
    ASyncFunc* func = createFunc();
    connectFunc(func);
    m_Jobs->started();
    QThreadPool::globalInstance()->start(new ASyncRun(func, m_Jobs), 0);
    m_TaskState = Running;
}

void ASyncTaskSpecification::waitForRun()
{
    m_Jobs->waitForEnd();
}

void ASyncTaskSpecification::waitForWorkBelow(QObject* root)
{
    if (auto* task = qobject_cast<ASyncTaskSpecification*>(root))
        task->waitForRun();
    // A task deleted meanwhile has waited for its own work as it went.
    const QList<ASyncTaskSpecification*> tasks = root->findChildren<ASyncTaskSpecification*>();
    for (ASyncTaskSpecification* task : tasks)
        task->waitForRun();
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
    waitForRun();
    TaskSpecification::reset();
}

ASyncRun::ASyncRun(ASyncFunc* func)
    : m_Func(func)
{
    setAutoDelete(true);
}

ASyncRun::ASyncRun(ASyncFunc* func, std::shared_ptr<PoolJobCount> jobs)
    : m_Func(func)
    , m_Jobs(std::move(jobs))
{
    setAutoDelete(true);
}

ASyncRun::~ASyncRun()
{
    // The queued signals already carry copies of everything they report; nothing refers to the
    // work object once its last emission has left, so it goes here, on the pool thread.
    delete m_Func;
    if (m_Jobs)
        m_Jobs->ended();
}

void ASyncRun::run()
{
    const bool ok = m_Func->run();
    emit m_Func->runResult(ok);
}

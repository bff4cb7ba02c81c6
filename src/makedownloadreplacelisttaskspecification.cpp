/*
 * Runs the planner as an asynchronous task: each run gets a fresh shared lists object, and only a
 * successful run whose task is still running copies them into the caller's target.
 */
#include "makedownloadreplacelisttaskspecification.h"

#include "makedownloadreplacelistfunc.h"

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(Configuration* config,
                                                                                   DownloadReplaceLists* target,
                                                                                   QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_Config(config)
    , m_Target(target)
{
}

MakeDownloadReplaceListTaskSpecification::~MakeDownloadReplaceListTaskSpecification() = default;

ASyncFunc* MakeDownloadReplaceListTaskSpecification::createFunc()
{
    // A new object per run, shared with the planner, so the lists last until both this task and
    // the planner let go.
    m_Lists = std::make_shared<DownloadReplaceLists>();
    return new MakeDownloadReplaceListFunc(m_Config, m_Lists);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    // A failed run, or one whose task is no longer Running, leaves the target as it was.
    if (ok && m_TaskState == Running)
        *m_Target = *m_Lists;
    ASyncTaskSpecification::runDone(ok);
}

#include "maintaskspecification.h"

#include "asynctaskspecification.h"
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "globals.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalltaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager* manager, Configuration* config, QObject* parent,
                                             qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_Manager(manager)
    , m_Config(config)
{
}

MainTaskSpecification::~MainTaskSpecification()
{
    stopPoolWork();
}

void MainTaskSpecification::execute()
{
    emit message(QString("Starting update process for ") +
                 (m_Config->m_clientUpdate == UpdaterProduct ? "updater" : "client"));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    addSubTask(new IniDownloadTaskSpecification(m_Manager, m_Config, this, 0.1));
    addSubTask(new MakeDownloadReplaceListTaskSpecification(m_Config, &m_Lists, this, 0.05));
    addSubTask(new DownloadFileListTaskSpecification(&m_Lists.downloadList, m_Manager, m_Config, this, 0.4));
    addSubTask(new PrePostInstallListTaskSpecification(&m_Lists.preInstallList, m_Config, this, 0.1));
    if (m_Config->m_clientUpdate == ClientProduct) {
        addSubTask(
            new FileReplaceListTaskSpecification(&m_Lists.replaceList, &m_Lists.deleteList, m_Config, this, 0.4));
        auto* deletes = new FileDeleteListTaskSpecification(&m_Lists.deleteList, m_Config, this, 0.05);
        addSubTask(deletes);
        // Its turn comes once the replacement has finished, and with it deleted the previous
        // files it kept: from then on the installation can only go forward, and it is the
        // release's only when the deletes have ended. A cancel stops what follows them.
        runToEndOnceDue(deletes);
    } else {
        addSubTask(new UpdateSelfUnzipTaskSpecification(&m_Lists.replaceList, m_Config, this, 0.4));
    }
    addSubTask(new PrePostInstallListTaskSpecification(&m_Lists.postInstallList, m_Config, this, 0.1));
    m_TaskState = Running;
    startSubtasks();
}

void MainTaskSpecification::reset()
{
    stopPoolWork();
    deleteSubtasks();
    m_Lists.clear();
    resetToIdle();
}

void MainTaskSpecification::stopPoolWork()
{
    // The stages are about to go, and the planner's and the install commands' work on the pool
    // point into them and into the plan. A running install command ends only when asked to.
    if (m_TaskState == Running)
        cancel();
    ASyncTaskSpecification::waitForWorkBelow(this);
}

#pragma once

#include "asynctaskspecification.h"
#include "downloadreplacelists.h"

#include <memory>

class Configuration;

// The planning stage: runs MakeDownloadReplaceListFunc on the pool into lists of its own and
// hands them to the main task's lists only when planning succeeded.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    MakeDownloadReplaceListTaskSpecification(Configuration* config, DownloadReplaceLists* target, QObject* parent,
                                             qreal weight);
    ~MakeDownloadReplaceListTaskSpecification() override;

    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;

private:
    Configuration* m_Config;
    DownloadReplaceLists* m_Target;
    // The current run's plan, shared with its work: a task that goes while the work runs leaves
    // the work a plan to finish, which goes with the work object.
    std::shared_ptr<DownloadReplaceLists> m_Lists;
};

#pragma once

#include "asynctaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;

// The planning stage: runs MakeDownloadReplaceListFunc on the pool into private lists and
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
    DownloadReplaceLists m_Lists;
};

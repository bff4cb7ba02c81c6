#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;
class QNetworkAccessManager;

// The root of the task tree of one update. Owns the plan and runs the stages strictly one after
// the other: product ini, planning, downloads, pre-install commands, then the installation (file
// replacement and deletion in step two, the new updater's assembly in step one) and the
// post-install commands. Every stage is built at execute(); the later ones hold pointers into
// the plan, which the planning stage fills before any of them starts. A cancel stops the stages
// to come, except the deletes once the replacement has finished: those complete the installed
// release, which can no longer be taken back.
class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    MainTaskSpecification(QNetworkAccessManager* manager, Configuration* config, QObject* parent, qreal weight);
    ~MainTaskSpecification() override;

    void execute() override;
    void reset() override;

    const DownloadReplaceLists& lists() const { return m_Lists; }

private:
    void makeSubtasksAndStart();
    void stopPoolWork();

    QNetworkAccessManager* m_Manager;
    Configuration* m_Config;
    DownloadReplaceLists m_Lists;
};

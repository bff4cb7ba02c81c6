#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class CheckSignatureTaskSpecification;
class Configuration;
class DownloadTaskSpecification;
class QNetworkAccessManager;

// One entry of the download list: the download into the work directory, then the check of
// the file against its SHA-512 digest. A mismatch fails the task.
class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    DownloadFileTaskSpecification(const DownloadEntry& entry, QNetworkAccessManager* manager, Configuration* config,
                                  QObject* parent, qreal weight);

    void execute() override;
    void reset() override;

    DownloadTaskSpecification* download() const { return m_Download; }

public slots:
    // The check's final state decides; nothing to do here.
    void onSigCheckDone(bool ok, CheckSignatureTaskSpecification* task);

private:
    void makeSubtasksAndStart();

    DownloadEntry m_Entry;
    QNetworkAccessManager* m_Manager;
    Configuration* m_Config;
    DownloadTaskSpecification* m_Download;
};

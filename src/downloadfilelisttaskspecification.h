#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;
class QNetworkAccessManager;

// The file-download stage: makes the directories the downloads need below the work directory,
// then runs one DownloadFileTaskSpecification per entry of the download list, several at a
// time, and reports the planned total size to the engine's progress poll.
class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // The network manager opens at most this many connections per host; more parallel
    // downloads would only wait in its queue while their stall polls count.
    static constexpr int MAX_PARALLEL_DOWNLOADS = 6;

    DownloadFileListTaskSpecification(QList<DownloadEntry>* list, QNetworkAccessManager* manager, Configuration* config,
                                      QObject* parent, qreal weight);

    void execute() override;
    void reset() override;
    void getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active) override;

    bool createDirs();

private:
    void makeSubtasksAndStart();

    QList<DownloadEntry>* m_List;
    QNetworkAccessManager* m_Manager;
    Configuration* m_Config;
    qint64 m_TotalSize;
};

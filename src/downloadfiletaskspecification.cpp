/*
 * Builds the two subtasks of one file when it starts: a download into the work directory that
 * hashes the data as it writes it (weighted 0.8), then the signature check (weighted 0.2), with
 * the composed base running one subtask at a time. When the download finishes, its digest and file
 * stamp are handed to the check.
 */
#include "downloadfiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadEntry& entry, QNetworkAccessManager* manager,
                                                             Configuration* config, QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_Entry(entry)
    , m_Manager(manager)
    , m_Config(config)
    , m_Download(nullptr)
{
}

void DownloadFileTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileTaskSpecification::makeSubtasksAndStart()
{
    const QString local = localPath(m_Config->m_tempDir, m_Entry.fileName);
    m_Download = new DownloadTaskSpecification(m_Manager, remotePath(m_Entry), m_Config->m_version, local, m_Entry.size,
                                               this, 0.8);
    m_Download->digestWhileWriting();
    addSubTask(m_Download);
    auto* check = new CheckSignatureTaskSpecification(local, m_Entry.sha512, true, this, 0.2);
    // The check starts from the event loop after the download finished; the written digest
    // reaches it before.
    DownloadTaskSpecification* download = m_Download;
    // Only a digest the download completed and stamped is passed on; after a failed digest or an
    // unstamped file, the check gets nothing from it.
    connect(download, &TaskSpecification::finished, check, [download, check] {
        QString sha512;
        FileStamp stamp;
        if (download->writtenDigest(&sha512, &stamp))
            check->setWrittenDigest(sha512, stamp);
    });
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &DownloadFileTaskSpecification::onSigCheckDone);
    addSubTask(check);
    m_TaskState = Running;
    startSubtasks();
}

void DownloadFileTaskSpecification::reset()
{
    m_Download = nullptr;
    resetToIdle();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool, CheckSignatureTaskSpecification*)
{
}

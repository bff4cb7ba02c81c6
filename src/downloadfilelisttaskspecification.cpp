/*
 * Runs the download stage for a whole list. Execute first creates each directory the entries need
 * below the work directory. It then gives the composed base a factory that builds one file task
 * per entry as its turn comes, with the configured number of streams at work at once. Progress
 * polls report the sum of the planned sizes as the total.
 */
#include "downloadfilelisttaskspecification.h"

#include "configuration.h"
#include "downloadfiletaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {
// Clamps the configured streams to 1..MAX_PARALLEL_DOWNLOADS, so a setting of 0 or below still
// runs one download, and 10 runs six.
int parallelDownloads(const Configuration* config)
{
    return qBound(1, config->m_streams, DownloadFileListTaskSpecification::MAX_PARALLEL_DOWNLOADS);
}
}  // namespace

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(QList<DownloadEntry>* list,
                                                                     QNetworkAccessManager* manager,
                                                                     Configuration* config, QObject* parent,
                                                                     qreal weight)
    : ComposedTaskSpecification(parallelDownloads(config), weight, parent)
    , m_List(list)
    , m_Manager(manager)
    , m_Config(config)
    , m_TotalSize(0)
{
    releaseFinishedSubtasks();
}

void DownloadFileListTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileListTaskSpecification::makeSubtasksAndStart()
{
    if (m_List->isEmpty()) {
        emit message("No downloads needed");
        finish();
        return;
    }
    if (!createDirs())
        return;
    emit message("Downloading files");
    // The setting may have changed since construction (it is read from update.ini).
    m_MaxParallel = parallelDownloads(m_Config);
    // Each file task gets an equal share of the stage's progress, so 200 entries give each 0.005.
    const qreal weight = 1.0 / m_List->size();
    for (const DownloadEntry& entry : qAsConst(*m_List))
        m_TotalSize += entry.size;
    // One file task per entry, each made when its turn comes: a list of many thousand files
    // holds only those at work.
    addSubtasksOnDemand(m_List->size(), [this, weight](int i) -> TaskSpecification* {
        return new DownloadFileTaskSpecification(m_List->at(i), m_Manager, m_Config, this, weight);
    });
    m_TaskState = Running;
    startSubtasks();
}

bool DownloadFileListTaskSpecification::createDirs()
{
    QDir work(m_Config->m_tempDir);
    // Seeded with ".", the path QFileInfo gives for a file lying in the work directory itself, so
    // no mkpath runs for it. Any other directory is made once, however many entries share it.
    QSet<QString> made{"."};
    for (const DownloadEntry& entry : qAsConst(*m_List)) {
        const QString dir = QFileInfo(entry.fileName).path();
        if (made.contains(dir))
            continue;
        if (!work.mkpath(dir)) {
            emit message(QString("Could not create dir %1").arg(work.canonicalPath() + "/" + dir));
            fail();
            return false;
        }
        made.insert(dir);
    }
    return true;
}

void DownloadFileListTaskSpecification::reset()
{
    m_TotalSize = 0;
    resetToIdle();
}

void DownloadFileListTaskSpecification::getDownloadProgress(quint64* received, quint64* total, quint64* delta,
                                                            bool* active)
{
    ComposedTaskSpecification::getDownloadProgress(received, total, delta, active);
    *total = quint64(m_TotalSize);
}

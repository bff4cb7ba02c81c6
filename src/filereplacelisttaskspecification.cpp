#include "filereplacelisttaskspecification.h"

#include "booltext.h"
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "executablemode.h"
#include "filecommittaskspecification.h"
#include "filereplacetaskspecification.h"
#include "globals.h"
#include "packedfiletaskspecification.h"
#include "replacestaging.h"
#include "updateinidata.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QSet>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<ReplaceEntry>* replaceList,
                                                                   QList<DeleteEntry>* deleteList,
                                                                   Configuration* config, QObject* parent, qreal weight)
    : ComposedTaskSpecification(2, weight, parent)
    , m_ReplaceList(replaceList)
    , m_DeleteList(deleteList)
    , m_Config(config)
{
    // A finished replacement has handed its records over to m_RollbackData.
    releaseFinishedSubtasks();
}

FileReplaceListTaskSpecification::~FileReplaceListTaskSpecification() = default;

void FileReplaceListTaskSpecification::execute()
{
    emit message("Starting file updates");
    // Staging files and kept previous files exist only while a stage runs, and a command's
    // executable copy only while the command runs; any found now were left by a run that ended
    // abruptly.
    removeReplaceLeftovers(m_Config->m_installDir);
    makeSubtasksAndStart();
}

void FileReplaceListTaskSpecification::makeSubtasksAndStart()
{
    const int n = createDirectoryTasks();
    createReplaceTasks(n > 0);
    m_TaskState = Running;
    startSubtasks();
}

int FileReplaceListTaskSpecification::createDirectoryTasks()
{
    const QDir dir(m_Config->m_installDir);
    QSet<QString> seen;
    QStringList missing;
    for (const ReplaceEntry& entry : qAsConst(*m_ReplaceList)) {
        const QFileInfo fi(dir, installRelativePath(entry, QString()));
        const QString p = fi.path();
        if (seen.contains(p))
            continue;
        seen.insert(p);
        if (!fi.dir().exists())
            missing.append(p);
    }
    missing.sort(Qt::CaseSensitive);
    const int n = missing.size();
    for (const QString& path : qAsConst(missing))
        addSubTask(new DirCreateTaskSpecification(path, &m_RollbackData, this, 0.1 / n));
    return n;
}

void FileReplaceListTaskSpecification::createReplaceTasks(bool directoriesAdded)
{
    const int m = m_ReplaceList->size();
    if (m == 0)
        return;
    const qreal w = (directoriesAdded ? 0.9 : 1.0) / m;
    // Each made when its turn comes: a stage of many thousand files holds only those at work.
    addSubtasksOnDemand(m, [this, w](int i) -> TaskSpecification* {
        auto* task =
            new FileReplaceTaskSpecification(m_ReplaceList->at(i), m_DeleteList, &m_RollbackData, m_Config, this, w);
        task->commitLater(&m_Staged, &m_ReplaceList->at(i));
        return task;
    });
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    TaskState r = computeResult();
    // A cancel that reached the batch only after its files were in place, on its way here, still
    // takes them back: the update goes no further and must not keep half of itself.
    if (r == Finished && m_Committing && m_CancelRequested)
        r = Cancelled;
    if (r == Finished && !m_Committing && !m_Staged.isEmpty()) {
        // Every new file is written and verified beside its installed one: now they go in place.
        m_Committing = true;
        addSubTask(new FileCommitTaskSpecification(&m_RollbackData, m_Staged, this, 0.0));
        m_DoneReported = false;
        startSubtasks();
        return;
    }
    if (r != Finished) {
        emit message("rolling back file updates");
        // The staging files first: the directories made for them go with the records.
        removeStagedFiles();
        m_RollbackData.rollbackAll(this);
    } else {
        m_RollbackData.commitAll();
    }
    m_Staged.clear();
    if (r == Cancelled)
        markCancelled();
    else
        ComposedTaskSpecification::subtasksDone();
}

void FileReplaceListTaskSpecification::removeStagedFiles()
{
    // Those put in place are gone from their staging names, but for one whose previous file could
    // neither move on to its backup name nor be put back: its staging name holds that previous
    // file now, recorded for the rollback to put back, and it stays.
    QSet<QString> keptPrevious;
    for (const RollbackData& data : qAsConst(m_RollbackData)) {
        if (data.op == RollbackData::FILE_REPLACE)
            keptPrevious.insert(data.oldPath);
    }
    for (const StagedFile& f : qAsConst(m_Staged)) {
        const QString staging = f.staging();
        if (!keptPrevious.contains(staging))
            removeOwnStagingFile(staging);
    }
    m_Staged.clear();
}

void FileReplaceListTaskSpecification::reset()
{
    // A replacement still at work undoes what it did itself; what finished replacements handed
    // over is undone below. A batch still at work stops before its renames where it still can,
    // else is let finish them, and what it put in place is taken into the records first.
    const QList<TaskSpecification*> tasks = m_AllTasks;
    for (TaskSpecification* task : tasks) {
        if (task->state() == Running)
            task->reset();
    }
    for (TaskSpecification* task : tasks) {
        if (qobject_cast<FileCommitTaskSpecification*>(task))
            QCoreApplication::sendPostedEvents(task, QEvent::MetaCall);
    }
    deleteSubtasks();
    removeStagedFiles();
    m_RollbackData.rollbackAll(this);
    m_Committing = false;
    resetToIdle();
}

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry>* replaceList,
                                                                   Configuration* config, QObject* parent, qreal weight)
    : ComposedTaskSpecification(2, weight, parent)
    , m_ReplaceList(replaceList)
    , m_Config(config)
    , m_Checking(false)
{
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = m_Config->m_tempDir;
    const QString installDir = m_Config->m_installDir;
    int k = 0;
    for (const ReplaceEntry& entry : qAsConst(*m_ReplaceList)) {
        if (isPacked(entry))
            ++k;
    }
    m_Checking = false;
    for (const ReplaceEntry& entry : qAsConst(*m_ReplaceList)) {
        if (!isPacked(entry))
            continue;
        const QString rel = installRelativePath(entry, QString());
        qDebug() << "Extracting updater file" << entry.fileName << rel << boolText(hasPatch(entry));
        const QString target = localPath(tempDir, rel);
        const QString targetDir = QFileInfo(target).absolutePath();
        if (!QDir(targetDir).exists())
            QDir().mkpath(targetDir);
        // The unpack or patch makes its target new; what an earlier attempt of this session left
        // in the run's own work directory goes first.
        removeReplaceFile(target);
        PackedFileTaskSpecification::addTo(this, entry, tempDir, installDir + "/" + rel, target, 1.0 / k);
    }
    m_TaskState = Running;
    startSubtasks();
}

bool UpdateSelfUnzipTaskSpecification::startDigestChecks()
{
    m_Checking = true;
    const QString tempDir = m_Config->m_tempDir;
    int checks = 0;
    for (const ReplaceEntry& entry : qAsConst(*m_ReplaceList)) {
        if (!isPacked(entry))
            continue;
        const QString target = localPath(tempDir, installRelativePath(entry, QString()));
        addSubTask(new CheckSignatureTaskSpecification(target, entry.sha512, true, this, 0.0));
        ++checks;
    }
    if (checks == 0)
        return false;
    m_DoneReported = false;
    startSubtasks();
    return true;
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    // The new updater is started from the work directory as soon as this stage finishes: an
    // unpacked or patched file that is not exactly the released one must fail the stage first.
    if (!m_Checking && computeResult() == Finished && startDigestChecks())
        return;
    finishAssembly();
}

void UpdateSelfUnzipTaskSpecification::finishAssembly()
{
    const QString tempDir = m_Config->m_tempDir;
    const QString f = tempDir + "/update";
    const bool exists = QFile::exists(f);
    qDebug() << "chmod +x" << f << boolText(exists);
    if (exists)
        setExecutableMode(f);

    if (!UpdateIniData::modifyTempIni(tempDir)) {
        qDebug() << "Failed to write temp update.ini";
        emit error("Failed to write temp update.ini. The updater does not seem to have the required write "
                   "permissions.");
        fail();
        return;
    }

    const QDir s(applicationDir() + "/translations");
    const QStringList names = s.entryList(QStringList{"update_*.qm"}, QDir::Files, QDir::Unsorted);
    const QString d = tempDir + "/translations";
    if (!QDir(d).exists())
        QDir().mkdir(d);
    for (const QString& name : names) {
        const QString from = s.path() + "/" + name;
        const QString to = d + "/" + name;
        qDebug() << "Copying qm file" << from << to;
        if (!QFile::exists(to))
            QFile::copy(from, to);
    }

    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::reset()
{
    // A file still being made would otherwise go on to its next step once dropped.
    const QList<TaskSpecification*> tasks = m_AllTasks;
    for (TaskSpecification* task : tasks) {
        if (task->state() == Running)
            task->reset();
    }
    m_Checking = false;
    resetToIdle();
}

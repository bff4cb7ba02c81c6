#include "filecommittaskspecification.h"

#include "filecommitfunc.h"
#include "rollbackdata.h"

#include <QFile>

#include <sys/stat.h>

FileCommitTaskSpecification::FileCommitTaskSpecification(RollbackDataList* list, const QString& staging,
                                                         const QString& destination, bool makeExecutable,
                                                         QObject* parent, qreal weight)
    : SlowFileOpSpecification(QString("Could not replace '%1'").arg(destination), list, staging, destination, parent,
                              weight)
    , m_MakeExecutable(makeExecutable)
{
}

FileCommitTaskSpecification::FileCommitTaskSpecification(RollbackDataList* list, const QList<StagedFile>& files,
                                                         QObject* parent, qreal weight)
    : SlowFileOpSpecification(QString(), list, QString(), QString(), parent, weight)
    , m_Batch(true)
    , m_Files(files)
{
}

FileCommitTaskSpecification::~FileCommitTaskSpecification()
{
    // The batch's work writes its outcome into this task's members: it ends before they go,
    // stopping before its renames where it still can.
    m_Stop = true;
    waitForRun();
}

ASyncFunc* FileCommitTaskSpecification::createFunc()
{
    if (m_Batch) {
        m_Stop = m_CancelRequested;
        return new FileCommitFunc(m_Files, &m_Outcome, &m_FailedAt, &m_FailedCopy, &m_Stop);
    }
    return new FileCommitFunc(m_SourcePath, m_TargetPath, m_MakeExecutable);
}

void FileCommitTaskSpecification::record(const QString& destination, bool kept)
{
    const QString backup = backupPathFor(destination);
    if (!m_RollbackList) {
        if (kept)
            QFile::remove(backup);
    } else if (kept) {
        m_RollbackList->add(RollbackData(RollbackData::FILE_REPLACE, backup, destination));
    } else {
        m_RollbackList->add(RollbackData(RollbackData::FILE_CREATE, destination));
    }
}

void FileCommitTaskSpecification::runDone(bool ok)
{
    // Recorded even when the task has left Running: the files are in place and must be undoable.
    if (m_Batch) {
        for (int i = 0; i < m_Outcome.size(); ++i) {
            if (m_Outcome.at(i) != FileCommitFunc::NotPlaced)
                record(m_Files.at(i).destination(), m_Outcome.at(i) == FileCommitFunc::PlacedKeepingPrevious);
        }
        m_Outcome.clear();
        if (!ok && m_FailedAt >= 0 && m_FailedAt < m_Files.size()) {
            const StagedFile& f = m_Files.at(m_FailedAt);
            if (m_FailedCopy)
                emit message(QString("Could not copy '%1' to '%2'").arg(f.source(), f.staging()));
            else
                emit message(QString("Could not replace '%1'").arg(f.destination()));
        }
        // Whether it stopped before the renames or let them end, a cancelled batch is taken back:
        // its files are recorded above for that.
        if (m_CancelRequested && m_TaskState == Running) {
            markCancelled();
            return;
        }
    } else if (ok) {
        // The work keeps a backup exactly when a file was installed before, so its presence
        // tells which record undoes this step.
        struct stat st;
        record(m_TargetPath, ::lstat(QFile::encodeName(backupPathFor(m_TargetPath)).constData(), &st) == 0);
    } else {
        emit message(m_FailureText);
    }
    ASyncTaskSpecification::runDone(ok);
}

void FileCommitTaskSpecification::cancel()
{
    ASyncTaskSpecification::cancel();
    m_Stop = true;
}

void FileCommitTaskSpecification::reset()
{
    // The reset waits for the work to end: let it end before the renames where it still can.
    m_Stop = true;
    ASyncTaskSpecification::reset();
}

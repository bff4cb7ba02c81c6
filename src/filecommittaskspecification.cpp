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
    // Nothing would record the files of a batch that ends after its task: it stops before its
    // renames where it still can.
    m_Stop->store(true);
}

ASyncFunc* FileCommitTaskSpecification::createFunc()
{
    if (m_Batch) {
        m_Stop->store(m_CancelRequested);
        m_Result = std::make_shared<FileCommitFunc::BatchResult>();
        return new FileCommitFunc(m_Files, m_Result, m_Stop);
    }
    m_Outcome = std::make_shared<std::atomic<char>>(FileCommitFunc::NotPlaced);
    return new FileCommitFunc(m_SourcePath, m_TargetPath, m_MakeExecutable, m_Outcome);
}

void FileCommitTaskSpecification::record(const QString& destination, char outcome)
{
    if (outcome == FileCommitFunc::PlacedPreviousAtStaging) {
        // Without a list nothing would put it back; it stays where it is rather than go.
        if (m_RollbackList)
            m_RollbackList->add(RollbackData(RollbackData::FILE_REPLACE, stagingPathFor(destination), destination));
        return;
    }
    const bool kept = outcome == FileCommitFunc::PlacedKeepingPrevious;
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
        QVector<char>& outcome = m_Result->outcome;
        for (int i = 0; i < outcome.size(); ++i) {
            if (outcome.at(i) != FileCommitFunc::NotPlaced)
                record(m_Files.at(i).destination(), outcome.at(i));
        }
        outcome.clear();
        const int failedAt = m_Result->failedAt;
        if (!ok && failedAt >= 0 && failedAt < m_Files.size()) {
            const StagedFile& f = m_Files.at(failedAt);
            if (m_Result->failedCopy)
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
        const bool kept = ::lstat(QFile::encodeName(backupPathFor(m_TargetPath)).constData(), &st) == 0;
        record(m_TargetPath, kept ? FileCommitFunc::PlacedKeepingPrevious : FileCommitFunc::Placed);
    } else {
        // A failure may still have left the new file installed, with the previous one to put back.
        if (m_Outcome && m_Outcome->load() == FileCommitFunc::PlacedPreviousAtStaging)
            record(m_TargetPath, FileCommitFunc::PlacedPreviousAtStaging);
        emit message(m_FailureText);
    }
    ASyncTaskSpecification::runDone(ok);
}

void FileCommitTaskSpecification::cancel()
{
    ASyncTaskSpecification::cancel();
    m_Stop->store(true);
}

void FileCommitTaskSpecification::reset()
{
    // The reset waits for the work to end: let it end before the renames where it still can.
    m_Stop->store(true);
    ASyncTaskSpecification::reset();
}

#pragma once

#include "filecommitfunc.h"
#include "replacestaging.h"
#include "slowfileopspecification.h"

#include <QList>

#include <atomic>
#include <memory>

// Puts a verified staging file in place of an installed file (see FileCommitFunc). On success it
// records FILE_REPLACE (with the kept previous content) when a file was there before, FILE_CREATE
// otherwise; without a rollback list the previous content is dropped at once. A file that fails
// with the new file installed and the previous one left at the staging name is recorded as
// FILE_REPLACE from the staging name.
//
// The batch form puts many staging files in place with one sync of their file systems; it
// records each file put in place, also when a later one fails the batch. A cancel stops it before
// its renames, or lets them end; either way the batch then ends Cancelled, so that its owner
// undoes what it put in place.
class FileCommitTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileCommitTaskSpecification(RollbackDataList* list, const QString& staging, const QString& destination,
                                bool makeExecutable, QObject* parent, qreal weight);
    FileCommitTaskSpecification(RollbackDataList* list, const QList<StagedFile>& files, QObject* parent, qreal weight);
    ~FileCommitTaskSpecification() override;

    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;
    void cancel() override;
    void reset() override;

private:
    void record(const QString& destination, char outcome);  // outcome: a FileCommitFunc::Outcome

    bool m_MakeExecutable = false;
    bool m_Batch = false;
    QList<StagedFile> m_Files;
    // The current batch's result, shared with its work, which writes it on the pool; read only
    // once the result has arrived. A task that goes while the batch runs leaves it to the work.
    std::shared_ptr<FileCommitFunc::BatchResult> m_Result;
    // The single file's outcome where it fails, shared with its work in the same way.
    std::shared_ptr<std::atomic<char>> m_Outcome;
    // Set on the GUI thread by a cancel, a reset or the task's end, read by the batch's work
    // between files.
    std::shared_ptr<std::atomic<bool>> m_Stop = std::make_shared<std::atomic<bool>>(false);
};

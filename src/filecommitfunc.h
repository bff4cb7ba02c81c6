#pragma once

#include "replacestaging.h"
#include "slowfileopspecification.h"

#include <QList>
#include <QVector>

#include <atomic>
#include <memory>

// Puts a staging file in place of an installed file so that the installed path holds either the
// whole previous or the whole new file at every moment, and a program running from the previous
// file keeps its own copy. Before that the staging file gets the installed file's permissions and
// group, or where none is installed the rights its directory gives a new file
// (DirectoryRights::newFile), whatever the runner's umask and group (0755 when makeExecutable is
// set); only a regular file of the runner's with one link is given rights, as anything else at a
// staging name is someone else's. It is made durable before it moves.
//
// A new file is moved in by one rename. A replaced one is exchanged with the installed file in one
// step, and the previous file then moves on from the staging name to its backup name, so that a
// rollback puts back that file itself, with its owner, group, mode and inode. A crash between the
// two leaves the previous file at the staging name, which the next run removes as any staging
// leftover before it writes one anew; the installed name holds the whole new file then, as after
// a crash just after a rename. Where that move fails, the two are exchanged back; where that
// fails too, the new file stays installed and the previous one at the staging name, and the file
// fails telling so (PlacedPreviousAtStaging): its rollback record names the staging name, so that
// the rollback puts that file back from there. Where the file system cannot exchange, the
// previous file is kept at the backup name by a hard link before the rename, or where there is
// none, as a copy with the installed file's mode and group.
//
// The batch form does this for many files at once, in rounds: a plan of the file systems the files lie on; then
// every staging file gets its rights (or is written as a copy with them); then all of them are made durable
// together (one sync of each file system); then each is put in place; a last sync makes the renames durable. No file
// is moved before its data is on disk, and a file system is synced twice per batch instead of twice per file. Where a
// sync of the whole file system cannot be trusted to reach the disk or to report a failed write, each staging file is
// synced on its own as it is prepared instead, and so is a copy that keeps a previous file.
//
// A stop request is looked at between files until the renames begin: the batch then ends there, having moved nothing.
// Once the renames have begun they all go on, so that the caller finds every file either in place (and recorded) or
// not touched, never a batch cut off in the middle of a directory.
class FileCommitFunc : public SlowFileOpFunc
{
    Q_OBJECT

public:
    // What the batch did with each file. PlacedPreviousAtStaging: the file failed, but the new
    // file is installed, and the previous one is at the staging name instead of its backup name.
    enum Outcome : char { NotPlaced = 0, Placed = 1, PlacedKeepingPrevious = 2, PlacedPreviousAtStaging = 3 };

    // The single file; outcome, where given, is set to PlacedPreviousAtStaging by a failure that
    // leaves the previous file at the staging name, and read by the task only after the result.
    FileCommitFunc(const QString& staging, const QString& destination, bool makeExecutable,
                   std::shared_ptr<std::atomic<char>> outcome = nullptr);

    // What a batch did, written by its work and read by its task only after the result.
    struct BatchResult
    {
        QVector<char> outcome;  // per file, its Outcome (a previous file kept at its backup name, or none)
        int failedAt = -1;  // the file that stopped the batch
        bool failedCopy = false;  // whether that file's copy failed
    };

    // The batch form; it also writes the staging files of plain downloads, as copies. stop is set
    // by the task when it is cancelled, reset or deleted; a batch that stops for it fails with
    // failedAt -1. Both are shared with the task, so that either may go first.
    FileCommitFunc(const QList<StagedFile>& files, std::shared_ptr<BatchResult> result,
                   std::shared_ptr<const std::atomic<bool>> stop);

    bool run() override;

private:
    bool runBatch();

    bool m_MakeExecutable = false;
    QList<StagedFile> m_Files;
    std::shared_ptr<BatchResult> m_Result;  // null for the single file
    std::shared_ptr<std::atomic<char>> m_Outcome;  // the single file's, where asked for
    std::shared_ptr<const std::atomic<bool>> m_Stop;
};

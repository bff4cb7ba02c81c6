#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

// Turns the verified download of a packed line into its file at target, for the replacement and
// the updater's self-assembly alike: the LZMA2 container or the gzip stream is unpacked, or the
// chosen patch is applied to a copy of the installed file. The copy is a step of its own that
// must succeed (a failed copy fails the file), and the steps run one after the other whatever
// runs beside this task: the patch never reads a copy still being written. It keeps no rollback
// records; what it writes is target, which its owner keeps or removes, and the copy, which stays
// in the work directory.
class PackedFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    PackedFileTaskSpecification(const ReplaceEntry& entry, const QString& workDir, const QString& installed,
                                const QString& target, QObject* parent, qreal weight);

    // Adds the making of entry's file to composite as one subtask. A patch is announced now, when
    // the file is planned, not when its turn comes.
    static void addTo(ComposedTaskSpecification* composite, const ReplaceEntry& entry, const QString& workDir,
                      const QString& installed, const QString& target, qreal weight);

    void execute() override;
    void makeSubtasksAndStart();
    // Lets the work on the pool end and drops the steps, so that a reset task starts no further
    // step from what it had queued.
    void reset() override;

private:
    ReplaceEntry m_Entry;
    QString m_WorkDir;
    QString m_Installed;
    QString m_Target;
};

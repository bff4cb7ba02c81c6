/*
 * One composite task per packed line, whose steps are built only when it executes, so each run
 * starts with fresh steps. addTo creates it under the composite; execute builds the steps from the
 * stored entry and paths and starts them; reset waits for the pool work below before returning to
 * idle.
 */
#include "packedfiletaskspecification.h"

#include "asynctaskspecification.h"
#include "booltext.h"
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

PackedFileTaskSpecification::PackedFileTaskSpecification(const ReplaceEntry& entry, const QString& workDir,
                                                         const QString& installed, const QString& target,
                                                         QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_Entry(entry)
    , m_WorkDir(workDir)
    , m_Installed(installed)
    , m_Target(target)
{
}

void PackedFileTaskSpecification::addTo(ComposedTaskSpecification* composite, const ReplaceEntry& entry,
                                        const QString& workDir, const QString& installed, const QString& target,
                                        qreal weight)
{
    auto* task = new PackedFileTaskSpecification(entry, workDir, installed, target, composite, weight);
    composite->addSubTask(task);
    // Announced on the new task while the plan is made, before any step exists.
    if (hasPatch(entry))
        emit task->message(QString("Patching %1").arg(installRelativePath(entry, QString())));
}

void PackedFileTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void PackedFileTaskSpecification::makeSubtasksAndStart()
{
    if (hasPatch(m_Entry)) {
        qDebug() << "HAS PATCH" << m_Entry.patchName;
        const QString oldCopy = localPath(m_WorkDir, oldCopyName(m_Entry));
        // The copy never overwrites: one left by an earlier attempt would fail it.
        qDebug() << "Remove" << oldCopy << boolText(QFile::remove(oldCopy));
        const QString oldDir = QFileInfo(oldCopy).absolutePath();
        const bool oldDirExists = QDir(oldDir).exists();
        qDebug() << "tempOldAbsPath" << oldDir << boolText(oldDirExists);
        if (!oldDirExists)
            qDebug() << "Created" << oldDir << boolText(QDir().mkpath(oldDir));
        // The patch reads the installed file as it is now, through a copy that must be complete
        // before the patch starts.
        addSubTask(new FileCopyTaskSpecification(nullptr, m_Installed, oldCopy, this, 0.0));
        // The copy has weight 0.0 and the making step 1.0, so the whole of this task's progress
        // comes from the patch or the unpack.
        addSubTask(new FileTaskSpecification_patch(nullptr, oldCopy, localPath(m_WorkDir, m_Entry.patchName), m_Target,
                                                   this, 1.0));
    } else {
        const QString packed = localPath(m_WorkDir, m_Entry.fileName);
        // suffix() takes only the text after the last dot: for a.b.c it compares c.
        if (QFileInfo(m_Entry.fileName).suffix() == LZMA2_SUFFIX)
            addSubTask(new FileUnpackTaskSpecification_lzma2(nullptr, packed, m_Target, this, 1.0));
        else
            addSubTask(new FileUnpackTaskSpecification_zip(nullptr, packed, m_Target, this, 1.0));
    }
    // Running is set before the steps start, so the state already holds when the first step
    // begins.
    m_TaskState = Running;
    startSubtasks();
}

void PackedFileTaskSpecification::reset()
{
    // Order matters: work on the pool under this task ends before resetToIdle drops the steps, so
    // no step goes while its work runs.
    ASyncTaskSpecification::waitForWorkBelow(this);
    resetToIdle();
}

#include "filereplacetaskspecification.h"

#include "asynctaskspecification.h"
#include "booltext.h"
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "executablemode.h"
#include "filecommittaskspecification.h"
#include "filecopytaskspecification.h"
#include "globals.h"
#include "packedfiletaskspecification.h"
#include "replacestaging.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry& entry, QList<DeleteEntry>* deleteList,
                                                           RollbackDataList* parentRollbackList, Configuration* config,
                                                           QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_Entry(entry)
    , m_DeleteList(deleteList)
    , m_ParentRollbackList(parentRollbackList)
    , m_Config(config)
{
}

FileReplaceTaskSpecification::~FileReplaceTaskSpecification() = default;

QString FileReplaceTaskSpecification::destinationPath() const
{
    return installedPath(m_Config->m_installDir, m_Entry);
}

void FileReplaceTaskSpecification::execute()
{
    emit message(QString("add/replace %1").arg(m_Entry.fileName));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = m_Config->m_tempDir;
    const QString source = localPath(tempDir, m_Entry.fileName);
    const QString destination = destinationPath();
    const QString staging = stagingPathFor(destination);
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Entry.fileName << " src:" << source
             << " dstFile:" << destination << " hasPatch:" << boolText(hasPatch(m_Entry))
             << " patchFile:" << m_Entry.patchName;

    // A staging file of an earlier, interrupted attempt would make the copy refuse to write. (The
    // replace list removes all of them before it starts.)
    if (!m_Staged)
        removeReplaceFile(staging);

    if (isPacked(m_Entry)) {
        PackedFileTaskSpecification::addTo(this, m_Entry, tempDir, destination, staging, 0.8);
        addSubTask(new CheckSignatureTaskSpecification(staging, m_Entry.sha512, true, this, 0.2));
    } else if (!m_Staged) {
        // The download was checked against its digest when it arrived.
        addSubTask(new FileCopyTaskSpecification(nullptr, source, staging, this, 1.0));
    }
    // With the replace list putting the files in place, a plain download is copied then too:
    // nothing is left to do here for it.
    if (!m_Staged) {
        addSubTask(new FileCommitTaskSpecification(&m_RollbackData, staging, destination, isExecutableName(destination),
                                                   this, 0.0));
    }

    m_TaskState = Running;
    startSubtasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    const TaskState r = computeResult();
    if (r == Finished && m_Staged) {
        m_Staged->append(StagedFile{m_Listed, m_Config, isExecutableName(destinationPath()), !isPacked(m_Entry)});
    } else if (r == Finished) {
        if (m_ParentRollbackList)
            m_ParentRollbackList->appendList(m_RollbackData);
        makeSingleFileExecutable(destinationPath());
    } else {
        m_RollbackData.rollbackAll(this);
        removeOwnStagingFile(stagingPathFor(destinationPath()));
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    // Work still on the pool could put a file in place after the undo below; let it end and
    // take in its results first, so that whatever it did is undone too.
    ASyncTaskSpecification::waitForWorkBelow(this);
    const QList<TaskSpecification*> subtasks = m_AllTasks;
    deleteSubtasks();
    for (TaskSpecification* task : subtasks) {
        // The making of a packed file records nothing, and what it has queued would only start
        // its next step.
        if (auto* making = qobject_cast<PackedFileTaskSpecification*>(task))
            making->reset();
        else
            QCoreApplication::sendPostedEvents(task, QEvent::MetaCall);
    }
    m_RollbackData.rollbackAll(this);
    removeOwnStagingFile(stagingPathFor(destinationPath()));
    resetToIdle();
}

bool FileReplaceTaskSpecification::isExecutableName(const QString& path)
{
    const QFileInfo info(path);
    return g_executableFileNames.contains(info.fileName()) || g_executableSuffixes.contains(info.completeSuffix());
}

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString& path)
{
    const QFileInfo info(path);
    qDebug() << "Executable check" << path << info.fileName() << info.completeSuffix();
    if (!isExecutableName(path))
        return;
    setExecutableMode(path);
    qDebug() << "Set executable flag on" << path;
}

/*
 * Turns the plan's delete list into one deletion subtask per entry and runs them as a composed
 * task. Each deletion is bounded by the installation directory. Entries that fail
 * isSafeRelativeName are dropped with a warning before any subtask exists, so the weights are
 * split only over the accepted entries.
 */
#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "filedeletetaskspecification.h"
#include "safename.h"

#include <QDir>
#include <QFileInfo>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteEntry>* list, Configuration* config,
                                                                 QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_List(list)
    , m_Config(config)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message("Starting deleting files");
    makeSubtasksAndStart();
}

void FileDeleteListTaskSpecification::makeSubtasksAndStart()
{
    const QDir installDir(m_Config->m_installDir);
    // The planner lets only names through that stay below the installation; the list is
    // checked again here because a deletion that escaped it could not be undone.
    QList<DeleteEntry> accepted;
    for (const DeleteEntry& entry : qAsConst(*m_List)) {
        if (isSafeRelativeName(entry.path))
            accepted.append(entry);
        else
            emit message("Warning: product ini contains invalid line in section delete");
    }
    // With four accepted entries each subtask weighs 0.25. With none, no subtask is made, so the
    // division below never runs.
    const int n = accepted.size();
    for (const DeleteEntry& entry : qAsConst(accepted)) {
        // failOnError is false here, so a failed deletion leaves only a debug line and the list
        // goes on.
        auto* task = new FileDeleteTaskSpecification(false, QFileInfo(installDir, entry.path).filePath(),
                                                     entry.recursive, this, 1.0 / n);
        task->setBoundary(m_Config->m_installDir);
        addSubTask(task);
    }
    m_TaskState = Running;
    startSubtasks();
}

void FileDeleteListTaskSpecification::reset()
{
    resetToIdle();
}

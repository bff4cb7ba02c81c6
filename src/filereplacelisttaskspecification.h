#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "replacestaging.h"
#include "rollbackdata.h"

class Configuration;

// The replacement stage of the client update: creates the missing directories of the installed
// files, then writes and verifies the new files beside the installed ones two at a time
// (FileReplaceTaskSpecification), and when every one of them is ready puts them all in place in
// one batch (FileCommitTaskSpecification), which syncs their file system once instead of each
// file on its own. One rollback list holds the whole stage; any end but Finished undoes it, so
// that every file installed before the stage has its previous content again and what the stage
// added is gone. A finished stage drops the previous contents it kept.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    FileReplaceListTaskSpecification(QList<ReplaceEntry>* replaceList, QList<DeleteEntry>* deleteList,
                                     Configuration* config, QObject* parent, qreal weight);
    ~FileReplaceListTaskSpecification() override;

    void execute() override;
    void makeSubtasksAndStart();
    int createDirectoryTasks();
    void createReplaceTasks(bool directoriesAdded);
    void subtasksDone() override;
    void reset() override;

private:
    // Removes the staging files that were not put in place.
    void removeStagedFiles();

    QList<ReplaceEntry>* m_ReplaceList;
    QList<DeleteEntry>* m_DeleteList;
    RollbackDataList m_RollbackData;
    Configuration* m_Config;
    // The staging files written and verified so far, in the order the replacements finished.
    QList<StagedFile> m_Staged;
    bool m_Committing = false;
};

// The assembly of the new updater in step one: every packed entry of the plan is unpacked, or
// patched from a copy of the installed file, into the work directory, and each result is checked
// against the product ini's digest before the stage can finish. It writes nothing outside the
// work directory. Then the new updater is made executable, gets the session in its update.ini
// and the translations.
class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry>* replaceList, Configuration* config, QObject* parent,
                                     qreal weight);

    void execute() override;
    void makeSubtasksAndStart();
    void subtasksDone() override;
    void reset() override;

private:
    // Adds the digest check of every assembled file and starts them; false when there is none.
    bool startDigestChecks();
    void finishAssembly();

    QList<ReplaceEntry>* m_ReplaceList;
    Configuration* m_Config;
    bool m_Checking;
};

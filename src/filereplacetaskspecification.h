#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "replacestaging.h"
#include "rollbackdata.h"

class Configuration;

// Writes one installed file of the client update from one replace entry: the download is copied,
// unpacked or patched into a staging file beside the installed file, a packed result is checked
// against the product ini's digest there, and only then is the staging file moved over the
// installed file, whose previous content is kept aside (FileCommitTaskSpecification). The
// subtasks run one after the other. On success the records go to the replace list, which can
// still undo them; on any other end nothing of the installation has changed and the staging
// file is removed.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    FileReplaceTaskSpecification(const ReplaceEntry& entry, QList<DeleteEntry>* deleteList,
                                 RollbackDataList* parentRollbackList, Configuration* config, QObject* parent,
                                 qreal weight);
    ~FileReplaceTaskSpecification() override;

    void execute() override;
    void makeSubtasksAndStart();
    void subtasksDone() override;
    void reset() override;

    // The replace list puts all its staging files in place together: from now on this task ends
    // once its staging file is written and verified, and then adds it to staged instead of
    // moving it over the installed file itself.
    // listed is the entry in the plan, which outlives this task.
    void commitLater(QList<StagedFile>* staged, const ReplaceEntry* listed)
    {
        m_Staged = staged;
        m_Listed = listed;
    }

    // Gives the file at path the permissions 0755 when its name or library suffix is on the
    // executable lists.
    void makeSingleFileExecutable(const QString& path);
    // True when the file name of path or its complete suffix is on the executable lists.
    static bool isExecutableName(const QString& path);

private:
    QString destinationPath() const;

    ReplaceEntry m_Entry;
    QList<DeleteEntry>* m_DeleteList;
    RollbackDataList* m_ParentRollbackList;
    RollbackDataList m_RollbackData;
    Configuration* m_Config;
    QList<StagedFile>* m_Staged = nullptr;
    const ReplaceEntry* m_Listed = nullptr;
};

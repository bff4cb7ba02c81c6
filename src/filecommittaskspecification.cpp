#include "filecommittaskspecification.h"

#include "filecommitfunc.h"
#include "replacestaging.h"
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

ASyncFunc* FileCommitTaskSpecification::createFunc()
{
    return new FileCommitFunc(m_SourcePath, m_TargetPath, m_MakeExecutable);
}

void FileCommitTaskSpecification::runDone(bool ok)
{
    if (ok) {
        // The work keeps a backup exactly when a file was installed before, so its presence
        // tells which record undoes this step.
        const QString backup = backupPathFor(m_TargetPath);
        struct stat st;
        const bool kept = ::lstat(QFile::encodeName(backup).constData(), &st) == 0;
        if (!m_RollbackList) {
            if (kept)
                QFile::remove(backup);
        } else if (kept) {
            m_RollbackList->add(RollbackData(RollbackData::FILE_REPLACE, backup, m_TargetPath));
        } else {
            m_RollbackList->add(RollbackData(RollbackData::FILE_CREATE, m_TargetPath));
        }
    } else {
        emit message(m_FailureText);
    }
    ASyncTaskSpecification::runDone(ok);
}

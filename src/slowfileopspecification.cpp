/*
 * Holds the paths of a file operation with one or two inputs and one target.
 * SlowFileOpSpecification finishes the task: on success it adds a FILE_CREATE entry for the target
 * to the shared rollback list, on failure it emits the failure text, and then it hands over to the
 * base runDone. SlowFileOpFunc offers checks against the target before writing.
 */
#include "slowfileopspecification.h"

#include "rollbackdata.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

bool sameFile(const QString& a, const QString& b)
{
    // Compares device and inode after following links, so two names for one file match; an empty
    // path, or one that stat cannot reach such as a target not yet created, counts as different.
    if (a.isEmpty() || b.isEmpty())
        return false;
    struct stat sa, sb;
    if (::stat(QFile::encodeName(a).constData(), &sa) != 0 || ::stat(QFile::encodeName(b).constData(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

SlowFileOpSpecification::SlowFileOpSpecification(const QString& failureText, RollbackDataList* list,
                                                 const QString& source, const QString& target, QObject* parent,
                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_RollbackList(list)
    , m_SourcePath(source)
    , m_TargetPath(target)
    , m_FailureText(failureText)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString& failureText, RollbackDataList* list,
                                                 const QString& source, const QString& second, const QString& target,
                                                 QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_RollbackList(list)
    , m_SourcePath(source)
    , m_SecondPath(second)
    , m_TargetPath(target)
    , m_FailureText(failureText)
{
}

SlowFileOpSpecification::~SlowFileOpSpecification() = default;

void SlowFileOpSpecification::runDone(bool ok)
{
    // Recorded even when the task has left Running: the file exists and must be undoable.
    if (ok && m_RollbackList)
        m_RollbackList->add(RollbackData(RollbackData::FILE_CREATE, m_TargetPath));
    if (!ok)
        emit message(m_FailureText);
    ASyncTaskSpecification::runDone(ok);
}

SlowFileOpFunc::SlowFileOpFunc(const QString& source, const QString& target)
    : m_SourcePath(source)
    , m_TargetPath(target)
{
}

SlowFileOpFunc::SlowFileOpFunc(const QString& source, const QString& second, const QString& target)
    : m_SourcePath(source)
    , m_SecondPath(second)
    , m_TargetPath(target)
{
}

SlowFileOpFunc::~SlowFileOpFunc() = default;

bool SlowFileOpFunc::targetIsAnInput() const
{
    // With the two-path constructor m_SecondPath is empty, so its comparison is false.
    if (!sameFile(m_SourcePath, m_TargetPath) && !sameFile(m_SecondPath, m_TargetPath))
        return false;
    qDebug() << "Refusing to write" << m_TargetPath << "over an input of its own";
    return true;
}

bool SlowFileOpFunc::targetIsRegularFile() const
{
    // QFileInfo follows links, so a link to a regular file also counts.
    return QFileInfo(m_TargetPath).isFile();
}

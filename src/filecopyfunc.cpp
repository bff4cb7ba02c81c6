/*
 * Copies the source to a new target file on the worker, but first refuses a target that is also an
 * input.
 */
#include "filecopyfunc.h"

#include "newfilecopy.h"

#include <QDebug>

FileCopyFunc::FileCopyFunc(const QString& source, const QString& target)
    : SlowFileOpFunc(source, target)
{
}

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_SourcePath << m_TargetPath;
    if (targetIsAnInput())
        return false;
    return copyToNewFile(m_SourcePath, m_TargetPath);
}

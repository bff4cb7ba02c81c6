#include "filecopyfunc.h"

#include <QDebug>
#include <QFile>

FileCopyFunc::FileCopyFunc(const QString& source, const QString& target)
    : SlowFileOpFunc(source, target)
{
}

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_SourcePath << m_TargetPath;
    if (targetIsAnInput())
        return false;
    return QFile::copy(m_SourcePath, m_TargetPath);
}

/*
 * Gives a file EXECUTABLE_MODE through chmod, which follows a link to its target.
 */
#include "executablemode.h"

#include <QFile>

#include <sys/stat.h>

bool setExecutableMode(const QString& path)
{
    return ::chmod(QFile::encodeName(path).constData(), EXECUTABLE_MODE) == 0;
}

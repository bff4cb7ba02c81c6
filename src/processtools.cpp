#include "processtools.h"

#include "configuration.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

namespace {
bool startQf3Client_linux(const QString& dir)
{
    const QString program = dir + "/" + Configuration::clientRunScriptName();
    qDebug() << "starting " << program;
    // startDetached reports whether the program could be executed at all (a missing script, no
    // execute permission, a noexec mount), which is all the hand-over can know.
    if (!QProcess::startDetached(program, QStringList(), dir)) {
        qDebug() << "Failed to start" << program;
        return false;
    }
    return true;
}

bool startNewUpdater_linux(const QString& dir, const QStringList& args)
{
    const QString program = dir + "/update";
    qDebug() << "startNewUpdater_linux" << program;
    if (!QFile::exists(program)) {
        qDebug() << "Failed to find" << program;
        return false;
    }
    qDebug() << "starting" << program;
    if (!QProcess::startDetached(program, args, dir)) {
        qDebug() << "Failed to start" << program;
        return false;
    }
    return true;
}
}  // namespace

bool ProcessTools::startQf3Client(const QString& dir)
{
    qDebug() << "startQf3Client";
    return startQf3Client_linux(dir);
}

bool ProcessTools::startClientUpdater(const QString& dir, const QStringList& args)
{
    qDebug() << "startClientUpdater" << dir << args;
    return startNewUpdater_linux(dir, args);
}

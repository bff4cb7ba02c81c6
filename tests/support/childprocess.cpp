/*
 * Runs test programs as child processes and reads back what they report. runChild starts a
 * program, optionally behind a command prefix such as the one asNobody builds, waits within a time
 * bound and collects the exit status and both output streams; values() then reads key=value lines
 * from that output. childEnvironment supplies the environment for such runs, and copyForOtherUser
 * places a program where a user without access to the build tree can run it.
 */
#include "childprocess.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace testsupport {

QMap<QString, QString> ChildResult::values() const
{
    QMap<QString, QString> map;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        const int eq = line.indexOf('=');
        // Requiring eq > 0 skips lines with no '=' (indexOf gives -1) and lines with an empty key;
        // the value keeps everything after the first '=', so "a=b=c" maps a to "b=c".
        if (eq > 0)
            map[line.left(eq)] = line.mid(eq + 1);
    }
    return map;
}

QProcessEnvironment childEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Appended rather than replaced, so ASan options already set for the test also reach the
    // children.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
    return env;
}

ChildResult runChild(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                     const QStringList& prefix, int timeoutMs)
{
    ChildResult result;
    QProcess p;
    p.setProcessEnvironment(env);
    if (prefix.isEmpty())
        p.start(program, args);
    else
        p.start(prefix.first(), prefix.mid(1) + QStringList{program} + args);
    if (!p.waitForStarted(timeoutMs))
        return result;
    // On timeout the child is killed and reaped, and its output so far is kept, but finished stays
    // false and exitCode stays -1.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        result.out = QString::fromUtf8(p.readAllStandardOutput());
        result.err = QString::fromUtf8(p.readAllStandardError());
        return result;
    }
    result.finished = true;
    result.crashed = p.exitStatus() == QProcess::CrashExit;
    result.exitCode = p.exitCode();
    result.out = QString::fromUtf8(p.readAllStandardOutput());
    result.err = QString::fromUtf8(p.readAllStandardError());
    return result;
}

QStringList asNobody()
{
    // Only root can switch to another user, so any other caller gets no prefix and the child runs
    // as the current user.
    if (::geteuid() != 0)
        return {};
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (setpriv.isEmpty())
        return {};
    return {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
}

QString copyForOtherUser(const QString& program, const QString& dir)
{
    const QString copy = dir + "/" + QFileInfo(program).fileName();
    // An existing copy is reused rather than replaced; the mode is set every time either way, and
    // a failed setPermissions is not reported.
    if (!QFile::exists(copy) && !QFile::copy(program, copy))
        return QString();
    QFile::setPermissions(copy,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                              QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                              QFileDevice::ExeOther);
    return copy;
}

}  // namespace testsupport

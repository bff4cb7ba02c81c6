/*
 * Starts a Python test server with the interpreter python() picks, takes the port it prints as its
 * first line, and kills it on stop or destruction. start calls stop first, so one object runs at
 * most one server, and port() reads 0 whenever no port is known.
 */
#include "pythonserver.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QtGlobal>

namespace testsupport {

namespace {
constexpr int START_MS = 60000;
}

PythonServer::~PythonServer()
{
    stop();
}

bool PythonServer::start(const QString& script, const QStringList& arguments, QProcess::ProcessChannelMode channels)
{
    stop();
    // Separate channels by default: a server outliving a crashed test must not hold the
    // test's output open.
    m_Process.setProcessChannelMode(channels);
    m_Process.start(python(), QStringList{qEnvironmentVariable("UPDATE_SOURCE_DIR") + "/" + script} + arguments);
    if (!m_Process.waitForStarted(START_MS))
        return false;
    // Loops because the line may arrive in pieces; each wait gets the whole bound again.
    while (!m_Process.canReadLine()) {
        if (!m_Process.waitForReadyRead(START_MS)) {
            qWarning("%s: %s", qPrintable(script), m_Process.readAllStandardError().constData());
            return false;
        }
    }
    bool ok = false;
    // A line that is not a number, or is 0, leaves the port at 0 and makes start return false.
    m_Port = m_Process.readLine().trimmed().toUShort(&ok);
    if (!ok)
        m_Port = 0;
    return m_Port != 0;
}

void PythonServer::stop()
{
    m_Port = 0;
    if (m_Process.state() == QProcess::NotRunning)
        return;
    m_Process.kill();
    m_Process.waitForFinished(START_MS);
}

QString PythonServer::python()
{
    if (QFileInfo::exists("/usr/bin/python3"))
        return "/usr/bin/python3";
    return QStandardPaths::findExecutable("python3");
}

}  // namespace testsupport

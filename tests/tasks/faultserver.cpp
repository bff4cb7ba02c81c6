#include "faultserver.h"

#include <QFileInfo>
#include <QtGlobal>

FaultServer::FaultServer(const QString& root)
{
    const QString script = qEnvironmentVariable("UPDATE_SOURCE_DIR") + "/tests/tasks/faultserver.py";
    m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A version manager's python3 shim can take seconds to start on a loaded machine; the
    // system interpreter starts at once.
    const QString python = QFileInfo::exists("/usr/bin/python3") ? QString("/usr/bin/python3") : QString("python3");
    m_Process.start(python, {script, root});
    if (!m_Process.waitForStarted(10000))
        return;
    while (!m_Process.canReadLine()) {
        if (!m_Process.waitForReadyRead(10000))
            return;
    }
    m_Port = m_Process.readLine().trimmed().toInt();
}

FaultServer::~FaultServer()
{
    if (m_Process.state() == QProcess::NotRunning)
        return;
    m_Process.closeWriteChannel();
    if (!m_Process.waitForFinished(5000)) {
        m_Process.kill();
        m_Process.waitForFinished(5000);
    }
}

QString FaultServer::baseUrl() const
{
    return QString("http://127.0.0.1:%1/").arg(m_Port);
}

QString FaultServer::command(const QString& line, int replyWithinMs)
{
    m_Process.write(line.toUtf8() + "\n");
    m_Process.waitForBytesWritten(5000);
    while (!m_Process.canReadLine()) {
        if (!m_Process.waitForReadyRead(replyWithinMs))
            return QString();
    }
    return QString::fromUtf8(m_Process.readLine()).trimmed();
}

bool FaultServer::fault(const QString& path, const QString& kind, int times, const QString& arg)
{
    return command(QString("fault %1 %2 %3 %4").arg(path, kind).arg(times).arg(arg)) == "ok";
}

int FaultServer::count(const QString& path)
{
    bool ok = false;
    const int n = command("count " + path).toInt(&ok);
    return ok ? n : -1;
}

int FaultServer::closedConnections(const QString& path, int seconds)
{
    bool ok = false;
    const int n = command(QString("closed %1 %2").arg(path).arg(seconds), seconds * 1000 + 10000).toInt(&ok);
    return ok ? n : -1;
}

bool FaultServer::clear()
{
    return command("clear") == "ok";
}

#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

// Runs versionserver.py as a child process on 127.0.0.1 and a free port.
class VersionServerProcess
{
public:
    // options: the script's own (--status, --delay, --location, --hang); body goes into a file.
    bool start(const QString& workDir, const QStringList& options, const QByteArray& body = {})
    {
        m_Log = workDir + "/server.log";
        QStringList args{QString::fromLocal8Bit(qgetenv("UPDATE_SOURCE_DIR")) + "/tests/app/versionserver.py", "--log",
                         m_Log};
        args << options;
        if (!body.isNull()) {
            const QString bodyFile = workDir + "/body.bin";
            QFile f(bodyFile);
            if (!f.open(QIODevice::WriteOnly) || f.write(body) != body.size())
                return false;
            args << "--body-file" << bodyFile;
        }
        // Separate channels: a server outliving a crashed test must not hold the test's output
        // open (it also ends by itself once its parent is gone).
        m_Process.setProcessChannelMode(QProcess::SeparateChannels);
        m_Process.start(python(), args);
        if (!m_Process.waitForStarted(10000))
            return false;
        while (!m_Process.canReadLine()) {
            if (!m_Process.waitForReadyRead(10000)) {
                qWarning("version server: %s", m_Process.readAllStandardError().constData());
                return false;
            }
        }
        bool ok = false;
        m_Port = m_Process.readLine().trimmed().toUShort(&ok);
        return ok && m_Port != 0;
    }

    ~VersionServerProcess()
    {
        if (m_Process.state() != QProcess::NotRunning) {
            m_Process.kill();
            m_Process.waitForFinished(10000);
        }
    }

    quint16 port() const { return m_Port; }
    QString logPath() const { return m_Log; }

    // The request lines the server has seen ("GET <path or absolute URL>").
    QStringList requests() const
    {
        QFile f(m_Log);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    static QString python()
    {
        // The system interpreter first: it is the one the package list installs.
        if (QFileInfo::exists("/usr/bin/python3"))
            return "/usr/bin/python3";
        return QStandardPaths::findExecutable("python3");
    }

private:
    QProcess m_Process;
    QString m_Log;
    quint16 m_Port = 0;
};

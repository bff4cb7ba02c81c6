#pragma once

#include "pythonserver.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

// Runs versionserver.py as a child process on 127.0.0.1 and a free port.
class VersionServerProcess
{
public:
    // options: the script's own (--status, --delay, --location, --hang, --hold-until); body goes
    // into a file.
    bool start(const QString& workDir, const QStringList& options, const QByteArray& body = {})
    {
        m_Log = workDir + "/server.log";
        QStringList args{"--log", m_Log};
        args << options;
        if (!body.isNull()) {
            const QString bodyFile = workDir + "/body.bin";
            QFile f(bodyFile);
            if (!f.open(QIODevice::WriteOnly) || f.write(body) != body.size())
                return false;
            args << "--body-file" << bodyFile;
        }
        // The server also ends by itself once its parent is gone.
        return m_Server.start("tests/app/versionserver.py", args);
    }

    quint16 port() const { return m_Server.port(); }
    QString logPath() const { return m_Log; }

    // The request lines the server has seen ("GET <path or absolute URL>").
    QStringList requests() const
    {
        QFile f(m_Log);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    static QString python() { return testsupport::PythonServer::python(); }

private:
    testsupport::PythonServer m_Server;
    QString m_Log;
};

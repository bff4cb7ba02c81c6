#pragma once

#include "pythonserver.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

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

    // Waits (bounded) until the server has logged the request line of every connection made to
    // it before this call, or seen it end without one; true once it has. For a check, made once
    // the clients have ended, that a request was not made: the server takes up a connection in
    // its own time, and may log its request after the client that made it has gone.
    bool settle(int timeoutMs = 30000) const
    {
        QTcpSocket socket;
        // Not through the proxy a test may have set for the whole program: that is this server.
        socket.setProxy(QNetworkProxy::NoProxy);
        socket.connectToHost(QHostAddress::LocalHost, port());
        const QDeadlineTimer deadline(timeoutMs);
        if (!socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime()))))
            return false;
        socket.write("GET /.settled HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray reply;
        // The server closes the connection once it has answered.
        while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            reply += socket.readAll();
        }
        reply += socket.readAll();
        return reply.startsWith("HTTP/1.1 200 ") && reply.endsWith("\r\n\r\nsettled");
    }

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

/*
 * Drives a helper server process through its stdin and stdout, one request line and one reply line
 * at a time. The fault methods turn an "ok" reply into true, and the counting methods parse an
 * integer, giving -1 when the reply is missing or not a number. RequestRecorder notes each path
 * and then lets the normal network manager make the request.
 */
#include "faultserver.h"

#include <QNetworkRequest>
#include <QUrl>

FaultServer::FaultServer(const QString& root)
{
    // Its errors go to the test's own output.
    m_Server.start("tests/tasks/faultserver.py", {root}, QProcess::ForwardedErrorChannel);
}

FaultServer::~FaultServer() = default;

QString FaultServer::baseUrl() const
{
    return QString("http://127.0.0.1:%1/").arg(m_Server.port());
}

QString FaultServer::command(const QString& line, int replyWithinMs)
{
    QProcess& server = m_Server.process();
    server.write(line.toUtf8() + "\n");
    server.waitForBytesWritten(5000);
    // A reply may arrive in pieces, so the loop waits until a whole line is buffered. If one wait
    // ends without data, the result is an empty string, which no caller takes as "ok" or as a
    // number.
    while (!server.canReadLine()) {
        if (!server.waitForReadyRead(replyWithinMs))
            return QString();
    }
    return QString::fromUtf8(server.readLine()).trimmed();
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
    // The reply wait is the server's own wait plus 10 s, so seconds = 3 waits 13000 ms for the
    // answer.
    const int n = command(QString("closed %1 %2").arg(path).arg(seconds), seconds * 1000 + 10000).toInt(&ok);
    return ok ? n : -1;
}

bool FaultServer::release(const QString& path, int seconds)
{
    return command(QString("release %1 %2").arg(path).arg(seconds), seconds * 1000 + 10000) == "ok";
}

bool FaultServer::clear()
{
    return command("clear") == "ok";
}

QNetworkReply* RequestRecorder::createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData)
{
    m_Paths << request.url().path(QUrl::FullyEncoded);
    return QNetworkAccessManager::createRequest(op, request, outgoingData);
}

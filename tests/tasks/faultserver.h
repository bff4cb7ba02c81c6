#pragma once

#include "pythonserver.h"

#include <QNetworkAccessManager>
#include <QString>
#include <QStringList>

// Runs tests/tasks/faultserver.py on a free port of 127.0.0.1, serving the files below a root
// directory, and sets its faults through the process's stdin (see the script for the kinds).
class FaultServer
{
public:
    explicit FaultServer(const QString& root);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    bool isRunning() const { return m_Server.port() > 0; }
    int port() const { return m_Server.port(); }
    // "http://127.0.0.1:<port>/"
    QString baseUrl() const;

    bool fault(const QString& path, const QString& kind, int times, const QString& arg = QString());
    int count(const QString& path);
    // Blocks (without running any event loop) until a client has closed a connection that a
    // "stall" fault of path held open, or until about `seconds` have passed; returns how many
    // such connections were closed so far, -1 when the server did not answer. A close made before
    // the call is counted even when the thread that holds that connection has not run since.
    int closedConnections(const QString& path, int seconds);
    // Lets the answer that a "held-status" fault of path holds back go on, and blocks (without
    // running any event loop) until its body is sent; false when that took longer than seconds.
    bool release(const QString& path, int seconds);
    bool clear();

private:
    QString command(const QString& line, int replyWithinMs = 10000);

    testsupport::PythonServer m_Server;
};

// A network manager that notes the path of each request as it is made, before anything of it
// goes out. The server counts a request only once it has read it, which may be after the test
// looks; what this notes is complete the moment the call that made the request returns.
class RequestRecorder : public QNetworkAccessManager
{
public:
    // Requests made so far for path, spelled as the server's count takes it (percent-encoded).
    int requests(const QString& path) const { return m_Paths.count(path); }

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    QStringList m_Paths;
};

#pragma once
// The release servers of the end-to-end tests: a real web server (nginx) serving a release
// directory and the version server's reply, and a real HTTP proxy (tinyproxy) in front of it.
// Each runs in the foreground as a child of the test, from a configuration generated into the
// test's own directory, on a free port of 127.0.0.1; it ends with its object, and with the test
// process itself through the parent-death signal.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace e2e {

class LocalServer
{
public:
    LocalServer() = default;
    virtual ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    quint16 port() const { return m_Port; }
    bool isRunning() const { return m_Process.state() == QProcess::Running; }
    // Ends the server (terminate, then kill) and waits for it.
    void stop();
    // What went wrong when start failed.
    QString failure() const { return m_Failure; }

protected:
    // Fills template (placeholders @NAME@ from values, @PORT@ with a free port), writes it to
    // configPath and starts program with args (where "@CONFIG@" stands for configPath) until
    // the port answers. A few ports are tried: another process may take a free port first.
    bool launch(const QString& templateName, const QString& configPath, const QMap<QString, QString>& values,
                const QString& program, const QStringList& args);

    QProcess m_Process;
    quint16 m_Port = 0;
    QString m_Failure;
};

// nginx: the release directory at /updater-images/client/ and the version reply at
// /qf3-client-2, for every host name, so that it stands in for the built-in hosts when used as
// a proxy.
class NginxServer : public LocalServer
{
public:
    bool start(const QString& dir, const QString& releases, const QString& versionsFile);
    // Request lines of the access log ("GET /updater-images/client/2/x HTTP/1.1", or with the
    // absolute URL when the server was used as a proxy), in order; every request whose answer a
    // client has had before the call is among them.
    QStringList requests();

private:
    QString m_Dir;
    int m_Marks = 0;
};

// tinyproxy, forwarding every request to the upstream web server.
class TinyProxyServer : public LocalServer
{
public:
    bool start(const QString& dir, quint16 upstreamPort);
    // Request lines the proxy received ("GET http://host/path HTTP/1.1").
    QStringList requests() const;

private:
    QString m_Dir;
};

// A port of 127.0.0.1 that nothing listens on now.
quint16 freePort();

}  // namespace e2e

#include "localservers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

namespace e2e {

namespace {

const int START_TIMEOUT_MS = 15000;
// How long the access log may lag behind the answers nginx has sent.
const int LOG_TIMEOUT_MS = 30000;
// The harness's own request, which nginx answers with nothing; requests() leaves it out.
const QString LOG_MARK_PATH = "/logged-up-to";

QString sourceFile(const QString& name)
{
    return qEnvironmentVariable("UPDATE_SOURCE_DIR") + "/tests/e2e/" + name;
}

QStringList grepLines(const QString& path, const QString& marker)
{
    QFile f(path);
    QStringList lines;
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return lines;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        const int at = line.indexOf(marker);
        if (at >= 0)
            lines << line.mid(at + marker.size());
    }
    return lines;
}

}  // namespace

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

LocalServer::~LocalServer()
{
    stop();
}

void LocalServer::stop()
{
    if (m_Process.state() == QProcess::NotRunning)
        return;
    m_Process.terminate();
    if (!m_Process.waitForFinished(5000)) {
        m_Process.kill();
        m_Process.waitForFinished(5000);
    }
}

bool LocalServer::launch(const QString& templateName, const QString& configPath, const QMap<QString, QString>& values,
                         const QString& program, const QStringList& args)
{
    QFile templateFile(sourceFile(templateName));
    if (!templateFile.open(QIODevice::ReadOnly | QIODevice::Text)) {
        m_Failure = "no template " + templateFile.fileName();
        return false;
    }
    const QString text = QString::fromUtf8(templateFile.readAll());
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    const QString executable = QStandardPaths::findExecutable(program, {"/usr/sbin", "/usr/bin", "/sbin", "/bin"});
    if (executable.isEmpty()) {
        m_Failure = program + " is not installed (scripts/install-deps.sh installs it)";
        return false;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_Port = freePort();
        QString config = text;
        config.replace("@PORT@", QString::number(m_Port));
        for (auto it = values.begin(); it != values.end(); ++it)
            config.replace("@" + it.key() + "@", it.value());
        QFile out(configPath);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(config.toUtf8()) < 0) {
            m_Failure = "cannot write " + configPath;
            return false;
        }
        out.close();
        QStringList arguments;
        for (const QString& a : args)
            arguments << (a == "@CONFIG@" ? configPath : a);
        // The server goes with the test even when the test crashes.
        if (!setpriv.isEmpty()) {
            arguments.prepend(executable);
            arguments = QStringList({"--pdeathsig", "KILL"}) + arguments;
        }
        m_Process.setProcessChannelMode(QProcess::MergedChannels);
        m_Process.start(setpriv.isEmpty() ? executable : setpriv, arguments);
        if (!m_Process.waitForStarted(START_TIMEOUT_MS)) {
            m_Failure = program + " did not start: " + m_Process.errorString();
            return false;
        }
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < START_TIMEOUT_MS && m_Process.state() == QProcess::Running) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_Port);
            if (probe.waitForConnected(500))
                return true;
            // A refused connection returns at once: give the server a moment, or notice its end.
            m_Process.waitForFinished(50);
        }
        m_Failure = QString("%1 did not listen on port %2: %3")
                        .arg(program)
                        .arg(m_Port)
                        .arg(QString::fromLocal8Bit(m_Process.readAll()));
        stop();
    }
    return false;
}

bool NginxServer::start(const QString& dir, const QString& releases, const QString& versionsFile)
{
    m_Dir = QDir(dir).absolutePath();
    if (!QDir().mkpath(m_Dir + "/temp")) {
        m_Failure = "cannot create " + m_Dir;
        return false;
    }
    const QMap<QString, QString> values = {{"DIR", m_Dir},
                                           {"RELEASES", QDir(releases).absolutePath()},
                                           {"VERSIONS", QFileInfo(versionsFile).absoluteFilePath()}};
    // -e: the error log from the first moment, before the configuration is read.
    return launch("nginx.conf.in", m_Dir + "/nginx.conf", values, "nginx",
                  {"-p", m_Dir, "-c", "@CONFIG@", "-e", m_Dir + "/error.log"});
}

QStringList NginxServer::requests()
{
    // nginx writes a request's line once the answer has gone out, so a client may hold the whole
    // answer while its line is still to come. One process serves every request and writes each
    // line as its answer ends: once the line of a request sent now is there, so is the line of
    // every answer a client already had.
    const QString mark = QString("GET %1?%2 ").arg(LOG_MARK_PATH).arg(++m_Marks);
    const auto marked = [&] {
        for (const QString& line : grepLines(m_Dir + "/access.log", "\"")) {
            if (line.startsWith(mark))
                return true;
        }
        return false;
    };
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_Port);
    if (socket.waitForConnected(LOG_TIMEOUT_MS)) {
        socket.write(mark.toLatin1() + "HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        socket.waitForDisconnected(LOG_TIMEOUT_MS);
        QElapsedTimer clock;
        clock.start();
        while (!marked() && clock.elapsed() < LOG_TIMEOUT_MS && isRunning())
            m_Process.waitForFinished(10);
    }
    QStringList lines;
    for (const QString& line : grepLines(m_Dir + "/access.log", "\"")) {
        if (!line.startsWith("GET " + LOG_MARK_PATH + "?"))
            lines << line.left(line.indexOf('"'));
    }
    return lines;
}

bool TinyProxyServer::start(const QString& dir, quint16 upstreamPort)
{
    m_Dir = QDir(dir).absolutePath();
    if (!QDir().mkpath(m_Dir)) {
        m_Failure = "cannot create " + m_Dir;
        return false;
    }
    return launch("tinyproxy.conf.in", m_Dir + "/tinyproxy.conf",
                  {{"DIR", m_Dir}, {"UPSTREAM", QString::number(upstreamPort)}}, "tinyproxy", {"-d", "-c", "@CONFIG@"});
}

QStringList TinyProxyServer::requests() const
{
    return grepLines(m_Dir + "/tinyproxy.log", "): ").filter(QRegularExpression("^(GET|HEAD|POST|CONNECT) "));
}

}  // namespace e2e

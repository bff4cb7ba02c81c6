#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace testsupport {

// Runs one of the tests' Python servers as a child process on 127.0.0.1. The script binds a
// free port and prints it as the first line on its standard output; the server is stopped when
// this object goes.
class PythonServer
{
public:
    PythonServer() = default;
    ~PythonServer();
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;

    // script is a path below the source tree (UPDATE_SOURCE_DIR). False, with the server's
    // error output as a warning, when it does not start or print its port within the bound.
    bool start(const QString& script, const QStringList& arguments,
               QProcess::ProcessChannelMode channels = QProcess::SeparateChannels);
    // Kills the server and waits for its end.
    void stop();

    quint16 port() const { return m_Port; }
    // Standard input and output, for servers that take commands.
    QProcess& process() { return m_Process; }

    // The interpreter the package list installs, else the first python3 on the path.
    static QString python();

private:
    QProcess m_Process;
    quint16 m_Port = 0;
};

}  // namespace testsupport

#pragma once

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>

namespace testsupport {

// Gives one test its own TMPDIR, HOME, QF3_CONFIG_DIR and application directory, all under one
// fresh temporary directory, and puts the previous environment back when it goes away, so that
// nothing a test does reaches the real home directory or /tmp. Header-only so that any Qt test
// can use it.
class IsolatedEnv
{
public:
    IsolatedEnv()
        : m_OldTmp(qgetenv("TMPDIR"))
        , m_OldHome(qgetenv("HOME"))
        , m_HadConfig(qEnvironmentVariableIsSet("QF3_CONFIG_DIR"))
        , m_OldConfig(qgetenv("QF3_CONFIG_DIR"))
    {
        m_Root.setAutoRemove(true);
        QDir root(m_Root.path());
        for (const char* sub : {"tmp", "home", "config", "app"})
            root.mkpath(sub);
        qputenv("TMPDIR", QFile::encodeName(tmp()));
        qputenv("HOME", QFile::encodeName(home()));
        qputenv("QF3_CONFIG_DIR", QFile::encodeName(config()));
    }

    ~IsolatedEnv()
    {
        qputenv("TMPDIR", m_OldTmp);
        qputenv("HOME", m_OldHome);
        if (m_HadConfig)
            qputenv("QF3_CONFIG_DIR", m_OldConfig);
        else
            qunsetenv("QF3_CONFIG_DIR");
    }

    IsolatedEnv(const IsolatedEnv&) = delete;
    IsolatedEnv& operator=(const IsolatedEnv&) = delete;

    bool isValid() const { return m_Root.isValid(); }
    QString root() const { return m_Root.path(); }
    QString tmp() const { return m_Root.path() + "/tmp"; }
    QString home() const { return m_Root.path() + "/home"; }
    QString config() const { return m_Root.path() + "/config"; }
    QString app() const { return m_Root.path() + "/app"; }

private:
    QTemporaryDir m_Root;
    QByteArray m_OldTmp;
    QByteArray m_OldHome;
    bool m_HadConfig;
    QByteArray m_OldConfig;
};

}  // namespace testsupport

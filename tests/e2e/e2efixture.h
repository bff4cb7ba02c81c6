#pragma once
// What every end-to-end test starts from: the demo release (built once per test program), nginx
// serving it with tinyproxy in front, and for each run a private world with its own copy of the
// demo installation at version 1.

#include "demo.h"
#include "localservers.h"
#include "updaterharness.h"

#include <QTemporaryDir>

#include <memory>

#include <sys/types.h>

class FaultServer;

namespace e2e {

// Copies a tree with its files' modes.
bool copyTree(const QString& from, const QString& to);

// "uid:gid mode" of what is at path (a link itself), the mode in octal with the set-group-ID bit;
// "missing" where nothing is.
QString rightsOf(const QString& path);
bool chownMod(const QString& path, uid_t uid, gid_t gid, mode_t mode);
// What below root (relative paths, sorted) the user that the setpriv prefix `as` runs as cannot
// read: a file it cannot read, a directory it cannot list or enter; "<not run>" when the check
// itself did not run.
QStringList unreadableBy(const QStringList& as, const QString& root);

class E2eFixture
{
public:
    // The bound of one whole two-step update; generous for sanitizer builds on two cores.
    static int updateTimeoutMs();

    // Synthetic files below "bulk/" in the demo (see DemoOptions), for runs that need a long
    // replacement stage; called before setUp.
    void setBulk(int files, qint64 bytes, double changed);
    // Synthetic new files below "many/", each a plain download (see DemoOptions); called before
    // setUp.
    void setNewFiles(int files, qint64 bytes);
    // Synthetic files of version 1 that version 2 deletes one by one (see DemoOptions); called
    // before setUp.
    void setRetiredFiles(int files) { m_RetiredFiles = files; }
    bool setUp(QString* error);

    QString dir() const { return m_Dir.path(); }
    const Demo& demo() const { return m_Demo; }
    NginxServer& nginx() { return m_Nginx; }
    TinyProxyServer& proxy() { return m_Proxy; }
    // The base URL of the release on nginx, as an Alpha channel names it.
    QString alphaUrl() const;

    // A fresh world below the fixture's directory, with the demo installation at version 1 in
    // <root>/installation.
    std::unique_ptr<UpdaterHarness> world(const QString& name);
    static QString installation(const UpdaterHarness& h) { return h.root + "/installation"; }
    static QString updater(const UpdaterHarness& h) { return installation(h) + "/update"; }

    // update.ini next to the installed updater and the user's configuration update.ini.
    static bool writeInstallIni(const UpdaterHarness& h, const QString& text);
    static bool writeConfigIni(const UpdaterHarness& h, const QString& text);

    // The installation as version 1 and version 2 leave it (update.ini not included).
    TreeState oldTree() const { return m_OldTree; }
    TreeState newTree() const { return m_NewTree; }
    static TreeState installedTree(const UpdaterHarness& h) { return snapshot(installation(h), {"update.ini"}); }

    // The world's runs read the release from the fault server as an Alpha channel, with the
    // given number of download streams; the version query still goes to nginx. False when the
    // server does not run or the settings cannot be written.
    bool useFaultServer(UpdaterHarness& h, const FaultServer& server, int streams) const;
    // How the installation differs from the new release, modes included (an install command
    // that is installed and current runs from the installation and keeps its released mode).
    QStringList differencesFromNewRelease(const UpdaterHarness& h) const;
    // The client starts, every updater ends and the installation is the new release; a miss
    // fails the running test, with the run's logs.
    void expectFinished(UpdaterHarness& h) const;

private:
    QTemporaryDir m_Dir;
    Demo m_Demo;
    NginxServer m_Nginx;
    TinyProxyServer m_Proxy;
    TreeState m_OldTree, m_NewTree;
    int m_Worlds = 0;
    int m_BulkFiles = 0;
    qint64 m_BulkBytes = 0;
    double m_BulkChanged = 0.1;
    int m_NewFiles = 0;
    int m_RetiredFiles = 0;
    qint64 m_NewBytes = 0;
};

}  // namespace e2e

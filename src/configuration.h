#pragma once

#include "updatechecker.h"

#include <QObject>
#include <QString>
#include <QStringList>

enum UpdateChannel { Stable = 0, Beta = 1, Alpha = 2 };

// The settings of one run: product kind, client type, target version, channel, work and
// installation directories, proxy and parallel downloads. Filled from the command line, the
// update.ini files, QF3_CONFIG_DIR and, without a target version, the version server. Written
// only by its own operations; the engine, the window and the tasks read the members directly.
class Configuration : public QObject
{
    Q_OBJECT

public:
    explicit Configuration(QObject* parent = nullptr);

    // Reads QCoreApplication::arguments(). False: the command line is unusable (fatalError has
    // said why) and the program ends with exit code 1.
    bool parseCommandLineOptions();
    // Channel, Alpha version and download base URL from the first update.ini found.
    void getUpdateChannel();
    // Client type at args[index], version at args[index + 1].
    bool parseClientArgs(const QStringList& args, int index);
    // Sets m_version from text unless a version is already set; reports messageFormat (%1: the
    // text) when the text is no number.
    bool parseVersion(const QString& text, const QString& messageFormat);
    // Default client type; starts the version query when no version is known and one is wanted.
    // Always true.
    bool getDefaultParameters();
    // Whether parsing may ask the version server (it does by default). A run that may not update
    // its installation does not: nothing of an update may start from it, its version is of no
    // use, and a failed query's own box and exit code would come between the user and the reason.
    void setVersionQueryWanted(bool wanted);
    // Work and installation directories of a session: the given ones, or a new work directory
    // and the updater's own directory.
    bool initalizeStart(const QString& tempDir, const QString& installDir);
    // Makes a new private work directory under the system temporary directory.
    bool createTempDir();
    // Proxy and parallel downloads from the update.ini next to the updater.
    void readUpdateSection();

    // The user's client configuration directory, ending in a separator.
    static QString configDir();
    // The client's start script.
    static QString clientRunScriptName();
    // The directory of the running updater.
    static QString applicationDirPath();
    bool containsClientBinary(const QString& dir) const;

    // Which installation this run works on: the updater's own directory, or, for step two running
    // from its work directory, the installation its session names (empty without a session: the
    // engine refuses that run); *fromWorkDir tells which. Start-up decides it once, before it
    // takes the installation's lock, and gives the answer to setInstallation, so that the lock
    // and the update can never name different directories.
    static QString installationOfThisRun(bool* fromWorkDir = nullptr);
    void setInstallation(const QString& dir);
    // The installation given to setInstallation; decided here on first use when none was given.
    QString installation();

    bool m_ready = false;
    int m_clientUpdate = 0;  // ProductKind: ClientProduct in step two (--clientupdate)
    int m_channel = Stable;
    QString m_clientType;
    int m_version = 0;  // 0: none yet
    QString m_versionString;
    QString m_tempDir;
    QString m_installDir;
    QString m_proxy;
    int m_streams = 6;

private:
    QString m_installation;
    bool m_installationDecided = false;
    bool m_versionQueryWanted = true;

signals:
    void ready();
    void fatalError(QString message);
    void message(QString message);

public slots:
    void on_updateAvailable(UpdateVersions versions);
};

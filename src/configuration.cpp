/*
 * Gathers the updater's run settings. The command line gives product, client type and version;
 * update.ini in the config or install directory gives the channel, the download base URL and, for
 * Alpha, a fixed version. When no version is known and a query is wanted, an UpdateChecker asks
 * the server, and on_updateAvailable completes the setup by emitting ready(); unusable input is
 * reported through fatalError(). The temp and install directories, proxy and stream count, and the
 * installation directory (decided once) are set here too.
 */
#include "configuration.h"

#include "globals.h"
#include "updateinidata.h"
#include "workdir.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QSettings>
#include <QWidget>

namespace {
// Stable and Beta share this file-server base URL; Alpha brings its own in update.ini.
QString builtInBaseUrl()
{
    // The host comes from a build setting; the path is fixed.
    return QStringLiteral("http://" UPDATE_FILE_SERVER_HOST "/updater-images/client/");
}

QString translated(const char* text)
{
    return QCoreApplication::translate("QObject", text);
}
}  // namespace

Configuration::Configuration(QObject* parent)
    : QObject(parent)
{
}

bool Configuration::parseCommandLineOptions()
{
    const QStringList args = QCoreApplication::arguments();
    qDebug() << "parseCommandLineOptions" << args;

    m_clientUpdate = UpdaterProduct;
    // Only the first argument selects the product; anything else there leaves the updater product.
    if (args.size() >= 2 && args[1] == "--clientupdate")
        m_clientUpdate = ClientProduct;

    // The channel is read before any version argument: an Alpha channel sets m_version, and
    // parseVersion then keeps it over the command line's.
    getUpdateChannel();

    if (args.size() >= 2 && (args[1] == "--nouser" || args[1] == "--clientupdate")) {
        qDebug() << "CLIENTUPDATE" << (args[1] == "--clientupdate" ? "true" : "false");
        // With a mode flag first, type and version sit at positions 2 and 3, e.g. prog --nouser T
        // 17 gives type T and version 17; with fewer than four arguments neither is parsed.
        if (args.size() >= 4 && !parseClientArgs(args, 2))
            return false;
        if (args.size() >= 5 && args[4] != "#")
            m_versionString = args[4];
    } else if (args.size() == 3) {
        // Exactly two arguments are read as type and version, e.g. prog T 17.
        if (!parseClientArgs(args, 1))
            return false;
        // Type and version given: no version query, even for version 0.
        m_ready = true;
        return true;
    } else {
        qDebug() << "Empty cmdline params";
    }

    getDefaultParameters();
    // Without a version the query is under way; on_updateAvailable makes us ready.
    if (m_version != 0)
        m_ready = true;
    return true;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    QString found;
    // The config directory's update.ini wins over the one in the install directory; with neither,
    // the channel is Stable.
    const QString configIni = updateIniPath(configDir());
    const bool configExists = QFile::exists(configIni);
    qDebug() << "Update ini check #1 in CONFIG" << configIni << (configExists ? "true" : "false");
    if (configExists) {
        qDebug() << "Found CONFIG/update.ini";
        found = configIni;
    } else {
        const QString installIni = updateIniPath();
        const bool installExists = QFile::exists(installIni);
        qDebug() << "Update ini check #2 in INSTALL" << installIni << (installExists ? "true" : "false");
        if (installExists) {
            qDebug() << "Found INSTALL/update.ini";
            found = installIni;
        }
    }

    if (found.isEmpty()) {
        m_channel = Stable;
        m_version = 0;
        setDownloadBaseUrl(builtInBaseUrl());
        qDebug() << "No update.ini found, using stable channel, URL =" << g_downloadBaseUrl;
        return;
    }

    QSettings settings(found, QSettings::IniFormat);
    settings.beginGroup("Channel");
    const QString alpha = settings.value("alpha", QString()).toString();
    bool beta = settings.value("beta", false).toBool();
    if (!beta)
        beta = settings.value("Beta", false).toBool();

    // A non-empty alpha value is itself the download base URL, and alphaRevno, default 0, is the
    // fixed version.
    if (!alpha.isEmpty()) {
        m_channel = Alpha;
        m_version = settings.value("alphaRevno", 0).toInt();
        setDownloadBaseUrl(alpha);
        qDebug() << "Alpha channel detected, URL =" << g_downloadBaseUrl;
    } else {
        m_channel = beta ? Beta : Stable;
        m_version = 0;
        setDownloadBaseUrl(builtInBaseUrl());
        qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << g_downloadBaseUrl;
    }
    settings.endGroup();
}

QString Configuration::configDir()
{
    // QF3_CONFIG_DIR overrides the location and is made to end in a separator, e.g. /tmp/cfg
    // becomes /tmp/cfg/; otherwise .qf3client under the home directory is used.
    QString dir = QProcessEnvironment::systemEnvironment().value("QF3_CONFIG_DIR");
    if (!dir.isEmpty()) {
        if (!dir.endsWith(QDir::separator()))
            dir += QDir::separator();
        return dir;
    }
    return QDir::homePath() + "/.qf3client/";
}

bool Configuration::parseClientArgs(const QStringList& args, int index)
{
    if (index < 0 || index >= args.size()) {
        emit fatalError("No client type specified");
        return false;
    }
    m_clientType = args[index];
    if (index + 1 >= args.size()) {
        emit fatalError("No client version specified");
        return false;
    }
    return parseVersion(args[index + 1], translated(QT_TRANSLATE_NOOP("QObject", "Invalid version nr (%1)")));
}

bool Configuration::parseVersion(const QString& text, const QString& messageFormat)
{
    // A version already set (the Alpha channel's) wins over any other.
    if (m_version != 0)
        return true;
    bool ok = false;
    // toInt sets m_version to 0 on failure, e.g. 12a gives 0 and the message Invalid version nr
    // (12a); a valid 0 also returns true but leaves the version unknown.
    m_version = text.toInt(&ok, 10);
    if (ok)
        return true;
    emit fatalError(messageFormat.arg(text));
    return false;
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_clientType;
    if (m_clientType.isEmpty()) {
        m_clientType = defaultClientType(m_clientUpdate);
        qDebug() << "clientType" << m_clientType;
    }
    // A known version, or a caller that turned the query off, means no server request.
    if (m_version != 0 || !m_versionQueryWanted)
        return true;
    qDebug() << "Asking the version server for the latest version";
    // The checker is parented to this object; its answer reaches on_updateAvailable through a
    // direct connection, on the thread that emits it.
    auto* checker = new UpdateChecker(this);
    connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable, Qt::DirectConnection);
    checker->check();
    return true;
}

void Configuration::setVersionQueryWanted(bool wanted)
{
    m_versionQueryWanted = wanted;
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    qDebug() << "on_updateAvailable" << versions;
    if (versions.isEmpty()) {
        // The error box sits over the window named MainWindow when there is one, otherwise it has
        // no parent; the application then quits.
        QWidget* parent = nullptr;
        const QWidgetList topLevel = QApplication::topLevelWidgets();
        for (QWidget* w : topLevel) {
            if (w->objectName() == "MainWindow") {
                parent = w;
                break;
            }
        }
        QMessageBox::critical(
            parent, translated(QT_TRANSLATE_NOOP("QObject", "Error")),
            translated(QT_TRANSLATE_NOOP("QObject", "Failed to query latest client\nversion from update server.")),
            QMessageBox::Abort);
        QCoreApplication::quit();
        return;
    }

    const QPair<QString, QString> pair = UpdateChecker::versionForChannel(versions, m_channel);
    qDebug() << "Received version from remote server:" << pair;
    // An empty version string from the server is fatal even when a number is present.
    if (pair.second.isEmpty()) {
        emit fatalError(translated(QT_TRANSLATE_NOOP("QObject", "Update server returned no version")));
        return;
    }
    // ready() is emitted only when the number parses; otherwise parseVersion has already emitted
    // fatalError.
    if (parseVersion(pair.first,
                     translated(QT_TRANSLATE_NOOP("QObject", "Update server returned invalid version nr (%1)")))) {
        m_versionString = pair.second;
        m_ready = true;
        emit ready();
    }
}

bool Configuration::initalizeStart(const QString& tempDir, const QString& installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    // A given temp directory is used as it is, without being created or checked.
    if (!tempDir.isEmpty())
        m_tempDir = tempDir;
    else if (!createTempDir())
        return false;
    m_installDir = installDir.isEmpty() ? applicationDirPath() : installDir;
    return true;
}

bool Configuration::createTempDir()
{
    switch (createWorkDir(&m_tempDir)) {
    case WorkDirCreation::Created:
        return true;
    case WorkDirCreation::NoTempDir:
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError("Unable to get temp directory.");
        return false;
    // Every name being taken ends in the same create error as any value not listed here.
    case WorkDirCreation::AllTaken:
        break;
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError("Unable to create temp directory.");
    return false;
}

void Configuration::readUpdateSection()
{
    QSettings settings(updateIniPath(), QSettings::IniFormat);
    settings.beginGroup("update");
    m_proxy = settings.value("proxy", QString()).toString();
    // A missing, zero, negative or non-numeric streams value becomes 6, since toInt yields 0 for a
    // non-number.
    m_streams = settings.value("streams", 6).toInt();
    if (m_streams <= 0)
        m_streams = 6;
    settings.endGroup();
}

QString Configuration::clientRunScriptName()
{
    return QStringLiteral("qf3client_runscript.sh");
}

QString Configuration::applicationDirPath()
{
    return applicationDir();
}

bool Configuration::containsClientBinary(const QString& dir) const
{
    if (dir.isEmpty())
        return false;
    // An empty dir is rejected first, so no lookup happens at the filesystem root; either client
    // binary name counts.
    return QFile::exists(dir + "/" + "qf3client_linux_x86") || QFile::exists(dir + "/" + "qf3client_linux_amd64");
}

QString Configuration::installationOfThisRun(bool* fromWorkDir)
{
    const QString here = applicationDir();
    // A run from its own work directory takes the installation recorded by UpdateIniData; with
    // none recorded the result is empty.
    const bool inWorkDir = isOwnWorkDir(here);
    if (fromWorkDir)
        *fromWorkDir = inWorkDir;
    if (!inWorkDir)
        return here;
    QString qf3dir;
    if (UpdateIniData::get(nullptr, nullptr, nullptr, &qf3dir))
        return qf3dir;
    return QString();
}

void Configuration::setInstallation(const QString& dir)
{
    m_installation = dir;
    m_installationDecided = true;
}

QString Configuration::installation()
{
    // Decided once, on the first call; a setInstallation before it, even with an empty string,
    // takes its place.
    if (!m_installationDecided)
        setInstallation(installationOfThisRun());
    return m_installation;
}

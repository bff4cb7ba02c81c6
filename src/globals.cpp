/*
 * Holds the process-wide download base, main window pointer, executable lists and override
 * directory. Its helpers build file-server URLs and update.ini paths from these values.
 */
#include "globals.h"

#include <QCoreApplication>
#include <QUrl>

QString g_downloadBaseUrl;

void setDownloadBaseUrl(const QString& base)
{
    // An empty base becomes "/".
    g_downloadBaseUrl = base.endsWith('/') ? base : base + "/";
}

QUrl fileServerUrl(int version, const QString& path)
{
    // Everything a path segment may not hold literally ("#", "?", "%", blanks, non-ASCII) is
    // percent-encoded, so a file name can never turn into a query or fragment; "/" separates.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(path, "/!$&'()*+,;=:@"));
    // Version 42 with path "data/x" gives the base followed by "42/data/x".
    return QUrl(g_downloadBaseUrl + QString::number(version) + "/" + encoded, QUrl::TolerantMode);
}

QObject* g_mainWindow = nullptr;

const QStringList g_executableFileNames = {
    "qf3client_linux_x86", "qf3client_linux_amd64", "qf3client_runscript.sh", "update",
    "mishap_relay",        "crate_setup",           "QtWebEngineProcess"};

const QStringList g_executableSuffixes = {"so", "so.0", "so.1", "so.4", "so.5"};

namespace {
QString& applicationDirOverride()
{
    static QString dir;
    return dir;
}
}  // namespace

QString applicationDir()
{
    const QString& over = applicationDirOverride();
    return over.isEmpty() ? QCoreApplication::applicationDirPath() : over;
}

void setApplicationDirOverride(const QString& dir)
{
    applicationDirOverride() = dir;
}

QString updateIniPath(const QString& dir)
{
    const QString name = QStringLiteral("update.ini");
    // A separator is added only when dir lacks one, so "dir" and "dir/" both give
    // "dir/update.ini".
    return dir.endsWith('/') ? dir + name : dir + "/" + name;
}

QString updateIniPath()
{
    return updateIniPath(applicationDir());
}

QString defaultClientType(int productKind)
{
    // Only 0 gives the updater name; any other value gives the client name.
    return QString(productKind == UpdaterProduct ? "update" : "client") + "_linux_x86";
}

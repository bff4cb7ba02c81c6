#pragma once

#include <QString>
#include <QStringList>

class QObject;
class QUrl;

// Process-wide values and small helpers shared by the tasks and the application.

// File-server base URL: the complete prefix of every file URL, always ending in "/".
// Written by Configuration::getUpdateChannel before an update starts.
extern QString g_downloadBaseUrl;

// Makes base the file-server base URL, with the closing "/" added when it lacks one.
void setDownloadBaseUrl(const QString& base);

// The URL of a file of the given version on the file server: the base URL, the version number
// as a directory, then path below that directory ("/"-separated). Every download's URL is made
// here.
QUrl fileServerUrl(int version, const QString& path);

// A replaced file is made executable when its file name is on the first list or its complete
// suffix (everything after the first dot) is on the second.
extern const QStringList g_executableFileNames;
extern const QStringList g_executableSuffixes;

// The one main window, or null while there is none. The window sets it in its constructor and
// clears it in its destructor; tasks reach the window's slots through it by signature, so the
// tasks need not know the window's class.
extern QObject* g_mainWindow;

// The directory of the running executable.
QString applicationDir();

// Points applicationDir() (and with it updateIniPath()) at another directory; an empty text
// returns to the executable's directory. Tests use this to keep their update.ini in a
// temporary directory.
void setApplicationDirOverride(const QString& dir);

// The update.ini in dir: the user's configuration directory, the installation, a work directory.
QString updateIniPath(const QString& dir);
// The update.ini next to the running updater.
QString updateIniPath();

// The product one run updates (Configuration::m_clientUpdate): step one updates the updater
// itself, step two (started with --clientupdate) the client.
enum ProductKind { UpdaterProduct = 0, ClientProduct = 1 };

// "update_linux_x86" for UpdaterProduct, "client_linux_x86" for every other kind.
QString defaultClientType(int productKind);

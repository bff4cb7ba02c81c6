#pragma once

#include <QString>
#include <QStringList>

class QObject;

// Process-wide values and small helpers shared by the tasks and the application.

// File-server base URL: the complete prefix of every file URL, always ending in "/".
// Written by Configuration::getUpdateChannel before an update starts.
extern QString g_downloadBaseUrl;

// A replaced file is made executable when its file name is on the first list or its complete
// suffix (everything after the first dot) is on the second.
extern const QStringList g_executableFileNames;
extern const QStringList g_executableSuffixes;

// The one main window, or null while there is none. The window sets it in its constructor and
// clears it in its destructor; tasks reach the window's slots through it by signature, so the
// tasks need not know the window's class.
extern QObject* g_mainWindow;

// Name prefix of the work directories made under the system temporary directory; the
// directories are this prefix followed by a number from 0 to 999.
extern const QString WORK_DIR_PREFIX;

// The directory of the running executable.
QString applicationDir();

// Points applicationDir() (and with it updateIniPath()) at another directory; an empty text
// returns to the executable's directory. Tests use this to keep their update.ini in a
// temporary directory.
void setApplicationDirOverride(const QString& dir);

// Absolute path of the update.ini next to the running updater.
QString updateIniPath();

// "update_linux_x86" for product kind 0 (the updater updates itself), "client_linux_x86" for
// every other kind.
QString defaultClientType(int productKind);

// True when path is one of this user's own work directories: a real directory (not a symlink)
// named WORK_DIR_PREFIX followed by 0..999 directly inside the system temporary directory and
// owned by the effective user. Anything else may have been planted by someone else.
bool isOwnWorkDir(const QString& path);

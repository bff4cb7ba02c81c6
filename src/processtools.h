#pragma once

#include <QString>
#include <QStringList>

// Hands over to the next process at the end of a successful run: the client after step two, the
// new updater after step one. Both are started detached, with the given directory as their
// working directory, and keep running when the updater ends.
class ProcessTools
{
public:
    // Starts the client's start script in dir. False when it could not be started.
    static bool startQf3Client(const QString& dir);
    // Starts dir/update with args. False when there is no such file or it could not be started.
    static bool startClientUpdater(const QString& dir, const QStringList& args);
};

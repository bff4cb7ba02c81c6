#pragma once

#include <QObject>
#include <QString>

#include <functional>

// At most one updater works on one installation, whoever started it and from wherever: the
// lock is a file in the installation itself, so neither the temporary directory, the home
// directory nor the path of the running updater can make two of them miss each other. The
// kernel drops the lock with a process that dies, so a crash never blocks the next run. A
// QObject only so that it can be a child of the window and go after the engine.
//
// The file is readable by all and whoever made it: two users of one installation lock the same
// file, and a file that we may not write is locked through a read-only descriptor, since flock
// asks for no more.
class InstallationLock : public QObject
{
public:
    enum class Result {
        Taken,
        HeldElsewhere,  // another process holds it: that updater is at work on the installation
        NoLocking,  // the file system has no locks at all: nothing can keep two updaters apart
        Unusable,  // the lock file cannot be opened or is not a regular file
    };

    InstallationLock() = default;
    ~InstallationLock() override;
    InstallationLock(const InstallationLock&) = delete;
    InstallationLock& operator=(const InstallationLock&) = delete;

    // Takes the lock of the installation in dir, waiting up to waitMs for a holder to let go.
    Result acquire(const QString& dir, int waitMs);
    // Takes the lock that the updater which started us handed over (see handOver), when it is
    // the lock of the installation in dir. The hand-over is taken out of the environment either
    // way, so that nothing we start believes it holds a lock.
    bool takeHandedOver(const QString& dir);
    // Starts a program that inherits the held lock: from its start on it holds the installation,
    // and we no longer do, so no other updater can come in between our end and its start. When
    // start fails, we keep the lock.
    bool handOver(const std::function<bool()>& start);
    // Lets go of the lock and removes its file, so that a finished update leaves nothing in the
    // installation.
    void release();
    bool isHeld() const { return m_fd >= 0; }
    QString path() const { return m_path; }
    // Why the last acquire found the lock unusable or the file system without locks.
    QString failure() const { return m_failure; }

private:
    int m_fd = -1;
    QString m_path;
    QString m_failure;
};

#pragma once

#include <QObject>
#include <QString>

// At most one updater works on one installation, whoever started it and from wherever: the
// lock is a file in the installation itself, so neither the temporary directory, the home
// directory nor the path of the running updater can make two of them miss each other. The
// kernel drops the lock with a process that dies, so a crash never blocks the next run. A
// QObject only so that it can be a child of the window and go after the engine.
class InstallationLock : public QObject
{
public:
    enum class Result {
        Taken,
        HeldElsewhere,  // another process holds it: that updater is at work on the installation
        Unusable,  // the lock file cannot be made or is not a plain file of ours
    };

    InstallationLock() = default;
    ~InstallationLock() override;
    InstallationLock(const InstallationLock&) = delete;
    InstallationLock& operator=(const InstallationLock&) = delete;

    // Takes the lock of the installation in dir, waiting up to waitMs for a holder to let go.
    Result acquire(const QString& dir, int waitMs);
    // Lets go of the lock and removes its file, so that a finished update leaves nothing in the
    // installation.
    void release();
    bool isHeld() const { return m_fd >= 0; }
    QString path() const { return m_path; }

private:
    int m_fd = -1;
    QString m_path;
};

#pragma once

#include <QObject>
#include <QString>

#include <functional>

// The lock's file at the top of every installation; a release must not list its name.
extern const QString INSTALL_LOCK_FILE_NAME;

// At most one updater works on one installation, whoever started it and from wherever: the
// lock is a file in the installation itself, so neither the temporary directory, the home
// directory nor the path of the running updater can make two of them miss each other. The
// kernel drops the lock with a process that dies, so a crash never blocks the next run. A
// QObject only so that it can be a child of the window and go after the engine.
//
// Only those who may write the installation may open the file, and so hold or block it: it gets
// the rights the installation directory gives (its owner alone, its group where the group may
// write it, all where anyone may), and it is locked only through a descriptor open for writing,
// although flock would take a read-only one. Two users who may both write the installation lock
// the same file, and neither ever finds it without its rights: a new file gets them, and the
// lock, before it gets its name. A file found under the name is brought to those rights only when
// it is plainly a lock file left by an earlier run; anything else there (a link to a file that
// lives elsewhere, another user's file) is never changed, only used or refused.
class InstallationLock : public QObject
{
public:
    enum class Result {
        Taken,
        HeldElsewhere,  // another process holds it: that updater is at work on the installation
        NoLocking,  // the file system has no locks at all: nothing can keep two updaters apart
        // the lock file cannot be opened for writing, is not a regular file, or is one we may not
        // change that users who may not write the installation could write
        Unusable,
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
    // installation; a file with content that the lock only used keeps its name.
    void release();
    bool isHeld() const { return m_fd >= 0; }
    QString path() const { return m_path; }
    // Why the last acquire found the lock unusable or the file system without locks, as a clause
    // that names the lock file (and its owner, where that is the cause).
    QString failure() const { return m_failure; }

private:
    int m_fd = -1;
    QString m_path;
    QString m_failure;
};

// The installation's lock against real processes holding it with flock(1) semantics: a holder
// keeps a newcomer out, a waiting newcomer gets the lock when the holder lets go the way the
// updater does (removing the file first), and what it then holds really excludes the next one.
#include "installationlock.h"
#include "replacestaging.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// A process that takes the lock on path and keeps it until it has slept for holdSeconds; with
// removeFirst it removes the file before it lets go, as an ending updater does.
bool startHolder(QProcess& holder, const QString& path, const QString& holdSeconds, bool removeFirst)
{
    const QString script = removeFirst ? "exec 9>\"$1\" && flock 9 && echo locked && sleep \"$2\" && rm -f \"$1\""
                                       : "exec 9>\"$1\" && flock 9 && echo locked && exec sleep \"$2\"";
    holder.start("sh", {"-c", script, "sh", path, holdSeconds});
    return holder.waitForReadyRead(10000) && holder.readAll() == "locked\n";
}

// Whether a separate process could take the lock on path at once.
bool freeForAnotherProcess(const QString& path)
{
    QProcess probe;
    probe.start("flock", {"-n", path, "true"});
    return probe.waitForFinished(10000) && probe.exitCode() == 0;
}

}  // namespace

class TestInstallationLock : public QObject
{
    Q_OBJECT

private slots:
    void heldByAnotherProcess()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess holder;
        QVERIFY(startHolder(holder, dir.filePath(INSTALL_LOCK_FILE_NAME), "600", false));
        InstallationLock lock;
        QCOMPARE(lock.acquire(dir.path(), 200), InstallationLock::Result::HeldElsewhere);
        QVERIFY(!lock.isHeld());
        // Killed without letting go: the kernel drops the lock with the process.
        ::kill(pid_t(holder.processId()), SIGKILL);
        QVERIFY(holder.waitForFinished(10000));
        QCOMPARE(lock.acquire(dir.path(), 0), InstallationLock::Result::Taken);
        QVERIFY(!freeForAnotherProcess(lock.path()));
        lock.release();
        QVERIFY(!QFileInfo::exists(dir.filePath(INSTALL_LOCK_FILE_NAME)));
    }

    void waiterTakesOverFromAHolderThatRemovesTheFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(INSTALL_LOCK_FILE_NAME);
        QProcess holder;
        QVERIFY(startHolder(holder, path, "0.5", true));
        InstallationLock lock;
        QCOMPARE(lock.acquire(dir.path(), 10000), InstallationLock::Result::Taken);
        QVERIFY(holder.waitForFinished(10000));
        // What is held is the file under the name now, not the one the holder removed.
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(!freeForAnotherProcess(path));
        InstallationLock second;
        QCOMPARE(second.acquire(dir.path(), 0), InstallationLock::Result::HeldElsewhere);
    }

    void notAFileOfOurs()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QTemporaryDir elsewhere;
        QVERIFY(QFile::link(elsewhere.filePath("target"), dir.filePath(INSTALL_LOCK_FILE_NAME)));
        InstallationLock lock;
        QCOMPARE(lock.acquire(dir.path(), 0), InstallationLock::Result::Unusable);
        QVERIFY(!QFileInfo::exists(elsewhere.filePath("target")));
        QVERIFY(QDir().mkdir(dir.filePath("sub")));
        QVERIFY(QDir().mkdir(dir.filePath("sub/" + INSTALL_LOCK_FILE_NAME)));
        QCOMPARE(lock.acquire(dir.filePath("sub"), 0), InstallationLock::Result::Unusable);
    }
};

QTEST_GUILESS_MAIN(TestInstallationLock)
#include "tst_installationlock.moc"

// The installation's lock against real processes holding it with flock(1) semantics: a holder
// keeps a newcomer out, a waiting newcomer gets the lock when the holder lets go the way the
// updater does (removing the file first), and what it then holds really excludes the next one.
// The lock file of another user is locked as any other, and the lock passes to a started
// program without a moment in which it is free.
#include "installationlock.h"
#include "replacestaging.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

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

// Two users other than root and each other (no account needs to exist for them).
const uint HOLDER_UID = 65534;
const uint UPDATER_UID = 65533;

// A process of user HOLDER_UID that locks path, a file of its own (made if needed).
bool startHolderOfAnotherUser(QProcess& holder, const QString& path)
{
    holder.start(LOCK_DRIVER, {"hold", QString::number(HOLDER_UID), path});
    return holder.waitForReadyRead(10000) && holder.readAll() == "locked\n";
}

// The one line the driver prints, when it has ended well.
QString driverAnswer(const QStringList& args)
{
    QProcess driver;
    driver.start(LOCK_DRIVER, args);
    driver.closeWriteChannel();
    if (!driver.waitForFinished(30000) || driver.exitStatus() != QProcess::NormalExit || driver.exitCode() != 0)
        return QString("failed %1").arg(driver.exitCode());
    return QString::fromLocal8Bit(driver.readAllStandardOutput()).trimmed();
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

    // A group-writable installation of two users: the lock file of one of them, held or left
    // behind, is locked by the other as any lock file, whether the other may write it (root) or
    // only read it.
    void lockFileOfAnotherUser_data()
    {
        QTest::addColumn<bool>("held");
        QTest::addColumn<bool>("asRoot");
        QTest::newRow("held, root updater") << true << true;
        QTest::newRow("held, updater of a third user") << true << false;
        QTest::newRow("left behind, root updater") << false << true;
        QTest::newRow("left behind, updater of a third user") << false << false;
    }

    void lockFileOfAnotherUser()
    {
        if (::geteuid() != 0)
            QSKIP("only root can run processes of other users here");
        QFETCH(bool, held);
        QFETCH(bool, asRoot);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0777) == 0);
        const QString path = dir.filePath(INSTALL_LOCK_FILE_NAME);
        QProcess holder;
        QVERIFY(startHolderOfAnotherUser(holder, path));
        if (!held) {
            holder.closeWriteChannel();
            QVERIFY(holder.waitForFinished(10000));
        }
        QCOMPARE(QFileInfo(path).ownerId(), HOLDER_UID);

        if (asRoot) {
            InstallationLock lock;
            const auto result = lock.acquire(dir.path(), 0);
            QCOMPARE(result, held ? InstallationLock::Result::HeldElsewhere : InstallationLock::Result::Taken);
            if (!held) {
                QVERIFY(!freeForAnotherProcess(path));
                lock.release();
            }
        } else {
            QCOMPARE(driverAnswer({"acquire", QString::number(UPDATER_UID), dir.path(), "0"}),
                     QString(held ? "held" : "taken"));
        }
        // A holder keeps its file; a lock taken over from none goes with its file.
        QCOMPARE(QFileInfo::exists(path), held);
        if (held) {
            QCOMPARE(holder.state(), QProcess::Running);
            holder.closeWriteChannel();
            QVERIFY(holder.waitForFinished(10000));
        }
    }

    void lockFileIsReadableByAllWhateverTheUmask()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const mode_t before = ::umask(077);
        InstallationLock lock;
        const auto result = lock.acquire(dir.path(), 0);
        ::umask(before);
        QCOMPARE(result, InstallationLock::Result::Taken);
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(lock.path()).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0644));
    }

    // The started program holds the installation from its start on: nobody else gets it in
    // between, and it is free once that program lets go.
    void handOverPassesTheLockToTheStartedProgram()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(INSTALL_LOCK_FILE_NAME);
        InstallationLock lock;
        QCOMPARE(lock.acquire(dir.path(), 0), InstallationLock::Result::Taken);
        QProcess next;
        const bool started = lock.handOver([&] {
            next.start(LOCK_DRIVER, {"takeover", QString::number(::geteuid()), dir.path()});
            return next.waitForStarted(10000);
        });
        QVERIFY(started);
        QVERIFY(!lock.isHeld());
        QVERIFY(next.waitForReadyRead(10000));
        QCOMPARE(next.readAll(), QByteArray("taken\n"));
        QVERIFY(QFileInfo::exists(path));
        InstallationLock newcomer;
        QCOMPARE(newcomer.acquire(dir.path(), 0), InstallationLock::Result::HeldElsewhere);
        // Not passed on to what we start later.
        QVERIFY(qEnvironmentVariableIsEmpty("QF3_INSTALLATION_LOCK_FD"));

        next.closeWriteChannel();
        QVERIFY(next.waitForFinished(10000));
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(newcomer.acquire(dir.path(), 0), InstallationLock::Result::Taken);
    }

    // A start that fails leaves the lock with us, and the program started next inherits nothing.
    void failedHandOverKeepsTheLock()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        InstallationLock lock;
        QCOMPARE(lock.acquire(dir.path(), 0), InstallationLock::Result::Taken);
        QVERIFY(!lock.handOver([] { return false; }));
        QVERIFY(lock.isHeld());
        QVERIFY(!freeForAnotherProcess(lock.path()));
        QCOMPARE(driverAnswer({"takeover", QString::number(::geteuid()), dir.path()}), QString("not taken"));
    }
};

QTEST_GUILESS_MAIN(TestInstallationLock)
#include "tst_installationlock.moc"

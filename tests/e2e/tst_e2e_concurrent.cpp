// Two updaters and one installation: whatever their temporary and home directories, and whether
// the second is the installed updater started while step two runs from its work directory, only
// one of them works on the installation; the other ends at once with exit code 0 and leaves
// everything alone. A crashed updater leaves nothing behind that blocks the next run, nor does a
// lock file of another user, nor a user who may only read the installation; the lock passes
// from step one to step two without a gap.
#include "faultserver.h"

#include "e2efixture.h"
#include "qtfiles.h"

#include <QDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

const QString LOCK_FILE = ".qf3update-lock";
const QString LOCKED_OUT = "Another updater is working on the installation";

// The installation without the lock file, which exists only while an updater (or the test's
// holder) has the installation.
TreeState installedTreeWithoutLock(const UpdaterHarness& h)
{
    return snapshot(E2eFixture::installation(h), {"update.ini", LOCK_FILE});
}

// A second updater of the same installation, beside the harness's own process.
class SecondUpdater
{
public:
    SecondUpdater(const UpdaterHarness& h, const QString& tmp)
        : m_Tmp(tmp)
    {
        QDir().mkpath(tmp);
        QFile log(tmp + "/qf3_update_log");
        log.open(QIODevice::WriteOnly);
        m_LogsBefore = logs().entryList(QDir::Files);
        m_WorkDirsBefore = workDirs();
        QProcessEnvironment env = h.environment();
        env.insert("TMPDIR", tmp);
        m_Process.setProcessEnvironment(env);
        m_Process.setWorkingDirectory(E2eFixture::installation(h));
        m_Process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_Process.start(E2eFixture::updater(h), QStringList());
    }
    ~SecondUpdater()
    {
        if (m_Process.state() != QProcess::NotRunning) {
            m_Process.kill();
            m_Process.waitForFinished(5000);
        }
    }

    int waitForExit(int timeoutMs)
    {
        if (!m_Process.waitForStarted(timeoutMs) || !m_Process.waitForFinished(timeoutMs))
            return -1;
        return m_Process.exitStatus() == QProcess::NormalExit ? m_Process.exitCode() : -1;
    }
    // The log of this run only: the directory may hold those of the first updater.
    QString logText() const
    {
        QString text;
        for (const QString& name : logs().entryList(QDir::Files, QDir::Name)) {
            if (!m_LogsBefore.contains(name))
                text += QString::fromUtf8(testsupport::readBytes(logs().filePath(name)));
        }
        return text;
    }
    QStringList workDirs() const
    {
        return QDir(m_Tmp).entryList({"quillfern_temp_*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }
    QStringList workDirsBefore() const { return m_WorkDirsBefore; }

private:
    QDir logs() const { return QDir(m_Tmp + "/quillfern_update_log"); }

    QString m_Tmp;
    QStringList m_LogsBefore;
    QStringList m_WorkDirsBefore;
    QProcess m_Process;
};

}  // namespace

class TestE2eConcurrent : public QObject
{
    Q_OBJECT

    E2eFixture m_Fixture;

    // The whole update completes, and the lock goes with the last updater.
    void expectFinished(UpdaterHarness& h)
    {
        m_Fixture.expectFinished(h);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(h.workDirs(), QStringList());
    }

    // The second updater found the installation taken: exit code 0, the reason in its log, and
    // neither a work directory nor a change of its own.
    void expectLockedOut(UpdaterHarness& h, SecondUpdater& second)
    {
        E2E_VERIFY(second.waitForExit(60000) == 0, h);
        E2E_VERIFY2(second.logText().contains(LOCKED_OUT), h, second.logText());
        QVERIFY(!second.logText().contains("initalizeStart"));
        QCOMPARE(second.workDirs(), second.workDirsBefore());
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_Fixture.setUp(&error), qPrintable(error));
    }

    void lockHeldElsewhereThenReleasedByACrash()
    {
        auto h = m_Fixture.world("held");
        QVERIFY(h);
        QVERIFY(E2eFixture::writeConfigIni(*h, "[Channel]\nalpha=" + m_Fixture.alphaUrl() + "\nalphaRevno=2\n"));
        // A process that holds the installation's lock as an updater would, until it is killed.
        QProcess holder;
        holder.start("sh",
                     {"-c", "exec 9>\"$1\" && flock 9 && echo locked && exec sleep 600", "sh",
                      E2eFixture::installation(*h) + "/" + LOCK_FILE});
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readAll(), QByteArray("locked\n"));

        SecondUpdater second(*h, h->tmp);
        expectLockedOut(*h, second);
        QCOMPARE(compareTrees(m_Fixture.oldTree(), installedTreeWithoutLock(*h)), QStringList());

        // The holder dies without letting go; the kernel drops its lock and the next run updates.
        ::kill(pid_t(holder.processId()), SIGKILL);
        QVERIFY(holder.waitForFinished(10000));
        QVERIFY(h->start(E2eFixture::updater(*h)));
        expectFinished(*h);
        QVERIFY(!QFileInfo::exists(E2eFixture::installation(*h) + "/" + LOCK_FILE));
    }

    void secondUpdaterWithAnotherTemporaryDirectory()
    {
        auto h = m_Fixture.world("tmpdirs");
        QVERIFY(h);
        FaultServer server(m_Fixture.dir() + "/demo");
        QVERIFY(m_Fixture.useFaultServer(*h, server, 1));
        // Step one waits on its last download while the second updater starts.
        const QString stalled = "/releases/2/update/update_notes.txt";
        QVERIFY(server.fault(stalled, "stall", 1, "1"));
        QVERIFY(h->start(E2eFixture::updater(*h)));
        const bool downloading =
            QTest::qWaitFor([&] { return server.count(stalled) > 0; }, E2eFixture::updateTimeoutMs());
        E2E_VERIFY(downloading, *h);

        SecondUpdater second(*h, h->root + "/tmp-second");
        expectLockedOut(*h, second);
        expectFinished(*h);
    }

    void installedUpdaterWhileStepTwoRuns()
    {
        auto h = m_Fixture.world("steptwo");
        QVERIFY(h);
        QVERIFY(E2eFixture::writeConfigIni(*h, "[Channel]\nalpha=" + m_Fixture.alphaUrl() + "\nalphaRevno=2\n"));
        const QString hold = h->markerPath("hold-preinstall");
        QVERIFY(::mkfifo(QFile::encodeName(hold).constData(), 0600) == 0);
        QVERIFY(h->start(E2eFixture::updater(*h)));
        E2E_VERIFY(h->waitForMarker("preinstall-waiting", E2eFixture::updateTimeoutMs()), *h);
        QVERIFY(h->stepTwoRunning());

        // The user starts the installed updater again, with the same temporary directory.
        SecondUpdater second(*h, h->tmp);
        expectLockedOut(*h, second);
        QCOMPARE(h->workDirs().size(), 1);
        // Step two's window was reached through the name it listens under and comes to the front.
        E2E_VERIFY2(second.logText().contains("to the front true"), *h, second.logText());

        QFile fifo(hold);
        QVERIFY(fifo.open(QIODevice::WriteOnly));
        fifo.write("go\n");
        fifo.close();
        expectFinished(*h);
    }

    // A group-writable installation of two users: the lock file of the other one, made by a
    // process of that user, keeps us out while that process holds it, and is ours to take and
    // remove once it is left behind.
    void lockFileOfAnotherUser_data()
    {
        QTest::addColumn<bool>("held");
        QTest::newRow("held") << true;
        QTest::newRow("left behind") << false;
    }

    void lockFileOfAnotherUser()
    {
        if (::geteuid() != 0)
            QSKIP("only root can run a process of another user here");
        QFETCH(bool, held);
        auto h = m_Fixture.world(held ? "other-user-held" : "other-user-left");
        QVERIFY(h);
        QVERIFY(E2eFixture::writeConfigIni(*h, "[Channel]\nalpha=" + m_Fixture.alphaUrl() + "\nalphaRevno=2\n"));
        const QString lockFile = E2eFixture::installation(*h) + "/" + LOCK_FILE;
        // nobody's updater, holding its lock until its input ends.
        QProcess holder;
        holder.start(LOCK_DRIVER, {"hold", "65534", lockFile});
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readAll(), QByteArray("locked\n"));
        if (!held) {
            holder.closeWriteChannel();
            QVERIFY(holder.waitForFinished(10000));
        }
        QCOMPARE(QFileInfo(lockFile).ownerId(), 65534u);

        if (held) {
            SecondUpdater second(*h, h->tmp);
            expectLockedOut(*h, second);
            QCOMPARE(compareTrees(m_Fixture.oldTree(), installedTreeWithoutLock(*h)), QStringList());
            QCOMPARE(holder.state(), QProcess::Running);
            holder.closeWriteChannel();
            QVERIFY(holder.waitForFinished(10000));
        } else {
            QVERIFY(h->start(E2eFixture::updater(*h)));
            expectFinished(*h);
            QVERIFY(!QFileInfo::exists(lockFile));
        }
    }

    // Root's update was killed (as by a power cut) and left its lock file in root's
    // installation. A user who may read the installation but not write it can take that file
    // neither with the updater nor with a descriptor of their own, and root's next run
    // completes the update.
    void readerCannotBlockRootsInstallation()
    {
        if (::geteuid() != 0)
            QSKIP("only root can run a process of another user here");
        auto h = m_Fixture.world("reader");
        QVERIFY(h);
        QVERIFY(E2eFixture::writeConfigIni(*h, "[Channel]\nalpha=" + m_Fixture.alphaUrl() + "\nalphaRevno=2\n"));
        const QString installation = E2eFixture::installation(*h);
        // Readable by all on the way to it, writable by root alone.
        for (const QString& d : {m_Fixture.dir(), h->root, installation})
            QVERIFY(::chmod(QFile::encodeName(d).constData(), 0755) == 0);
        const QString lockFile = installation + "/" + LOCK_FILE;
        QProcess crashed;
        crashed.start(LOCK_DRIVER, {"acquire", "0", installation, "0"});
        QVERIFY(crashed.waitForReadyRead(10000));
        QCOMPARE(crashed.readAll(), QByteArray("taken\n"));
        ::kill(pid_t(crashed.processId()), SIGKILL);
        QVERIFY(crashed.waitForFinished(10000));
        QVERIFY(QFileInfo::exists(lockFile));

        QProcess outsider;
        outsider.start(LOCK_DRIVER, {"readlock", "65534", lockFile});
        outsider.closeWriteChannel();
        QVERIFY(outsider.waitForFinished(10000));
        QCOMPARE(outsider.readAll(), QByteArray("cannot open\n"));
        // nobody's updater, still running while root's run goes.
        QProcess reader;
        reader.start(LOCK_DRIVER, {"acquire", "65534", installation, "0"});
        QVERIFY(reader.waitForReadyRead(10000));
        QCOMPARE(reader.readAll(), QByteArray("unusable\n"));

        QVERIFY(h->start(E2eFixture::updater(*h)));
        expectFinished(*h);
        QVERIFY(!QFileInfo::exists(lockFile));
        QCOMPARE(reader.state(), QProcess::Running);
        reader.closeWriteChannel();
        QVERIFY(reader.waitForFinished(10000));
    }

    // Step one hands over to a step two that takes long to start (it waits before its main
    // function); the user starts the installed updater again as soon as step one's window has
    // gone. Step two holds the installation from its start on, so the newcomer stays out, and
    // step two then completes the update.
    void newcomerWhileStepTwoIsSlowToStart()
    {
        auto h = m_Fixture.world("slow-step-two");
        QVERIFY(h);
        QVERIFY(E2eFixture::writeConfigIni(*h, "[Channel]\nalpha=" + m_Fixture.alphaUrl() + "\nalphaRevno=2\n"));
        const QString stall = h->markerPath("hold-step-two-start");
        QVERIFY(::mkfifo(QFile::encodeName(stall).constData(), 0600) == 0);
        h->setPreload(STALL_START_PRELOAD);
        h->setVariable("STALL_START_FIFO", stall);
        h->setVariable("STALL_START_MARKER", h->markerPath("step-two-stalled"));
        const QProcessEnvironment env = h->environment();
        if (env.contains("ASAN_OPTIONS"))
            h->setVariable("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        QVERIFY(h->start(E2eFixture::updater(*h)));
        E2E_VERIFY(h->waitForMarker("step-two-stalled", E2eFixture::updateTimeoutMs()), *h);
        // Step one has handed over and ended.
        E2E_VERIFY(h->waitForExit(60000) == 0, *h);
        QVERIFY(h->stepTwoRunning());

        SecondUpdater second(*h, h->tmp);
        expectLockedOut(*h, second);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(h->workDirs().size(), 1);

        // Opened without blocking, so that a step two that is not waiting fails the test at once.
        int fd = -1;
        const bool waiting = QTest::qWaitFor(
            [&] { return (fd = ::open(QFile::encodeName(stall).constData(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10000);
        E2E_VERIFY(waiting, *h);
        QCOMPARE(::write(fd, "go\n", 3), ssize_t(3));
        ::close(fd);
        expectFinished(*h);
    }
};

QTEST_GUILESS_MAIN(TestE2eConcurrent)
#include "tst_e2e_concurrent.moc"

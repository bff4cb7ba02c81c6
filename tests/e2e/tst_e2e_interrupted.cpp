// Updates that do not go straight through: the updater killed (kill -9) at each stage of step
// two and started again, a session resumed without downloading verified files twice, and the
// disk filling up during step two. After a crash every installed file is either its old or
// its new version, never torn; the next run completes.
#include "faultserver.h"

#include "e2efixture.h"
#include "qtfiles.h"

#include <QDir>
#include <QSettings>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>

using namespace e2e;

namespace {

const QStringList STEP_TWO = {"--clientupdate", "client_linux_x86", "2", "#"};

// Every file of the installation is its version 1 or its version 2 (or absent where one of
// them lacks it). Files the replacement keeps beside an installed file while it works are
// allowed here; the next run must clear them.
QStringList tornFiles(const TreeState& oldTree, const TreeState& newTree, const TreeState& now, QStringList* extra)
{
    QStringList torn;
    for (auto it = now.begin(); it != now.end(); ++it) {
        const bool isOld = oldTree.contains(it.key()) && oldTree[it.key()] == *it;
        const bool isNew = newTree.contains(it.key()) && newTree[it.key()] == *it;
        if (isOld || isNew)
            continue;
        if (!oldTree.contains(it.key()) && !newTree.contains(it.key()))
            *extra << it.key();
        else if (!it->directory)
            torn << it.key();
    }
    return torn;
}

// The files that a kill inside putting them in place left new at their name, with the whole
// previous file at their staging name.
QStringList exchangedFiles(const TreeState& oldTree, const TreeState& newTree, const TreeState& now)
{
    QStringList exchanged;
    for (auto it = now.begin(); it != now.end(); ++it) {
        const QString name = it.key();
        if (it->directory || !oldTree.contains(name) || !newTree.contains(name) ||
            oldTree[name].digest == newTree[name].digest || it->digest != newTree[name].digest)
            continue;
        const int slash = name.lastIndexOf('/');
        const QString staging = name.left(slash + 1) + ".qf3update-new-" + name.mid(slash + 1);
        if (now.contains(staging) && now[staging].digest == oldTree[name].digest)
            exchanged << name;
    }
    return exchanged;
}

}  // namespace

class TestE2eInterrupted : public QObject
{
    Q_OBJECT

    E2eFixture m_Fixture;
    XSession m_X;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_Fixture.setUp(&error), qPrintable(error));
        QVERIFY2(m_X.start(m_Fixture.dir() + "/x"), qPrintable(m_X.failure()));
    }

    void killedInStepTwo_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::newRow("planning") << "planning";
        QTest::newRow("downloading") << "downloading";
        QTest::newRow("pre-install command") << "preinstall";
        QTest::newRow("replacement") << "replacement";
        // One file exchanged with its installed file, the previous one not yet at its backup name.
        QTest::newRow("replacement, inside putting one file in place") << "exchange";
        QTest::newRow("post-install command") << "postinstall";
    }

    void killedInStepTwo()
    {
        QFETCH(QString, stage);
        auto h = m_Fixture.world("crash");
        QVERIFY(h);
        FaultServer server(m_Fixture.dir() + "/demo");
        QVERIFY(m_Fixture.useFaultServer(*h, server, 2));
        const QString stalled = "/releases/2/client/qf3client_runscript.sh.gz";
        if (stage == "downloading")
            QVERIFY(server.fault(stalled, "stall", 1, "10"));
        for (const QString& hold : {QString("preinstall"), QString("postinstall")}) {
            if (stage == hold)
                QVERIFY(::mkfifo(QFile::encodeName(h->markerPath("hold-" + hold)).constData(), 0600) == 0);
        }

        if (stage == "exchange") {
            h->setPreload(HOLD_SYNC_PRELOAD);
            h->setVariable("HOLD_EXCHANGE_MARKER", h->markerPath("exchange-held"));
            const QProcessEnvironment env = h->environment();
            if (env.contains("ASAN_OPTIONS"))
                h->setVariable("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        }
        QVERIFY(h->start(E2eFixture::updater(*h)));
        const bool stepTwo = QTest::qWaitFor([&] { return h->stepTwoRunning(); }, E2eFixture::updateTimeoutMs());
        E2E_VERIFY(stepTwo, *h);
        bool reached = false;
        if (stage == "planning")
            reached = h->waitForLogLine({"prodIni", "qf3_client_linux_x86.ini"}, 60000);
        else if (stage == "downloading")
            reached = QTest::qWaitFor([&] { return server.count(stalled) > 0; }, 60000);
        else if (stage == "preinstall" || stage == "postinstall")
            reached = h->waitForMarker(stage + "-waiting", 60000);
        else if (stage == "exchange")
            reached = h->waitForMarker("exchange-held", 60000);
        else
            // The first installed file that changes: the replacement is under way. The lock file
            // is there from step one's start on and tells nothing of the replacement.
            reached = QTest::qWaitFor(
                [&] {
                    const TreeState now = snapshot(E2eFixture::installation(*h), {"update.ini", ".qf3update-lock"});
                    return !compareTrees(m_Fixture.oldTree(), now).isEmpty();
                },
                60000);
        E2E_VERIFY(reached, *h);
        h->killAll();
        E2E_VERIFY(h->clientNotStarted(), *h);
        if (stage == "preinstall" || stage == "postinstall") {
            // The command, downloaded without execute bits, ran as a copy beside its download;
            // the kill leaves that copy behind.
            QCOMPARE(h->workDirs().size(), 1);
            const QString copy = h->workDirs().first() + "/.qf3update-run-" + stage + ".sh";
            QVERIFY2(QFileInfo::exists(copy), qPrintable(copy));
        }

        QStringList extra;
        const QStringList torn =
            tornFiles(m_Fixture.oldTree(), m_Fixture.newTree(), E2eFixture::installedTree(*h), &extra);
        E2E_VERIFY2(torn.isEmpty(), *h, "torn: " + torn.join(' '));
        if (stage == "exchange") {
            // The installed name holds the whole new file, its staging name the whole previous one.
            const TreeState now = E2eFixture::installedTree(*h);
            const QStringList exchanged = exchangedFiles(m_Fixture.oldTree(), m_Fixture.newTree(), now);
            E2E_VERIFY2(!exchanged.isEmpty(), *h, "extra: " + extra.join(' '));
            h->setPreload(QString());
            h->setVariable("HOLD_EXCHANGE_MARKER", QString());
        }
        // The installation's lock file stays after a kill until the next run takes it and ends.
        if (stage == "planning" || stage == "downloading" || stage == "preinstall")
            QCOMPARE(compareTrees(m_Fixture.oldTree(),
                                  snapshot(E2eFixture::installation(*h), {"update.ini", ".qf3update-lock"})),
                     QStringList());

        // The user starts the updater again: it completes, and nothing of the crash stays.
        server.clear();
        for (const QString& name : QDir(h->markers).entryList(QDir::Files | QDir::System))
            QFile::remove(h->markerPath(name));
        QVERIFY(h->start(E2eFixture::updater(*h)));
        m_Fixture.expectFinished(*h);
        const QStringList differences = m_Fixture.differencesFromNewRelease(*h);
        QVERIFY2(
            extra.isEmpty() || differences.isEmpty(),
            qPrintable("left by the crash: " + extra.join(' ') + "; after the second run: " + differences.join(' ')));
        // The session's work directory, with anything the kill left in it, is gone.
        QCOMPARE(h->workDirs(), QStringList());
    }

    void resumedSessionDownloadsNothingTwice_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("stalled");  // the last download of the step
        QTest::newRow("step one") << "one"
                                  << "/releases/2/update/update_notes.txt";
        // Step two takes the updater's patch that step one left verified in the work directory.
        QTest::newRow("step two") << "two"
                                  << "/releases/2/client/qf3client_runscript.sh.gz";
    }

    void resumedSessionDownloadsNothingTwice()
    {
        QFETCH(QString, step);
        QFETCH(QString, stalled);
        auto h = m_Fixture.world("resume");
        QVERIFY(h);
        FaultServer server(m_Fixture.dir() + "/demo");
        QVERIFY(m_Fixture.useFaultServer(*h, server, 1));
        // One download at a time: when the last one stalls, every other is already verified.
        QVERIFY(server.fault(stalled, "stall", 1, "1"));
        QVERIFY(h->start(E2eFixture::updater(*h)));
        const bool downloading =
            QTest::qWaitFor([&] { return server.count(stalled) > 0; }, E2eFixture::updateTimeoutMs());
        E2E_VERIFY(downloading, *h);
        h->killAll();

        // What the first run fetched, before the second starts.
        const QString version = "/releases/2/";
        QStringList fetched;
        const QStringList paths = step == "one"
            ? QStringList({version + "update_linux_x86.ini._lzma2_", version + "update_linux_x86.ini.sig",
                           version + "update/update.from1_patch_"})
            : QStringList({version + "qf3_client_linux_x86.ini._lzma2_", version + "qf3_client_linux_x86.ini.sig",
                           version + "client/data/catalog.dat.from1_patch_",
                           version + "client/lib/libqf3core.so.5._lzma2_",
                           version + "client/qf3client_linux_x86._lzma2_"});
        for (const QString& p : paths)
            QCOMPARE(server.count(p), 1);

        if (step == "one") {
            // The user starts the installed updater again; it continues the recorded session.
            QVERIFY(h->start(E2eFixture::updater(*h)));
        } else {
            // Step two again from the work directory, as the hand-over started it.
            QCOMPARE(h->workDirs().size(), 1);
            QVERIFY(h->start(h->workDirs().first() + "/update", STEP_TWO));
        }
        m_Fixture.expectFinished(*h);
        for (const QString& p : paths)
            QVERIFY2(server.count(p) == 1, qPrintable(p + " fetched again"));
        QCOMPARE(server.count(stalled), 2);
        QCOMPARE(h->workDirs(), QStringList());
    }

    void sessionOfAnotherInstallationIsNotContinued_data()
    {
        QTest::addColumn<QString>("situation");
        // The installation was moved after its step two was killed: its record names the old
        // place, and so does its work directory.
        QTest::newRow("installation moved since") << "moved";
        // Another installation's step two was killed in the work directory that this
        // installation's record names: the number was used again after the temporary
        // directory had been emptied.
        QTest::newRow("work directory now another installation's") << "taken";
    }

    void sessionOfAnotherInstallationIsNotContinued()
    {
        QFETCH(QString, situation);
        auto h = m_Fixture.world("foreign-" + situation);
        QVERIFY(h);
        QVERIFY(E2eFixture::writeConfigIni(*h, "[Channel]\nalpha=" + m_Fixture.alphaUrl() + "\nalphaRevno=2\n"));
        const QString installation = E2eFixture::installation(*h);
        const QString other = h->root + (situation == "moved" ? "/before-the-move" : "/other-installation");
        if (situation == "moved")
            QVERIFY(QDir().rename(installation, other));
        else
            QVERIFY(copyTree(installation, other));

        // The other session: its step two is killed while it plans, before it touches anything.
        QVERIFY(h->start(other + "/update"));
        const bool stepTwo = QTest::qWaitFor([&] { return h->stepTwoRunning(); }, E2eFixture::updateTimeoutMs());
        E2E_VERIFY(stepTwo, *h);
        E2E_VERIFY(h->waitForLogLine({"prodIni", "qf3_client_linux_x86.ini"}, 60000), *h);
        h->killAll();
        QCOMPARE(h->workDirs().size(), 1);
        const QString work = h->workDirs().first();
        if (situation == "moved") {
            QVERIFY(QDir().rename(other, installation));
        } else {
            QVERIFY(E2eFixture::writeInstallIni(
                *h,
                QString("[current]\nversion=2\ndir=%1\nqf3dir=%2\ntype=update_linux_x86\n").arg(work, installation)));
        }
        const TreeState workBefore = snapshot(work);
        const TreeState otherBefore = snapshot(other);

        for (const QString& name : QDir(h->markers).entryList(QDir::Files | QDir::System))
            QFile::remove(h->markerPath(name));
        QVERIFY(h->start(E2eFixture::updater(*h)));
        m_Fixture.expectFinished(*h);
        // A session of its own, gone once it ended; the other one's work directory is exactly as
        // it was, and nothing was made or touched where the record pointed.
        QCOMPARE(h->workDirs(), QStringList{work});
        QCOMPARE(compareTrees(workBefore, snapshot(work)), QStringList());
        if (situation == "moved")
            QVERIFY(!QFileInfo::exists(other));
        else
            QCOMPARE(compareTrees(otherBefore, snapshot(other)), QStringList());
        QSettings ini(installation + "/update.ini", QSettings::IniFormat);
        QVERIFY(!ini.childGroups().contains("current"));
    }

    void diskFullDuringStepTwo()
    {
        // Files may not grow past 1 MiB: every download fits, the 2 MiB file the release packs
        // into a few kilobytes does not. SIGXFSZ ignored, the write fails with EFBIG instead of
        // ending the process, as on a full disk.
        auto h = m_Fixture.world("diskfull");
        QVERIFY(h);
        QVERIFY(E2eFixture::writeConfigIni(*h, "[Channel]\nalpha=" + m_Fixture.alphaUrl() + "\nalphaRevno=2\n"));
        QVERIFY(E2eFixture::writeInstallIni(*h, "[update]\nstreams=2\n"));
        h->setDisplay(m_X.display());
        const TreeState before = snapshot(E2eFixture::installation(*h), {"update.ini"});
        QVERIFY(h->start(E2eFixture::updater(*h), STEP_TWO,
                         {"sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh", "prlimit", "--fsize=1048576", "--"}));
        const RunEnd end = h->driveToEnd(m_X, E2eFixture::updateTimeoutMs());
        E2E_VERIFY2(end.kind == RunEnd::Cancelled, *h, end.boxes.join(','));
        QCOMPARE(h->waitForExit(30000), 0);
        // Exactly the installation of before: the files replaced before the failure are back.
        QCOMPARE(compareTrees(before, snapshot(E2eFixture::installation(*h), {"update.ini"})), QStringList());
        QVERIFY(!QFileInfo::exists(E2eFixture::installation(*h) + "/data/levels.pak"));
    }
};

QTEST_GUILESS_MAIN(TestE2eInterrupted)
#include "tst_e2e_interrupted.moc"

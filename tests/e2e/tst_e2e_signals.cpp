// The updater ended by the signals of a logout, a Ctrl+C or a closed terminal: SIGTERM, SIGINT
// and SIGHUP in the middle of the replacement of a large release, more of them while it rolls
// back, SIGTERM while the new files are put in place together, and SIGTERM while a download or
// an install command is held. Each run ends as a cancel
// does: exit code 0, the installation byte for byte as before with no staging or backup files
// beside its files, and the session kept for the next run. A signal that comes once the new
// files are in place and the deletes of the release have begun ends the run the same way, but
// with the installation byte for byte the new release.
#include "faultserver.h"

#include "e2efixture.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>

using namespace e2e;

namespace {

const QStringList STEP_TWO = {"--clientupdate", "client_linux_x86", "2", "#"};
// Enough files that the replacement runs for a while: a signal sent a tenth of the way in finds
// work to roll back and most of the stage still to come.
const int BULK_FILES = 2000;
// Logged as each replacement starts.
const QString REPLACEMENT_LINE = "FileReplaceTaskSpecification: spec:";
// New plain files, which are copied into the installation only when all of them are put in place
// together: enough that this takes a while.
const int NEW_PLAIN_FILES = 3000;
// Files of version 1 that version 2 deletes, one line of the delete list each: the deletes take
// a while, one entry a turn of the event loop.
const int RETIRED_FILES = 2500;

// Staging and backup files of the replacement anywhere below dir.
QStringList replaceLeftovers(const QString& dir)
{
    QStringList found;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileName().startsWith(".qf3update-new-") || it.fileName().startsWith(".qf3update-prev-"))
            found << it.filePath();
    }
    return found;
}

int countLines(const QString& text, const QString& part)
{
    int n = 0;
    for (const QString& line : text.split('\n'))
        n += line.contains(part) ? 1 : 0;
    return n;
}

bool processExists(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

class TestE2eSignals : public QObject
{
    Q_OBJECT

    E2eFixture m_Fixture;
    // A release of many new plain files, made only for the run that needs it.
    E2eFixture m_PlainFixture;
    // A release that deletes many files, made only for the run that needs it.
    E2eFixture m_RetiredFixture;

    // Step two of the installation, run as the hand-over starts it, with the release from nginx.
    static bool startStepTwo(UpdaterHarness& h, const E2eFixture& fixture)
    {
        return E2eFixture::writeConfigIni(h, "[Channel]\nalpha=" + fixture.alphaUrl() + "\nalphaRevno=2\n") &&
            h.start(E2eFixture::updater(h), STEP_TWO);
    }
    bool startStepTwo(UpdaterHarness& h) { return startStepTwo(h, m_Fixture); }

    // What every run here must end with once the program has ended: the update taken back as a
    // cancel takes it back, nothing left of the replacement, the client not started, the session
    // kept, and the signal taken up in the log.
    void expectCancelled(UpdaterHarness& h, const QString& signalName) { expectCancelled(h, signalName, m_Fixture); }
    void expectCancelled(UpdaterHarness& h, const QString& signalName, const E2eFixture& fixture)
    {
        QVERIFY(h.waitUntilNoUpdater(60000));
        const QStringList differences = compareTrees(fixture.oldTree(), E2eFixture::installedTree(h));
        E2E_VERIFY2(differences.isEmpty(), h, differences.mid(0, 20).join('\n'));
        const QStringList leftovers = replaceLeftovers(E2eFixture::installation(h));
        E2E_VERIFY2(leftovers.isEmpty(), h, leftovers.mid(0, 20).join('\n'));
        E2E_VERIFY(h.clientNotStarted(), h);
        QCOMPARE(h.workDirs().size(), 1);
        const QString log = h.logText();
        E2E_VERIFY(log.contains("Received " + signalName), h);
        E2E_VERIFY(log.contains("onTerminationRequested"), h);
    }

private slots:
    void initTestCase()
    {
        // Started with a signal ignored (nohup, a background job), the updater keeps ignoring
        // it; its runs here get the default dispositions.
        for (int s : {SIGTERM, SIGINT, SIGHUP})
            std::signal(s, SIG_DFL);
        // Every bulk file changes, half of them patched: each replacement does real work.
        m_Fixture.setBulk(BULK_FILES, qint64(BULK_FILES) * 2048, 1.0);
        QString error;
        QVERIFY2(m_Fixture.setUp(&error), qPrintable(error));
    }

    void signalInTheReplacement_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("signalName");
        QTest::addColumn<bool>("burst");
        QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM" << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << "SIGHUP" << false;
        QTest::newRow("SIGTERM, then a burst of SIGTERM, SIGINT and SIGHUP") << int(SIGTERM) << "SIGTERM" << true;
    }

    void signalInTheReplacement()
    {
        QFETCH(int, signalNumber);
        QFETCH(QString, signalName);
        QFETCH(bool, burst);
        auto h = m_Fixture.world("replacement");
        QVERIFY(h);
        QVERIFY(startStepTwo(*h));
        // A tenth of the stage has started: there is work to roll back, and most of the stage is
        // still to come.
        const bool replacing =
            QTest::qWaitFor([&] { return countLines(h->logText(), REPLACEMENT_LINE) >= BULK_FILES / 10; },
                            E2eFixture::updateTimeoutMs());
        E2E_VERIFY(replacing, *h);
        const qint64 pid = h->process().processId();
        QCOMPARE(::kill(pid_t(pid), signalNumber), 0);
        if (burst) {
            // A burst right behind the first, while the stage winds down and rolls back: none of
            // them may cut that short. (The program takes far longer than the burst to end; a
            // signal in its very last moments, after the watcher has gone, would end it there.)
            const int kinds[] = {SIGTERM, SIGINT, SIGHUP};
            int more = 0;
            while (more < 30 && h->process().state() != QProcess::NotRunning) {
                ::kill(pid_t(pid), kinds[more++ % 3]);
                h->process().waitForFinished(1);
            }
            QVERIFY(more > 0);
        }
        const int exitCode = h->waitForExit(120000);
        E2E_VERIFY2(exitCode == 0, *h, QString("exit code %1").arg(exitCode));
        expectCancelled(*h, signalName);
        // The stage was cut short and rolled back, not completed and kept.
        const int replacementsStarted = countLines(h->logText(), REPLACEMENT_LINE);
        QVERIFY2(replacementsStarted < BULK_FILES / 2, qPrintable(QString::number(replacementsStarted)));
    }

    // SIGTERM as the first new plain file's staging copy appears: only the batch that puts every
    // new file in place at the end of the stage makes those. It stops, or lets its renames end,
    // and the update is taken back like any other cancel.
    void signalWhileTheFilesArePutInPlace()
    {
        m_PlainFixture.setNewFiles(NEW_PLAIN_FILES, qint64(NEW_PLAIN_FILES) * 4096);
        QString error;
        QVERIFY2(m_PlainFixture.setUp(&error), qPrintable(error));
        auto h = m_PlainFixture.world("batch");
        QVERIFY(h);
        QVERIFY(startStepTwo(*h, m_PlainFixture));
        // The directory is made as the stage starts, empty; the batch writes the first staging
        // files into it. Looked at every millisecond: the batch is over in a fraction of a second.
        const QDir first(E2eFixture::installation(*h) + "/many/d0000");
        const auto staged = [&] {
            return !first.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted).isEmpty();
        };
        QElapsedTimer waited;
        waited.start();
        while (!staged() && h->process().state() != QProcess::NotRunning &&
               waited.elapsed() < E2eFixture::updateTimeoutMs())
            h->process().waitForFinished(1);
        E2E_VERIFY(staged(), *h);
        QCOMPARE(::kill(pid_t(h->process().processId()), SIGTERM), 0);
        const int exitCode = h->waitForExit(120000);
        E2E_VERIFY2(exitCode == 0, *h, QString("exit code %1").arg(exitCode));
        expectCancelled(*h, "SIGTERM", m_PlainFixture);
        // Nothing after the replacement ran.
        QVERIFY(!QFileInfo::exists(h->markerPath("postinstall-ran")));
    }

    // SIGTERM as the first of the files that the release deletes is gone: the new files are in
    // place and the previous ones they replaced are gone, so the run cannot go back; the deletes
    // end, nothing after them runs, and the program ends as a cancel with the new release
    // installed, none of the deleted files left.
    void signalWhileTheReleaseDeletes()
    {
        m_RetiredFixture.setRetiredFiles(RETIRED_FILES);
        QString error;
        QVERIFY2(m_RetiredFixture.setUp(&error), qPrintable(error));
        auto h = m_RetiredFixture.world("deletes");
        QVERIFY(h);
        QVERIFY(startStepTwo(*h, m_RetiredFixture));
        // The delete list runs in the order of its lines: this is the first of the retired
        // files. Looked at every millisecond: the deletes are over in a fraction of a second.
        const QString first = E2eFixture::installation(*h) + "/data/retired-00000.dat";
        QElapsedTimer waited;
        waited.start();
        while (QFileInfo::exists(first) && h->process().state() != QProcess::NotRunning &&
               waited.elapsed() < E2eFixture::updateTimeoutMs())
            h->process().waitForFinished(1);
        E2E_VERIFY(!QFileInfo::exists(first), *h);
        QCOMPARE(::kill(pid_t(h->process().processId()), SIGTERM), 0);
        const int exitCode = h->waitForExit(120000);
        E2E_VERIFY2(exitCode == 0, *h, QString("exit code %1").arg(exitCode));
        QVERIFY(h->waitUntilNoUpdater(60000));
        const QStringList differences = m_RetiredFixture.differencesFromNewRelease(*h);
        E2E_VERIFY2(differences.isEmpty(), *h, differences.mid(0, 20).join('\n'));
        const QStringList leftovers = replaceLeftovers(E2eFixture::installation(*h));
        E2E_VERIFY2(leftovers.isEmpty(), *h, leftovers.mid(0, 20).join('\n'));
        // Ended as a cancel: nothing after the deletes ran, the session stays.
        QVERIFY(!QFileInfo::exists(h->markerPath("postinstall-ran")));
        E2E_VERIFY(h->clientNotStarted(), *h);
        QCOMPARE(h->workDirs().size(), 1);
        // The signal was taken up while deletes were still to come, not after they had ended.
        const QString log = h->logText();
        E2E_VERIFY(log.contains("Received SIGTERM"), *h);
        const int takenUp = log.indexOf("onTerminationRequested");
        E2E_VERIFY(takenUp >= 0, *h);
        const int deletedAfter = countLines(log.mid(takenUp), "Deleted file");
        E2E_VERIFY2(deletedAfter > 0, *h, "every delete had ended before the signal was taken up");
    }

    void signalBeforeTheReplacement_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::newRow("downloading") << "downloading";
        QTest::newRow("pre-install command") << "preinstall";
    }

    void signalBeforeTheReplacement()
    {
        QFETCH(QString, stage);
        auto h = m_Fixture.world(stage);
        QVERIFY(h);
        std::unique_ptr<FaultServer> server;
        qint64 commandPid = 0;
        // The first download of the plan, whichever of its two forms the planner picks.
        const QStringList first = {"/releases/2/client/bulk/d00/f00000.dat.gz",
                                   "/releases/2/client/bulk/d00/f00000.dat.from1_patch_"};
        if (stage == "downloading") {
            server = std::make_unique<FaultServer>(m_Fixture.dir() + "/demo");
            QVERIFY(server->isRunning());
            for (const QString& path : first)
                QVERIFY(server->fault(path, "stall", 1, "10"));
            QVERIFY(E2eFixture::writeConfigIni(*h, QString("[Channel]\nalpha=%1releases/\n").arg(server->baseUrl())));
            QVERIFY(E2eFixture::writeInstallIni(*h, "[update]\nstreams=2\n"));
            QVERIFY(h->start(E2eFixture::updater(*h), STEP_TWO));
            const bool held = QTest::qWaitFor([&] { return server->count(first[0]) + server->count(first[1]) > 0; },
                                              E2eFixture::updateTimeoutMs());
            E2E_VERIFY(held, *h);
        } else {
            QVERIFY(::mkfifo(QFile::encodeName(h->markerPath("hold-preinstall")).constData(), 0600) == 0);
            QVERIFY(startStepTwo(*h));
            E2E_VERIFY(h->waitForMarker("preinstall-waiting", E2eFixture::updateTimeoutMs()), *h);
            commandPid = h->markerLines("preinstall-waiting").value(0).toLongLong();
            QVERIFY(commandPid > 0);
        }
        QCOMPARE(::kill(pid_t(h->process().processId()), SIGTERM), 0);
        const int exitCode = h->waitForExit(120000);
        E2E_VERIFY2(exitCode == 0, *h, QString("exit code %1").arg(exitCode));
        expectCancelled(*h, "SIGTERM");
        if (stage == "preinstall") {
            // Stopped as a cancel stops it, not left waiting on its hold.
            E2E_VERIFY(h->logText().contains("Stopping \"preinstall.sh\" after a cancel request"), *h);
            QVERIFY(!processExists(commandPid));
            QVERIFY(!QFileInfo::exists(h->markerPath("preinstall-ran")));
        }
    }
};

QTEST_GUILESS_MAIN(TestE2eSignals)
#include "tst_e2e_signals.moc"

// How a run ends, as its exit code and its window show it: the version query's outcomes
// (channel found, channel missing, server down, garbage reply) and every end of an update
// (finished, failed, cancelled by the user, restart requested), plus the fatal errors. The
// updater runs under Xvfb; the test answers its boxes and closes its window as a user does.
#include "faultserver.h"
#include "versionserverprocess.h"

#include "e2efixture.h"
#include "localservers.h"
#include "qtfiles.h"
#include "releasebuilder.h"

#include <QtTest>

using namespace e2e;

namespace {

const QStringList STEP_TWO = {"--clientupdate", "client_linux_x86", "2", "#"};

}  // namespace

class TestE2eEnds : public QObject
{
    Q_OBJECT

    E2eFixture m_Fixture;
    XSession m_X;

    std::unique_ptr<UpdaterHarness> world(const QString& name)
    {
        auto h = m_Fixture.world(name);
        if (h)
            h->setDisplay(m_X.display());
        return h;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_Fixture.setUp(&error), qPrintable(error));
        QVERIFY2(m_X.start(m_Fixture.dir() + "/x"), qPrintable(m_X.failure()));
    }

    void versionQuery_data()
    {
        QTest::addColumn<QByteArray>("reply");  // empty: no server at all
        QTest::addColumn<QStringList>("serverOptions");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<bool>("updated");
        QTest::newRow("channel found") << versionsReply({{"stable", 2, "2.0"}}) << QStringList() << 0 << QStringList()
                                       << true;
        QTest::newRow("channel missing") << versionsReply({{"beta", 2, "2.0 beta"}}) << QStringList() << 1
                                         << QStringList({"Error"}) << false;
        QTest::newRow("server down") << QByteArray() << QStringList() << 0 << QStringList({"Error"}) << false;
        QTest::newRow("garbage reply") << QByteArray("<html>not a reply</html>") << QStringList() << 0
                                       << QStringList({"Error"}) << false;
        QTest::newRow("server error") << versionsReply({{"stable", 2, "2.0"}}) << QStringList({"--status", "500"}) << 0
                                      << QStringList({"Error"}) << false;
    }

    void versionQuery()
    {
        // The Stable channel: the query goes to the built-in address through the environment's
        // proxy, here the test's version server (which answers any URL it is asked for), and
        // the downloads through the installation's proxy setting to nginx.
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, serverOptions);
        QFETCH(int, exitCode);
        QFETCH(QStringList, boxes);
        QFETCH(bool, updated);
        auto h = world("query");
        QVERIFY(h);
        VersionServerProcess versions;
        if (reply.isEmpty()) {
            h->setHttpProxy(freePort());
        } else {
            QVERIFY(versions.start(h->root, serverOptions, reply));
            h->setHttpProxy(versions.port());
        }
        QVERIFY(E2eFixture::writeInstallIni(
            *h, QString("[update]\nproxy=http://127.0.0.1:%1\n").arg(m_Fixture.nginx().port())));
        QVERIFY(h->start(E2eFixture::updater(*h)));
        const RunEnd end = h->driveToEnd(m_X, E2eFixture::updateTimeoutMs());
        if (updated) {
            E2E_VERIFY(end.kind == RunEnd::ClientStarted, *h);
            QVERIFY(h->waitUntilNoUpdater(60000));
            QCOMPARE(compareTrees(m_Fixture.newTree(), E2eFixture::installedTree(*h)), QStringList());
        } else {
            E2E_VERIFY2(end.kind == RunEnd::NoWindow, *h, QString::number(end.kind));
            QCOMPARE(compareTrees(m_Fixture.oldTree(), E2eFixture::installedTree(*h)), QStringList());
            QCOMPARE(h->workDirs(), QStringList());
        }
        E2E_VERIFY2(end.boxes == boxes, *h, end.boxes.join(",") + " exit " + QString::number(h->waitForExit(30000)));
        QCOMPARE(h->waitForExit(30000), exitCode);
        if (!reply.isEmpty())
            QCOMPARE(versions.requests(), QStringList({"GET http://" UPDATE_VERSION_SERVER_HOST "/qf3-client-2"}));
    }

    void userCancelsDuringDownloads()
    {
        auto h = world("cancel");
        QVERIFY(h);
        FaultServer server(m_Fixture.demo().releases);
        QVERIFY(server.isRunning());
        const QString stalled = "/2/client/data/levels.pak._lzma2_";
        // Stalled on every retry as well: however long the close takes to be answered on a loaded
        // machine, the cancel finds the download still at work.
        QVERIFY(server.fault(stalled, "stall", 1000, "10"));
        QVERIFY(E2eFixture::writeConfigIni(*h, QString("[Channel]\nalpha=%1\nalphaRevno=2\n").arg(server.baseUrl())));
        QVERIFY(E2eFixture::writeInstallIni(*h, "[update]\nstreams=1\n"));
        QVERIFY(h->start(E2eFixture::updater(*h), STEP_TWO));
        const bool downloading =
            QTest::qWaitFor([&] { return server.count(stalled) > 0; }, E2eFixture::updateTimeoutMs());
        E2E_VERIFY(downloading, *h);
        // The close button asks first ("Question"); Yes cancels, and the program ends with 0.
        E2E_VERIFY(h->askToClose(m_X, 30000), *h);
        const RunEnd end = h->driveToEnd(m_X, 60000);
        E2E_VERIFY2(end.kind == RunEnd::NoWindow, *h, end.boxes.join(','));
        E2E_VERIFY2(end.boxes == QStringList({"Question"}), *h, end.boxes.join(","));
        QCOMPARE(h->waitForExit(30000), 0);
        QCOMPARE(compareTrees(m_Fixture.oldTree(), E2eFixture::installedTree(*h)), QStringList());
    }

    void restartRequested_data()
    {
        QTest::addColumn<QString>("status");
        // The command exits with 1010; Linux keeps eight bits of it, so the updater sees 242.
        QTest::newRow("exit 1010") << "1010";
    }

    void restartRequested()
    {
        QFETCH(QString, status);
        auto h = world("restart");
        QVERIFY(h);
        testsupport::writeBytes(h->markerPath("postinstall-exit"), status.toLatin1());
        QVERIFY(E2eFixture::writeConfigIni(*h, "[Channel]\nalpha=" + m_Fixture.alphaUrl() + "\nalphaRevno=2\n"));
        QVERIFY(h->start(E2eFixture::updater(*h), STEP_TWO));
        const RunEnd end = h->driveToEnd(m_X, E2eFixture::updateTimeoutMs());
        // Yes (the default) leaves the marker for the client and ends without starting it.
        E2E_VERIFY2(end.kind == RunEnd::NoWindow, *h, end.boxes.join(','));
        E2E_VERIFY2(end.boxes == QStringList({"Confirm reboot"}), *h, end.boxes.join(","));
        QCOMPARE(h->waitForExit(30000), 0);
        QVERIFY(QFileInfo::exists(h->tmp + "/qf3_force_update"));
        E2E_VERIFY(h->clientNotStarted(), *h);
        QVERIFY(h->waitForMarker("postinstall-ran", 0));
    }

    void fatalErrors_data()
    {
        QTest::addColumn<QString>("installIni");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("invalid proxy") << "[update]\nproxy=http://[broken\n" << STEP_TWO << 2;
        QTest::newRow("version not a number")
            << "" << QStringList({"--clientupdate", "client_linux_x86", "12a", "#"}) << 1;
    }

    void fatalErrors()
    {
        QFETCH(QString, installIni);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        auto h = world("fatal");
        QVERIFY(h);
        QVERIFY(E2eFixture::writeConfigIni(*h, "[Channel]\nalpha=" + m_Fixture.alphaUrl() + "\n"));
        if (!installIni.isEmpty())
            QVERIFY(E2eFixture::writeInstallIni(*h, installIni));
        QVERIFY(h->start(E2eFixture::updater(*h), args));
        const RunEnd end = h->driveToEnd(m_X, 60000);
        E2E_VERIFY2(end.kind == RunEnd::NoWindow, *h, end.boxes.join(','));
        E2E_VERIFY2(end.boxes == QStringList({"Error"}), *h, end.boxes.join(","));
        QCOMPARE(h->waitForExit(30000), exitCode);
        QCOMPARE(compareTrees(m_Fixture.oldTree(), E2eFixture::installedTree(*h)), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestE2eEnds)
#include "tst_e2e_ends.moc"

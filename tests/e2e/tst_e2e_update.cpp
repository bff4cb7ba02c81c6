// A real two-step update as a user meets it: the installed updater started with no arguments
// asks the version server, updates itself, hands over to the new updater, which updates the
// client installation and starts the client's start script. The installation afterwards is
// version 2 byte for byte and mode for mode.
#include "e2efixture.h"

#include <QSettings>
#include <QtTest>

using namespace e2e;

class TestE2eUpdate : public QObject
{
    Q_OBJECT

    E2eFixture m_Fixture;

    // Waits for the client's start; on failure the test prints both steps' logs.
    bool waitForClient(UpdaterHarness& h)
    {
        if (h.waitForMarker("client-started", E2eFixture::updateTimeoutMs()))
            return true;
        qWarning().noquote() << h.report();
        h.killAll();
        return false;
    }

    // The download requests nginx saw for paths containing text, since the count `from`.
    QStringList requestsSince(int from, const QString& text)
    {
        return m_Fixture.nginx().requests().mid(from).filter(text);
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_Fixture.setUp(&error), qPrintable(error));
    }

    void freshTwoStepUpdate_data()
    {
        // The installation's update.ini, and the user's settings in it that the update keeps.
        QTest::addColumn<QString>("installIni");
        QTest::addColumn<QString>("proxySetting");
        QTest::addColumn<int>("streams");
        // The user's update.ini in the configuration directory; none when empty.
        QTest::addColumn<QString>("configIni");
        // Where the environment's http_proxy sends the version query.
        QTest::addColumn<quint16>("httpProxy");
        // What a downloaded file's request line starts with before its path: tinyproxy names the
        // port of the built-in host's URL when it passes the request on.
        QTest::addColumn<QString>("requestHost");
        // How many of each step's patches went through tinyproxy.
        QTest::addColumn<int>("proxiedPatches");

        const quint16 proxy = m_Fixture.proxy().port();
        const QString proxyUrl = QString("http://127.0.0.1:%1").arg(proxy);
        QTest::newRow("stable channel, built-in hosts through tinyproxy")
            << "[update]\nproxy=" + proxyUrl + "\nstreams=3\n"
            << proxyUrl << 3 << QString() << proxy << QString("http://" UPDATE_FILE_SERVER_HOST ":80") << 1;
        QTest::newRow("alpha channel on the local server, version from the query")
            << QString("[update]\nstreams=2\n") << QString() << 2 << "[Channel]\nalpha=" + m_Fixture.alphaUrl() + "\n"
            << m_Fixture.nginx().port() << QString() << 0;
    }

    void freshTwoStepUpdate()
    {
        QFETCH(QString, installIni);
        QFETCH(QString, proxySetting);
        QFETCH(int, streams);
        QFETCH(QString, configIni);
        QFETCH(quint16, httpProxy);
        QFETCH(QString, requestHost);
        QFETCH(int, proxiedPatches);
        auto h = m_Fixture.world("fresh");
        QVERIFY(h);
        QVERIFY(E2eFixture::writeInstallIni(*h, installIni));
        if (!configIni.isEmpty())
            QVERIFY(E2eFixture::writeConfigIni(*h, configIni));
        h->setHttpProxy(httpProxy);
        const int before = m_Fixture.nginx().requests().size();
        const int proxiedBefore = m_Fixture.proxy().requests().size();

        QVERIFY(h->start(E2eFixture::updater(*h)));
        QVERIFY(waitForClient(*h));
        QCOMPARE(h->waitForExit(30000), 0);
        E2E_VERIFY(h->waitUntilNoUpdater(30000), *h);

        // The start script ran in the installation, without arguments.
        QCOMPARE(h->markerLines("client-started"), QStringList({E2eFixture::installation(*h), "0"}));
        // Version 2 exactly, and nothing else in the installation.
        const QStringList differences = compareTrees(m_Fixture.newTree(), E2eFixture::installedTree(*h));
        E2E_VERIFY2(differences.isEmpty(), *h, differences.join('\n'));
        // The user's settings stay; the session is gone with its work directory.
        QSettings ini(E2eFixture::installation(*h) + "/update.ini", QSettings::IniFormat);
        QCOMPARE(ini.value("update/streams").toInt(), streams);
        QCOMPARE(ini.value("update/proxy").toString(), proxySetting);
        QVERIFY(!ini.childGroups().contains("current"));
        QCOMPARE(h->workDirs(), QStringList());
        // The install commands ran from the work directory with their arguments; the post-install
        // command found the release's other command beside its download.
        QVERIFY(h->waitForMarker("preinstall-ran", 0));
        QVERIFY(h->waitForMarker("postinstall-ran", 0));
        QCOMPARE(h->markerLines("preinstall-ran"),
                 QStringList({"--dir=" + E2eFixture::installation(*h), "--phase=pre"}));

        // Both steps asked for their product inis; the updater and the client came as patches
        // where the installation had the source.
        QCOMPARE(requestsSince(before, "/2/update_linux_x86.ini._lzma2_").size(), 1);
        QCOMPARE(requestsSince(before, "/2/qf3_client_linux_x86.ini._lzma2_").size(), 1);
        QCOMPARE(requestsSince(before, "/updater-images/client/2/update/update.from1_patch_").size(), 1);
        // Step two finds the same patch already verified in the shared work directory.
        QCOMPARE(requestsSince(before, "/updater-images/client/2/client/update.from1_patch_").size(), 0);
        QCOMPARE(requestsSince(before, "qf3client_linux_amd64.from1_patch_").size(), 1);
        QCOMPARE(requestsSince(before, "data/unchanged.bin").size(), 0);
        for (const QString& line : requestsSince(before, "/updater-images/"))
            QVERIFY2(line.startsWith("GET " + requestHost + "/updater-images/client/2/"), qPrintable(line));
        QCOMPARE(requestsSince(before, "/qf3-client-2").size(), 1);
        // Through the proxy in both steps: step two has the setting from its work directory.
        const QStringList proxied = m_Fixture.proxy().requests().mid(proxiedBefore);
        QCOMPARE(proxied.filter("/updater-images/client/2/client/qf3client_linux_amd64.from1_patch_").size(),
                 proxiedPatches);
        QCOMPARE(proxied.filter("/updater-images/client/2/update/update.from1_patch_").size(), proxiedPatches);
    }

    // Version 2 served again to an installation that the update has brought to version 2: the
    // client update fetches nothing, and its install commands, current in the installation, run
    // from there and find the release's files beside them. Every file keeps the mode the release
    // gives it.
    void installationServedItsOwnVersionAgain()
    {
        auto h = m_Fixture.world("again");
        QVERIFY(h);
        QVERIFY(E2eFixture::writeConfigIni(*h, "[Channel]\nalpha=" + m_Fixture.alphaUrl() + "\nalphaRevno=2\n"));
        h->setHttpProxy(m_Fixture.nginx().port());
        QVERIFY(h->start(E2eFixture::updater(*h)));
        QVERIFY(waitForClient(*h));
        QCOMPARE(h->waitForExit(30000), 0);
        E2E_VERIFY(h->waitUntilNoUpdater(30000), *h);
        for (const char* marker : {"client-started", "preinstall-ran", "postinstall-ran"})
            QVERIFY(QFile::remove(h->markerPath(marker)));

        const int before = m_Fixture.nginx().requests().size();
        QVERIFY(h->start(E2eFixture::updater(*h), {"--clientupdate", "client_linux_x86", "2", "#"}));
        QVERIFY(waitForClient(*h));
        QCOMPARE(h->waitForExit(30000), 0);
        E2E_VERIFY(h->waitUntilNoUpdater(30000), *h);
        QVERIFY(h->waitForMarker("preinstall-ran", 0));
        QVERIFY(h->waitForMarker("postinstall-ran", 0));
        QCOMPARE(requestsSince(before, "/updater-images/client/2/client/").filter(".sh"), QStringList());
        const QStringList differences = compareTrees(m_Fixture.newTree(), E2eFixture::installedTree(*h));
        E2E_VERIFY2(differences.isEmpty(), *h, differences.join('\n'));
    }
};

QTEST_GUILESS_MAIN(TestE2eUpdate)
#include "tst_e2e_update.moc"

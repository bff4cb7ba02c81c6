#include "httpdownloader.h"
#include "updatechecker.h"
#include "updateserverclient.h"

#include "UpdateMessage.pb.h"
#include "eventdrain.h"
#include "isolatedenv.h"
#include "versionserverprocess.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>

using namespace com::quillfern::update;
using testsupport::IsolatedEnv;

namespace {
QByteArray versionsBody(const QList<std::tuple<QString, int, QString>>& channels, bool complete = true)
{
    Versions v;
    v.set_licenseagreementid(3);
    for (const auto& [name, number, text] : channels) {
        Channel* c = v.add_channels();
        c->set_name(name.toStdString());
        c->set_version_number(number);
        c->set_version_string(text.toStdString());
    }
    if (!complete)
        v.mutable_channels(0)->clear_version_string();
    const std::string bytes = v.SerializePartialAsString();
    return QByteArray(bytes.data(), int(bytes.size()));
}

// A port that refuses connections: taken from a listening socket, which is then closed.
quint16 closedPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return 0;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

const QByteArray STABLE_BETA = versionsBody({{"stable", 5, "3.1"}, {"beta", 7, "3.2 beta"}});
}  // namespace

Q_DECLARE_METATYPE(UpdateVersions)

class TestUpdateChecker : public QObject
{
    Q_OBJECT

    std::unique_ptr<IsolatedEnv> m_Env;

    // Runs one query through the version server at `port`, used as HTTP proxy for the built-in
    // address, and returns what update_available delivered. Checks that it arrives once, on
    // this (the GUI) thread, and that the checker and its thread are gone afterwards.
    void runQuery(quint16 port, UpdateVersions* out, int withinMs = 20000)
    {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", port));
        QPointer<UpdateChecker> checker = new UpdateChecker;
        QThread* deliveredOn = nullptr;
        UpdateVersions& result = *out;
        int count = 0;
        connect(checker.data(), &UpdateChecker::update_available, this, [&](const UpdateVersions& v) {
            deliveredOn = QThread::currentThread();
            result = v;
            ++count;
        });
        checker->check();
        QTRY_VERIFY_WITH_TIMEOUT(count > 0, withinMs);
        QVERIFY(testsupport::drainEvents());
        QTRY_VERIFY(checker.isNull());
        QVERIFY(testsupport::drainEvents());
        QCOMPARE(count, 1);
        QCOMPARE(deliveredOn, QThread::currentThread());
        QCOMPARE(deliveredOn, QCoreApplication::instance()->thread());
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<UpdateVersions>("UpdateVersions");
        QVERIFY2(!VersionServerProcess::python().isEmpty(), "python3 is needed for the test server");
    }

    void init()
    {
        m_Env = std::make_unique<IsolatedEnv>();
        QVERIFY(m_Env->isValid());
    }

    void cleanup()
    {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        m_Env.reset();
    }

    void queryResult_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<UpdateVersions>("expected");

        UpdateVersions stableBeta;
        stableBeta.insert("stable", {"5", "3.1"});
        stableBeta.insert("beta", {"7", "3.2 beta"});
        UpdateVersions negative;
        negative.insert("alpha", {"4294967295", "nightly \xC3\xA4"});

        QTest::newRow("200 two channels") << QStringList() << STABLE_BETA << stableBeta;
        QTest::newRow("negative number is unsigned")
            << QStringList() << versionsBody({{"alpha", -1, "nightly \xC3\xA4"}}) << negative;
        QTest::newRow("slow reply") << QStringList({"--delay", "1.5"}) << STABLE_BETA << stableBeta;
        QTest::newRow("404 with a valid body") << QStringList({"--status", "404"}) << STABLE_BETA << UpdateVersions();
        QTest::newRow("500") << QStringList({"--status", "500"}) << QByteArray("oops") << UpdateVersions();
        QTest::newRow("redirect page not followed")
            << QStringList({"--status", "302", "--location", "http://127.0.0.1:1/elsewhere"})
            << QByteArray("<html>moved</html>") << UpdateVersions();
        QTest::newRow("redirect body passed on")
            << QStringList({"--status", "302", "--location", "http://127.0.0.1:1/elsewhere"}) << STABLE_BETA
            << stableBeta;
        QTest::newRow("empty body") << QStringList() << QByteArray("") << UpdateVersions();
        QTest::newRow("missing required field")
            << QStringList() << versionsBody({{"stable", 5, "3.1"}}, false) << UpdateVersions();
        QTest::newRow("no channels") << QStringList() << versionsBody({}) << UpdateVersions();
        QTest::newRow("body above the cap")
            << QStringList() << versionsBody({{"stable", 5, QString(70 * 1024, 'x')}}) << UpdateVersions();
    }

    void queryResult()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, body);
        QFETCH(UpdateVersions, expected);

        VersionServerProcess server;
        QVERIFY(server.start(m_Env->root(), options, body));
        UpdateVersions result;
        runQuery(server.port(), &result);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(result, expected);
        // One plain GET of the built-in address; a redirect is not followed.
        QVERIFY(server.settle());
        QCOMPARE(server.requests(), QStringList({"GET " + QString::fromStdString(versionServerUrl())}));
    }

    void connectionRefusedGivesEmptyResult()
    {
        const quint16 port = closedPort();
        QVERIFY(port != 0);
        UpdateVersions result;
        result.insert("x", {});
        runQuery(port, &result);
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(result, UpdateVersions());
    }

    // A server that takes the request and never answers: after the time-out without data the
    // query ends as if the server could not be reached.
    void silentServerEndsAfterTimeoutWithEmptyResult()
    {
        VersionServerProcess server;
        QVERIFY(server.start(m_Env->root(), {"--hang"}));
        UpdateVersions result;
        result.insert("x", {});
        runQuery(server.port(), &result, UpdateChecker::NO_DATA_TIMEOUT_MS + 30000);
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(result, UpdateVersions());
        QVERIFY(server.settle());
        QCOMPARE(server.requests().size(), 1);
    }

    void bodyJustBelowTheCapIsRead()
    {
        // Find a string length that puts the message right at the cap.
        int length = int(HTTPDownloader::MAX_BODY_SIZE) - 100;
        QByteArray body = versionsBody({{"stable", 5, QString(length, 'y')}});
        length += int(HTTPDownloader::MAX_BODY_SIZE - body.size());
        body = versionsBody({{"stable", 5, QString(length, 'y')}});
        QCOMPARE(body.size(), int(HTTPDownloader::MAX_BODY_SIZE));
        VersionServerProcess server;
        QVERIFY(server.start(m_Env->root(), {}, body));
        UpdateVersions result;
        runQuery(server.port(), &result);
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(result.value("stable").second.size(), length);
    }

    void downloaderDirectlyOnLocalServer_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("200") << QStringList() << QByteArray("plain body");
        QTest::newRow("404") << QStringList({"--status", "404"}) << QByteArray();
    }

    void downloaderDirectlyOnLocalServer()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, expected);
        VersionServerProcess server;
        QVERIFY(server.start(m_Env->root(), options, "plain body"));
        const QUrl url(QString("http://127.0.0.1:%1/qf3-client-2").arg(server.port()));
        QPointer<HTTPDownloader> downloader = new HTTPDownloader(QNetworkRequest(url));
        QSignalSpy spy(downloader.data(), &HTTPDownloader::download_available);
        downloader->start();
        QVERIFY(spy.wait(20000));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toByteArray(), expected);
        // The thread object releases itself once its thread has finished.
        QTRY_VERIFY(downloader.isNull());
        QVERIFY(server.settle());
        QCOMPARE(server.requests(), QStringList({"GET /qf3-client-2"}));
    }

    void downloaderConnectionRefused()
    {
        const quint16 port = closedPort();
        QVERIFY(port != 0);
        QPointer<HTTPDownloader> downloader =
            new HTTPDownloader(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/x").arg(port))));
        QSignalSpy spy(downloader.data(), &HTTPDownloader::download_available);
        downloader->start();
        QVERIFY(spy.wait(20000));
        QVERIFY(spy.at(0).at(0).toByteArray().isEmpty());
        QTRY_VERIFY(downloader.isNull());
    }

    void checkerDestroyedWhileServerHangsStopsItsThread()
    {
        VersionServerProcess server;
        QVERIFY(server.start(m_Env->root(), {"--hang"}));
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", server.port()));
        auto* checker = new UpdateChecker;
        QSignalSpy spy(checker, &UpdateChecker::update_available);
        checker->check();
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 20000);
        QPointer<HTTPDownloader> downloader = checker->findChild<HTTPDownloader*>();
        QVERIFY(downloader.isNull());  // the thread object has no parent
        delete checker;  // must stop and release the thread, not hang or crash
        QVERIFY(testsupport::drainEvents());
        QCOMPARE(spy.count(), 0);
    }

    void applicationQuitWhileServerHangs()
    {
        // A child process runs the query and quits its event loop while the server never answers:
        // it must end normally, without a thread destroyed while running.
        VersionServerProcess server;
        QVERIFY(server.start(m_Env->root(), {"--hang"}));
        QProcess helper;
        helper.setProcessChannelMode(QProcess::MergedChannels);
        helper.start(QUERY_QUIT_HELPER, {QString::number(server.port()), server.logPath()});
        QVERIFY(helper.waitForFinished(30000));
        const QString output = QString::fromLocal8Bit(helper.readAll());
        QVERIFY2(helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == 0, qPrintable(output));
        QVERIFY2(!output.contains("Destroyed while thread"), qPrintable(output));
        QVERIFY2(output.contains("request sent"), qPrintable(output));
        QVERIFY(server.settle());
        QCOMPARE(server.requests().size(), 1);
    }

    void versionForChannel_data()
    {
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("text");
        QTest::newRow("stable") << 0 << "5"
                                << "3.1";
        QTest::newRow("beta") << 1 << "7"
                              << "3.2 beta";
        QTest::newRow("alpha absent") << 2 << ""
                                      << "";
        QTest::newRow("7") << 7 << ""
                           << "";
        QTest::newRow("-1") << -1 << ""
                            << "";
    }

    void versionForChannel()
    {
        QFETCH(int, channel);
        QFETCH(QString, number);
        QFETCH(QString, text);
        UpdateVersions versions;
        versions.insert("stable", {"5", "3.1"});
        versions.insert("beta", {"7", "3.2 beta"});
        versions.insert("7", {"1", "1"});
        const QPair<QString, QString> pair = UpdateChecker::versionForChannel(versions, channel);
        QCOMPARE(pair.first, number);
        QCOMPARE(pair.second, text);
    }
};

QTEST_GUILESS_MAIN(TestUpdateChecker)
#include "tst_updatechecker.moc"

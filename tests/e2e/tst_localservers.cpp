// The local release servers carry a release to the updater's own download and version-query
// code on every route the end-to-end tests use: nginx directly (an Alpha channel URL), nginx as
// the HTTP proxy of the built-in file-server host, tinyproxy in front of nginx, and the version
// query through the proxy that Qt takes from http_proxy.
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "globals.h"
#include "updatechecker.h"

#include "demo.h"
#include "eventdrain.h"
#include "isolatedenv.h"
#include "localservers.h"
#include "qtfiles.h"
#include "releasebuilder.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace e2e;
using testsupport::readBytes;

Q_DECLARE_METATYPE(UpdateVersions)

namespace {
// nginx logs a request once its answer is sent, so the client may have it before the log does.
const int LOG_WAIT_MS = 10000;
}  // namespace

class TestLocalServers : public QObject
{
    Q_OBJECT

    std::unique_ptr<testsupport::IsolatedEnv> m_Env;
    ReleaseResult m_Release;
    QString m_Releases, m_Versions;
    NginxServer m_Nginx;
    TinyProxyServer m_Proxy;

    // Fetches every file of the release through the download task, as the update does.
    void downloadRelease(const QNetworkProxy& proxy)
    {
        QNetworkAccessManager manager;
        manager.setProxy(proxy);
        QStringList files{m_Release.iniName + "._lzma2_", m_Release.iniName + ".sig"};
        for (const WrittenLine& l : m_Release.lines)
            files << l.group + "/" + l.key;
        for (const QString& rel : files) {
            const QString local = m_Env->root() + "/download";
            QFile::remove(local);
            DownloadTaskSpecification task(&manager, rel, 7, local, -1, nullptr, 1.0);
            task.execute();
            QTRY_VERIFY_WITH_TIMEOUT(task.state() != Running, 30000);
            QCOMPARE(int(task.state()), int(Finished));
            QCOMPARE(readBytes(local), readBytes(m_Release.versionDir + "/" + rel));
        }
    }

    UpdateVersions queryVersions()
    {
        UpdateChecker* checker = new UpdateChecker;
        QSignalSpy delivered(checker, &UpdateChecker::update_available);
        checker->check();
        if (!delivered.wait(30000))
            return {};
        return delivered.first().first().value<UpdateVersions>();
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<UpdateVersions>("UpdateVersions");
        if (QString(E2E_PRIVATE_KEY).isEmpty())
            QSKIP("the build compiles a vendor key in; no private key to sign releases with");
        m_Env = std::make_unique<testsupport::IsolatedEnv>();
        QVERIFY(m_Env->isValid());
        setApplicationDirOverride(m_Env->app());
        const QString tree = m_Env->root() + "/tree";
        QVERIFY(e2e::writeInstalledFile(tree, "update", "updater 7"));
        QVERIFY(e2e::writeInstalledFile(tree, "lib/libdata.so.5", testsupport::fixtureBytes(3 * 1024 * 1024, 7)));
        ReleaseSpec spec;
        spec.version = 7;
        spec.tree = tree;
        spec.privateKey = E2E_PRIVATE_KEY;
        spec.files = {{"lib/libdata.so.5", Packing::Gzip}};
        m_Releases = m_Env->root() + "/releases";
        QString error;
        QVERIFY2(writeRelease(spec, m_Releases, &m_Release, &error), qPrintable(error));
        m_Versions = m_Env->root() + "/qf3-client-2";
        testsupport::writeBytes(m_Versions, versionsReply({{"stable", 7, "7.0"}, {"alpha", 8, "8.0 alpha"}}));
        QVERIFY2(m_Nginx.start(m_Env->root() + "/nginx", m_Releases, m_Versions), qPrintable(m_Nginx.failure()));
        QVERIFY2(m_Proxy.start(m_Env->root() + "/tinyproxy", m_Nginx.port()), qPrintable(m_Proxy.failure()));
    }

    void cleanupTestCase()
    {
        m_Proxy.stop();
        m_Nginx.stop();
        qunsetenv("http_proxy");
        setApplicationDirOverride(QString());
        m_Env.reset();
    }

    void directToTheWebServer()
    {
        // The Alpha channel's base URL names the server itself.
        g_downloadBaseUrl = QString("http://127.0.0.1:%1/updater-images/client/").arg(m_Nginx.port());
        const int before = m_Nginx.requests().size();
        downloadRelease(QNetworkProxy(QNetworkProxy::NoProxy));
        QTRY_VERIFY_WITH_TIMEOUT(
            m_Nginx.requests().mid(before).contains("GET /updater-images/client/7/client/lib/libdata.so.5.gz HTTP/1.1"),
            LOG_WAIT_MS);
    }

    void builtInHostThroughTheWebServerAsProxy()
    {
        // No update.ini anywhere: the Stable channel with the built-in base URL.
        Configuration config;
        config.getUpdateChannel();
        QCOMPARE(g_downloadBaseUrl, QString("http://" UPDATE_FILE_SERVER_HOST "/updater-images/client/"));
        const int before = m_Nginx.requests().size();
        downloadRelease(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", m_Nginx.port()));
        QTRY_VERIFY_WITH_TIMEOUT(m_Nginx.requests().mid(before).contains("GET http://" UPDATE_FILE_SERVER_HOST
                                                                         "/updater-images/client/7/"
                                                                         "qf3_client_linux_x86.ini.sig HTTP/1.1"),
                                 LOG_WAIT_MS);
    }

    void builtInHostThroughTinyproxy()
    {
        Configuration config;
        config.getUpdateChannel();
        const int before = m_Proxy.requests().size();
        downloadRelease(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", m_Proxy.port()));
        QTRY_VERIFY_WITH_TIMEOUT(
            m_Proxy.requests().mid(before).contains("GET http://" UPDATE_FILE_SERVER_HOST
                                                    "/updater-images/client/7/client/update HTTP/1.1"),
            LOG_WAIT_MS);
    }

    void versionQueryThroughTheEnvironmentsProxy_data()
    {
        QTest::addColumn<bool>("tinyproxy");
        QTest::newRow("web server as proxy") << false;
        QTest::newRow("tinyproxy") << true;
    }

    void versionQueryThroughTheEnvironmentsProxy()
    {
        // The query's own network manager has no proxy of the updater's settings: Qt takes
        // http_proxy from the environment, which the end-to-end runs point at these servers.
        QFETCH(bool, tinyproxy);
        const quint16 port = tinyproxy ? m_Proxy.port() : m_Nginx.port();
        qputenv("http_proxy", QString("http://127.0.0.1:%1").arg(port).toLatin1());
        const UpdateVersions versions = queryVersions();
        qunsetenv("http_proxy");
        UpdateVersions expected;
        expected.insert("stable", {"7", "7.0"});
        expected.insert("alpha", {"8", "8.0 alpha"});
        QCOMPARE(versions, expected);
        QTRY_VERIFY_WITH_TIMEOUT(
            m_Nginx.requests().contains("GET http://" UPDATE_VERSION_SERVER_HOST "/qf3-client-2 HTTP/1.1"),
            LOG_WAIT_MS);
    }

    void stoppedServersAreGone()
    {
        NginxServer nginx;
        QVERIFY2(nginx.start(m_Env->root() + "/nginx2", m_Releases, m_Versions), qPrintable(nginx.failure()));
        const quint16 port = nginx.port();
        nginx.stop();
        QVERIFY(!nginx.isRunning());
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!probe.waitForConnected(2000));
    }
};

QTEST_GUILESS_MAIN(TestLocalServers)
#include "tst_localservers.moc"

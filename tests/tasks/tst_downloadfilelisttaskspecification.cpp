#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "downloadtaskspecification.h"
#include "globals.h"

#include "eventdrain.h"
#include "faultserver.h"
#include "fileutil.h"
#include "qtfiles.h"
#include "taskwait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

using testsupport::drainEvents;
using testsupport::fixtureBytes;
using testsupport::readBytes;
using testsupport::texts;
using testsupport::waitDone;
using testsupport::writeBytes;

namespace {

constexpr int VERSION = 812;

}  // namespace

class TestDownloadFileListTaskSpecification : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    std::unique_ptr<FaultServer> m_Server;
    std::unique_ptr<RequestRecorder> m_Manager;
    std::unique_ptr<QTemporaryDir> m_Work;
    Configuration m_Config;

    QString servedPath(const QString& remoteDir, const QString& name) const
    {
        return QString("%1/srv/%2/%3/%4").arg(m_Root.path()).arg(VERSION).arg(remoteDir, name);
    }
    static QString urlPath(const QString& remoteDir, const QString& name)
    {
        return QString("/%1/%2/%3").arg(VERSION).arg(remoteDir, name);
    }

    // Serves content under remoteDir/name and returns its entry with the right digest.
    DownloadEntry serve(const QString& remoteDir, const QString& name, const QByteArray& content)
    {
        writeBytes(servedPath(remoteDir, name), content);
        DownloadEntry e;
        e.remoteDir = remoteDir;
        e.fileName = name;
        e.sha512 = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha512).toHex());
        e.size = content.size();
        return e;
    }

private slots:
    void initTestCase()
    {
        if (!testsupport::haveTool("python3"))
            QSKIP("python3 is needed for the local HTTP server");
        QVERIFY(m_Root.isValid());
        QDir().mkpath(m_Root.path() + "/srv");
        m_Server = std::make_unique<FaultServer>(m_Root.path() + "/srv");
        QVERIFY(m_Server->isRunning());
    }

    void init()
    {
        g_downloadBaseUrl = m_Server->baseUrl();
        QVERIFY(m_Server->clear());
        m_Manager = std::make_unique<RequestRecorder>();
        m_Manager->setProxy(QNetworkProxy::NoProxy);
        m_Work = std::make_unique<QTemporaryDir>();
        m_Config.m_tempDir = m_Work->path();
        m_Config.m_version = VERSION;
        m_Config.m_streams = 6;
    }

    void cleanup()
    {
        m_Manager.reset();
        QVERIFY(drainEvents());
    }

    void emptyListFinishesAtOnce()
    {
        QList<DownloadEntry> list;
        DownloadFileListTaskSpecification task(&list, m_Manager.get(), &m_Config, nullptr, 0.4);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QCOMPARE(int(task.state()), int(Finished));
        QCOMPARE(task.progress(), 0.4);
        QCOMPARE(texts(messages), QStringList{"No downloads needed"});
    }

    void filesLandVerifiedInWorkDir_data()
    {
        QTest::addColumn<int>("streams");
        QTest::addColumn<int>("expectedParallel");
        QTest::newRow("one stream") << 1 << 1;
        QTest::newRow("six streams") << 6 << 6;
        QTest::newRow("more than the manager's connections") << 20 << 6;
        QTest::newRow("zero") << 0 << 1;
    }

    void filesLandVerifiedInWorkDir()
    {
        QFETCH(int, streams);
        QFETCH(int, expectedParallel);
        m_Config.m_streams = streams;
        QList<DownloadEntry> list;
        list << serve("bin", "top.bin", fixtureBytes(70000, 1));
        for (int i = 0; i < 9; ++i)
            list << serve("lib", QString("plugins/p%1.so").arg(i), fixtureBytes(20000 + i, 10 + i));
        list << serve("data", "deep/er/x y#1.dat", fixtureBytes(5000, 99));
        qint64 planned = 0;
        for (const DownloadEntry& e : list)
            planned += e.size;
        DownloadFileListTaskSpecification task(&list, m_Manager.get(), &m_Config, nullptr, 0.4);
        QSignalSpy messages(&task, &TaskSpecification::message);
        int maxRunning = 0;
        connect(&task, &TaskSpecification::message,
                [&] { maxRunning = qMax(maxRunning, int(task.runningTasks().size())); });
        task.execute();
        // A file task is made when its turn comes; the total is known at once.
        QCOMPARE(task.allTasks().size(), 0);
        quint64 r = 0, t = 0, d = 0;
        bool active = false;
        task.getDownloadProgress(&r, &t, &d, &active);
        QCOMPARE(t, quint64(planned));
        QVERIFY(waitDone(task));
        QCOMPARE(int(task.state()), int(Finished));
        QCOMPARE(task.progress(), 0.4);
        QCOMPARE(maxRunning, expectedParallel);
        QCOMPARE(texts(messages).first(), QString("Downloading files"));
        for (const DownloadEntry& e : list) {
            QCOMPARE(readBytes(m_Work->path() + "/" + e.fileName), readBytes(servedPath(e.remoteDir, e.fileName)));
            // Each entry was fetched once (the server counts requests by their path as sent), and
            // asked for once: a second request just made may not have reached the server yet.
            const QString path = urlPath(e.remoteDir, QUrl::toPercentEncoding(e.fileName, "/"));
            QCOMPARE(m_Server->count(path), 1);
            QCOMPARE(m_Manager->requests(path), 1);
        }
        r = t = d = 0;
        task.getDownloadProgress(&r, &t, &d, &active);
        QCOMPARE(r, quint64(planned));
        QCOMPARE(t, quint64(planned));
    }

    void totalIsPlannedEvenWhenServerDisagrees()
    {
        QList<DownloadEntry> list;
        list << serve("bin", "a.bin", fixtureBytes(1000, 5));
        list[0].size = 5000;  // the server will announce 1000
        DownloadFileListTaskSpecification task(&list, m_Manager.get(), &m_Config, nullptr, 0.4);
        task.execute();
        QVERIFY(waitDone(task));
        QCOMPARE(int(task.state()), int(Finished));
        quint64 r = 0, t = 0, d = 0;
        bool active = false;
        task.getDownloadProgress(&r, &t, &d, &active);
        QCOMPARE(t, quint64(5000));
        QCOMPARE(r, quint64(1000));
    }

    void digestMismatchFailsList()
    {
        QList<DownloadEntry> list;
        list << serve("bin", "good.bin", fixtureBytes(3000, 1));
        list << serve("bin", "bad.bin", fixtureBytes(3000, 2));
        list[1].sha512 = list[0].sha512;  // wrong digest for bad.bin
        m_Config.m_streams = 1;
        DownloadFileListTaskSpecification task(&list, m_Manager.get(), &m_Config, nullptr, 0.4);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QVERIFY(waitDone(task));
        QCOMPARE(int(task.state()), int(Failed));
        QVERIFY(texts(messages).contains("Signature check failed for " + m_Work->path() + "/bad.bin"));
        // The good file's task finished and was released; the failed one is kept.
        QCOMPARE(readBytes(m_Work->path() + "/good.bin"), readBytes(servedPath("bin", "good.bin")));
        QCOMPARE(task.allTasks().size(), 1);
        QCOMPARE(int(task.allTasks().at(0)->state()), int(Failed));
    }

    // The file is changed the moment its download finished, before its check starts: the check
    // must judge the file on disk, not the bytes the download hashed on their way in.
    void fileChangedAfterItsDownloadIsJudgedAsItIsNow_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("passes");
        QTest::newRow("unchanged") << "" << true;
        QTest::newRow("one byte changed in place") << "flip" << false;
        QTest::newRow("one byte appended") << "append" << false;
        QTest::newRow("replaced by another file of the same size") << "replace" << false;
        QTest::newRow("same bytes written again") << "rewrite" << true;
    }

    void fileChangedAfterItsDownloadIsJudgedAsItIsNow()
    {
        QFETCH(QString, change);
        QFETCH(bool, passes);
        const QByteArray content = fixtureBytes(150000, 31);
        const DownloadEntry entry = serve("bin", "changed.bin", content);
        const QString file = m_Work->path() + "/changed.bin";
        DownloadFileTaskSpecification task(entry, m_Manager.get(), &m_Config, nullptr, 1.0);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QVERIFY(task.download());
        connect(task.download(), &TaskSpecification::finished, [&] {
            if (change == "flip") {
                QFile f(file);
                QVERIFY(f.open(QIODevice::ReadWrite));
                QVERIFY(f.seek(77777));
                QCOMPARE(f.write(QByteArray(1, char(content[77777] ^ 0x40))), qint64(1));
            } else if (change == "append") {
                QFile f(file);
                QVERIFY(f.open(QIODevice::Append));
                QCOMPARE(f.write("!", 1), qint64(1));
            } else if (change == "replace") {
                writeBytes(file + ".other", fixtureBytes(content.size(), 32));
                QVERIFY(QFile::remove(file));
                QVERIFY(QFile::rename(file + ".other", file));
            } else if (change == "rewrite") {
                writeBytes(file, content);
            }
        });
        QVERIFY(waitDone(task));
        QCOMPARE(int(task.download()->state()), int(Finished));
        QCOMPARE(int(task.state()), int(passes ? Finished : Failed));
        QCOMPARE(texts(messages).contains("Signature check failed for " + file), !passes);
    }

    void failedDownloadAbortsRunningSiblings()
    {
        QList<DownloadEntry> list;
        list << serve("bin", "slow.bin", fixtureBytes(200000, 1));
        list << serve("bin", "missing.bin", fixtureBytes(100, 2));
        QVERIFY(m_Server->fault(urlPath("bin", "slow.bin"), "stall", 1, "1000"));
        QVERIFY(m_Server->fault(urlPath("bin", "missing.bin"), "status", 5, "404"));
        DownloadFileListTaskSpecification task(&list, m_Manager.get(), &m_Config, nullptr, 0.4);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QVERIFY(waitDone(task));
        QCOMPARE(int(task.state()), int(Failed));
        const QStringList all = texts(messages);
        QVERIFY(all.contains("Unable to download bin/missing.bin"));
        QVERIFY(all.contains("Abort downloading bin/slow.bin"));
        QVERIFY(!QFile::exists(m_Work->path() + "/slow.bin"));
        QVERIFY(!QFile::exists(m_Work->path() + "/missing.bin"));
    }

    void directoryThatCannotBeMadeFailsBeforeDownloads()
    {
        QList<DownloadEntry> list;
        list << serve("bin", "blocked/f.bin", fixtureBytes(10, 1));
        writeBytes(m_Work->path() + "/blocked", "a file where the directory should go");
        DownloadFileListTaskSpecification task(&list, m_Manager.get(), &m_Config, nullptr, 0.4);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QCOMPARE(int(task.state()), int(Failed));
        QCOMPARE(texts(messages),
                 QStringList{"Could not create dir " + QDir(m_Work->path()).canonicalPath() + "/blocked"});
        QCOMPARE(task.allTasks().size(), 0);
        // A request made all the same would be on its way still: the server alone cannot tell.
        QCOMPARE(m_Server->count(urlPath("bin", "blocked/f.bin")), 0);
        QCOMPARE(m_Manager->requests(urlPath("bin", "blocked/f.bin")), 0);
    }

    void resetDropsSubtasksAndTotal()
    {
        QList<DownloadEntry> list;
        list << serve("bin", "r.bin", fixtureBytes(100, 3));
        DownloadFileListTaskSpecification task(&list, m_Manager.get(), &m_Config, nullptr, 0.4);
        task.execute();
        QVERIFY(waitDone(task));
        QCOMPARE(int(task.state()), int(Finished));
        task.reset();
        QCOMPARE(int(task.state()), int(Idle));
        QCOMPARE(task.allTasks().size(), 0);
        quint64 r = 0, t = 0, d = 0;
        bool active = false;
        task.getDownloadProgress(&r, &t, &d, &active);
        QCOMPARE(t, quint64(0));
        QVERIFY(drainEvents());
        task.execute();
        QCOMPARE(task.allTasks().size(), 0);  // made when the event loop starts it
        QVERIFY(waitDone(task));
        QCOMPARE(int(task.state()), int(Finished));
        QCOMPARE(m_Server->count(urlPath("bin", "r.bin")), 2);
        QCOMPARE(m_Manager->requests(urlPath("bin", "r.bin")), 2);
    }
};

QTEST_GUILESS_MAIN(TestDownloadFileListTaskSpecification)
#include "tst_downloadfilelisttaskspecification.moc"

/*
 * Tests the ProcessTools start functions by placing a recorder script where each program is
 * expected and reading back the record file it writes. The tests expect the record to hold the
 * working directory, then the argument count, then each argument. Each test gets a fresh
 * IsolatedEnv and a message handler that collects log text into g_messages, and cleanup restores
 * the previous handler.
 */
#include "processtools.h"

#include "isolatedenv.h"
#include "qtfiles.h"
#include "recorderscript.h"

#include <QtTest>

#include <memory>

using testsupport::IsolatedEnv;

namespace {
// Holds every log message text while the handler is installed; init clears it so each test sees
// only its own messages.
QStringList g_messages;

void recordMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_messages.append(text);
}

}  // namespace

class TestProcessTools : public QObject
{
    Q_OBJECT

    std::unique_ptr<IsolatedEnv> m_Env;
    QtMessageHandler m_Previous = nullptr;

    QString record() const { return m_Env->root() + "/record"; }
    QStringList recorded() const { return recordedLines(record()); }

private slots:
    void init()
    {
        m_Env = std::make_unique<IsolatedEnv>();
        QVERIFY(m_Env->isValid());
        g_messages.clear();
        // The previous handler is kept so cleanup can put it back; otherwise later tests would
        // still log into g_messages.
        m_Previous = qInstallMessageHandler(recordMessage);
    }

    void cleanup()
    {
        qInstallMessageHandler(m_Previous);
        m_Env.reset();
    }

    void clientStartsInItsDirectoryWithoutArguments()
    {
        // The space in the directory name checks that the path reaches the script as one
        // directory.
        const QString install = m_Env->root() + "/install dir";
        QVERIFY(writeRecorderScript(install + "/qf3client_runscript.sh", record()));
        QVERIFY(ProcessTools::startQf3Client(install));
        // The script runs on its own, so the test waits up to 20 s for the record file to appear.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record()), 20000);
        QCOMPARE(recorded(), QStringList({install, "0"}));
        QVERIFY(g_messages.contains("startQf3Client"));
    }

    void newUpdaterGetsExactlyItsArguments()
    {
        const QString work = m_Env->tmp() + "/quillfern_temp_0";
        QVERIFY(writeRecorderScript(work + "/update", record()));
        // "three word text" must arrive as a single argument, giving a count of 4.
        const QStringList args = {"--clientupdate", "client_linux_x86", "1234", "three word text"};
        QVERIFY(ProcessTools::startClientUpdater(work, args));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record()), 20000);
        QCOMPARE(recorded(), QStringList({work, "4"}) + args);
    }

    void missingUpdaterStartsNothing()
    {
        const QString work = m_Env->tmp() + "/quillfern_temp_0";
        QVERIFY(QDir().mkpath(work));
        // The directory exists but holds no update file, so the start must fail and log the
        // missing path.
        QVERIFY(!ProcessTools::startClientUpdater(work, {"--clientupdate", "client_linux_x86", "1", "#"}));
        QVERIFY(std::any_of(g_messages.begin(), g_messages.end(), [&](const QString& m) {
            return m.startsWith("Failed to find") && m.contains(work + "/update");
        }));
    }

    // What a /tmp mounted noexec or a file without execute permission does: the file is there but
    // cannot run. The caller must learn that the hand-over failed.
    void programThatCannotRunIsReported_data()
    {
        QTest::addColumn<bool>("client");
        QTest::newRow("client start script") << true;
        QTest::newRow("new updater") << false;
    }

    void programThatCannotRunIsReported()
    {
        QFETCH(bool, client);
        const QString dir = m_Env->tmp() + "/quillfern_temp_0";
        QVERIFY(writeRecorderScript(dir + (client ? "/qf3client_runscript.sh" : "/update"), record(), false));
        const bool started = client ? ProcessTools::startQf3Client(dir)
                                    : ProcessTools::startClientUpdater(dir, {"--clientupdate", "t", "1", "#"});
        QVERIFY(!started);
        // No record file means the script never ran, although its file was there.
        QVERIFY(!QFileInfo::exists(record()));
    }
};

QTEST_GUILESS_MAIN(TestProcessTools)
#include "tst_processtools.moc"

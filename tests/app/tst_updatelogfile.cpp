#include "updatelogfile.h"

#include "childprocess.h"
#include "isolatedenv.h"
#include "qtfiles.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::IsolatedEnv;

namespace {
const QDateTime START(QDate(2024, 5, 1), QTime(10, 2, 3));
const QString START_NAME = QStringLiteral("update__2024-05-01__10_02_03.log");

int fileMode(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// One log line: the time to the millisecond, the level tag, the text.
QRegularExpression lineFormat(const QString& level, const QString& text)
{
    return QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\\t\\|\\t" + level + "\\t\\|\\t" +
                              QRegularExpression::escape(text) + "\\n$");
}
}  // namespace

class TestUpdateLogFile : public QObject
{
    Q_OBJECT

    std::unique_ptr<IsolatedEnv> m_Env;

    QString logDir() const { return m_Env->tmp() + "/quillfern_update_log"; }
    void switchOn() { testsupport::writeBytes(m_Env->tmp() + "/qf3_update_log", QByteArray()); }

    testsupport::ChildResult runDriver(const QMap<QString, QString>& vars, const QStringList& prefix = {})
    {
        QProcessEnvironment env = testsupport::childEnvironment();
        env.insert("TMPDIR", m_Env->tmp());
        for (auto it = vars.begin(); it != vars.end(); ++it)
            env.insert(it.key(), it.value());
        QString driver = UPDATELOG_DRIVER;
        if (!prefix.isEmpty())
            driver = testsupport::copyForOtherUser(driver, m_Env->root());
        return testsupport::runChild(driver, {}, env, prefix);
    }

private slots:
    void init()
    {
        m_Env = std::make_unique<IsolatedEnv>();
        QVERIFY(m_Env->isValid());
    }

    void cleanup() { m_Env.reset(); }

    void withoutSwitchNothingIsCreated()
    {
        UpdateLogFile log;
        log.open();
        QVERIFY(!g_updateLogEnabled);
        QVERIFY(log.fileName().isEmpty());
        log.write(QtWarningMsg, "dropped");
        QVERIFY(!QFileInfo::exists(logDir()));

        // The whole program: not a byte anywhere, not even on the terminal.
        const auto run = runDriver({{"DRIVER_TEXT", "hello"}});
        QVERIFY(run.finished && run.exitCode == 0);
        QCOMPARE(run.out, QString("logfile=\n"));
        QCOMPARE(run.err, QString());
        QVERIFY(!QFileInfo::exists(logDir()));
    }

    void fileIsNamedAfterTheStartAndPrivate()
    {
        switchOn();
        UpdateLogFile log;
        log.open(START);
        QVERIFY(g_updateLogEnabled);
        QCOMPARE(log.fileName(), logDir() + "/" + START_NAME);
        QCOMPARE(fileMode(logDir()), 0700);
        QCOMPARE(fileMode(log.fileName()), 0600);
    }

    void linesCarryTimeLevelAndText_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("text");
        QTest::newRow("debug") << int(QtDebugMsg) << "Debug"
                               << "Starting update";
        QTest::newRow("info") << int(QtInfoMsg) << "Info"
                              << "an info";
        QTest::newRow("warning") << int(QtWarningMsg) << "Warning"
                                 << "a warning";
        QTest::newRow("critical") << int(QtCriticalMsg) << "Critical"
                                  << "a critical";
        QTest::newRow("line break kept") << int(QtDebugMsg) << "Debug"
                                         << "first\nsecond";
        QTest::newRow("non-ASCII") << int(QtDebugMsg) << "Debug" << QString::fromUtf8("Größe");
    }

    void linesCarryTimeLevelAndText()
    {
        QFETCH(int, type);
        QFETCH(QString, level);
        QFETCH(QString, text);
        switchOn();
        UpdateLogFile log;
        log.open(START);
        log.write(QtMsgType(type), text);
        const QString content = QString::fromLocal8Bit(testsupport::readBytes(log.fileName()));
        QVERIFY2(lineFormat(level, text).match(content).hasMatch(), qPrintable(content));
    }

    void runsInTheSameSecondKeepTheirOwnFiles()
    {
        switchOn();
        UpdateLogFile first;
        first.open(START);
        first.write(QtDebugMsg, "first run");
        UpdateLogFile second;
        second.open(START);
        second.write(QtDebugMsg, "second run");
        UpdateLogFile third;
        third.open(START);

        QCOMPARE(first.fileName(), logDir() + "/" + START_NAME);
        QCOMPARE(second.fileName(), logDir() + "/update__2024-05-01__10_02_03-1.log");
        QCOMPARE(third.fileName(), logDir() + "/update__2024-05-01__10_02_03-2.log");
        QVERIFY(testsupport::readBytes(first.fileName()).contains("first run"));
        QVERIFY(testsupport::readBytes(second.fileName()).contains("second run"));
    }

    void plantedLinksAreNotFollowed_data()
    {
        QTest::addColumn<bool>("linkTheDirectory");
        QTest::newRow("log directory is a link") << true;
        QTest::newRow("log file name is a link") << false;
    }

    void plantedLinksAreNotFollowed()
    {
        QFETCH(bool, linkTheDirectory);
        switchOn();
        const QString elsewhere = m_Env->root() + "/elsewhere";
        QVERIFY(QDir().mkpath(elsewhere));
        testsupport::writeBytes(elsewhere + "/" + START_NAME, "someone's file");
        if (linkTheDirectory) {
            QVERIFY(QFile::link(elsewhere, logDir()));
        } else {
            QVERIFY(QDir().mkdir(logDir()));
            QVERIFY(QFile::link(elsewhere + "/" + START_NAME, logDir() + "/" + START_NAME));
        }

        UpdateLogFile log;
        log.open(START);
        log.write(QtDebugMsg, "secret");
        QCOMPARE(testsupport::readBytes(elsewhere + "/" + START_NAME), QByteArray("someone's file"));
        QCOMPARE(QDir(elsewhere).entryList(QDir::Files), QStringList{START_NAME});
        if (linkTheDirectory)
            QVERIFY(log.fileName().isEmpty());
        else
            QCOMPARE(log.fileName(), logDir() + "/update__2024-05-01__10_02_03-1.log");
    }

    void logDirectoryOfAnotherUserIsNotUsed()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to give the directory to another user");
        switchOn();
        QVERIFY(QDir().mkdir(logDir()));
        QVERIFY(::chown(QFile::encodeName(logDir()).constData(), 65534, 65534) == 0);
        UpdateLogFile log;
        log.open(START);
        QVERIFY(log.fileName().isEmpty());
        QVERIFY(QDir(logDir()).entryList(QDir::Files).isEmpty());
    }

    void urlsLoseTheirCredentials_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("user and password") << "GET http://ann:s3cret@files.example/v/1/a.ini"
                                           << "GET http://files.example/v/1/a.ini";
        QTest::newRow("user only") << "proxy https://ann@proxy.example:3128"
                                   << "proxy https://proxy.example:3128";
        QTest::newRow("quoted by qDebug") << "\"http://a:b@h/x\" \"ftp://c:d@h2/\""
                                          << "\"http://h/x\" \"ftp://h2/\"";
        QTest::newRow("at sign in the password") << "http://ann:p@ss@host/x"
                                                 << "http://host/x";
        QTest::newRow("at sign in the path stays") << "http://host/people/@ann"
                                                   << "http://host/people/@ann";
        QTest::newRow("at sign in the query stays") << "http://host?mail=a@b"
                                                    << "http://host?mail=a@b";
        QTest::newRow("mail address without scheme") << "ann@example.com wrote"
                                                     << "ann@example.com wrote";
        QTest::newRow("no URL") << "Update successfully finished"
                                << "Update successfully finished";
    }

    void urlsLoseTheirCredentials()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(UpdateLogFile::withoutUrlCredentials(text), expected);
    }

    void handlerWritesWithoutCredentials()
    {
        switchOn();
        const auto run = runDriver({{"DRIVER_TEXT", "Alpha channel detected, URL = http://ann:s3cret@alpha.example/"}});
        QVERIFY(run.finished && run.exitCode == 0);
        const QString content = QString::fromUtf8(testsupport::readBytes(run.values().value("logfile")));
        QVERIFY2(content.contains("URL = http://alpha.example/\n"), qPrintable(content));
        QVERIFY(!content.contains("s3cret"));
        QVERIFY(!content.contains("after close"));
    }

    void fatalMessageIsInTheFileBeforeTheEnd()
    {
        switchOn();
        const auto run = runDriver({{"DRIVER_FATAL", "1"}});
        QVERIFY(run.finished);
        QVERIFY(run.crashed);
        const QString content = QString::fromUtf8(testsupport::readBytes(run.values().value("logfile")));
        QVERIFY2(lineFormat("Fatal", "the last words").match(content.section('\n', -2)).hasMatch(),
                 qPrintable(content));
    }

    void linesOfManyThreadsStayWhole()
    {
        switchOn();
        const int threads = 8, lines = 400;
        const auto run =
            runDriver({{"DRIVER_THREADS", QString::number(threads)}, {"DRIVER_LINES", QString::number(lines)}});
        QVERIFY(run.finished && run.exitCode == 0);
        const QStringList all =
            QString::fromUtf8(testsupport::readBytes(run.values().value("logfile"))).split('\n', Qt::SkipEmptyParts);
        const QRegularExpression whole("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\\t\\|\\tDebug\\t\\|\\tthread "
                                       "(\\d) line (\\d+) of a line "
                                       "that is long enough to be torn if writes interleaved$");
        QSet<QString> seen;
        for (const QString& line : all) {
            const auto m = whole.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            seen.insert(m.captured(1) + "/" + m.captured(2));
        }
        QCOMPARE(all.size(), threads * lines);
        QCOMPARE(seen.size(), threads * lines);
    }

    // Another local user (root here) prepares the shared temporary directory for the updater of
    // "nobody": a directory of their own under the log directory's name, or a link to one.
    void anotherUsersPlantIsNotUsed_data()
    {
        QTest::addColumn<bool>("asLink");
        QTest::newRow("their directory") << false;
        QTest::newRow("a link to their directory") << true;
    }

    void anotherUsersPlantIsNotUsed()
    {
        QFETCH(bool, asLink);
        const QStringList nobody = testsupport::asNobody();
        if (nobody.isEmpty())
            QSKIP("needs root and setpriv to run the updater as another user");
        QVERIFY(::chmod(QFile::encodeName(m_Env->root()).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_Env->tmp()).constData(), 01777) == 0);
        switchOn();
        const QString theirs = m_Env->root() + "/theirs";
        QVERIFY(QDir().mkdir(theirs));
        QVERIFY(::chmod(QFile::encodeName(theirs).constData(), 0777) == 0);
        if (asLink)
            QVERIFY(QFile::link(theirs, logDir()));
        else
            QVERIFY(QDir().rename(theirs, logDir()));

        const auto run = runDriver({{"DRIVER_TEXT", "private"}}, nobody);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(run.values().value("logfile"), QString());
        QVERIFY(QDir(asLink ? theirs : logDir()).entryList(QDir::Files).isEmpty());
    }

    void ownLogDirectoryOfTheOtherUserWorks()
    {
        // The same run as "nobody" without a plant: the directory and the file are made and used.
        const QStringList nobody = testsupport::asNobody();
        if (nobody.isEmpty())
            QSKIP("needs root and setpriv to run the updater as another user");
        QVERIFY(::chmod(QFile::encodeName(m_Env->root()).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_Env->tmp()).constData(), 01777) == 0);
        switchOn();
        const auto run = runDriver({{"DRIVER_TEXT", "private"}}, nobody);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.err));
        const QString file = run.values().value("logfile");
        QVERIFY(file.startsWith(logDir() + "/update__"));
        QVERIFY(testsupport::readBytes(file).contains("\tprivate\n"));
        struct stat st;
        QVERIFY(::lstat(QFile::encodeName(logDir()).constData(), &st) == 0);
        QCOMPARE(int(st.st_uid), 65534);
        QCOMPARE(fileMode(file), 0600);
    }
};

QTEST_GUILESS_MAIN(TestUpdateLogFile)
#include "tst_updatelogfile.moc"

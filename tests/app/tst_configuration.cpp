/*
 * Tests the updater's start-up settings: the command-line parse and version lookup, and the
 * channel and base URL from update.ini. It also covers the [update] group, version text checks,
 * the server's version reply and the per-user work directory. Command-line and other-user cases
 * run a separate driver with real arguments and read its key=value stdout. The driver talks to a
 * version server started once in initTestCase, which answers stable 1021, beta 1030 and alpha
 * 1040. The other cases build a Configuration in process and call its members directly. init gives
 * each test a fresh IsolatedEnv, points the application directory at it and clears
 * g_downloadBaseUrl; cleanup undoes this.
 */
#include "configuration.h"
#include "globals.h"
#include "updateinidata.h"
#include "workdir.h"

#include "UpdateMessage.pb.h"
#include "isolatedenv.h"
#include "versionserverprocess.h"

#include <QMessageBox>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testsupport::IsolatedEnv;

namespace {
// The base URL every case expects when no alpha channel supplies one. channelFromUpdateIni checks
// that it ends in '/'.
const QString BUILT_IN_URL = QStringLiteral("http://" UPDATE_FILE_SERVER_HOST_FOR_TESTS "/updater-images/client/");

void writeText(const QString& path, const QString& text)
{
    // Parent directories are made first, so the config and install ini paths work in a fresh
    // environment.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
}

QByteArray versionsBody(const QList<QPair<QString, int>>& channels)
{
    // Each pair becomes one channel whose version string is "v" plus the number. Example:
    // {"stable", 1021} gives name stable, number 1021, text "v1021".
    com::quillfern::update::Versions v;
    v.set_licenseagreementid(1);
    for (const auto& c : channels) {
        auto* ch = v.add_channels();
        ch->set_name(c.first.toStdString());
        ch->set_version_number(c.second);
        ch->set_version_string(("v" + QString::number(c.second)).toStdString());
    }
    const std::string s = v.SerializeAsString();
    return QByteArray(s.data(), int(s.size()));
}

int fileMode(const QString& path)
{
    // lstat reports a symbolic link's own mode, not its target's. A missing path gives -1.
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type. A private directory therefore compares equal to 0700.
    return int(st.st_mode & 07777);
}

// What a command line leaves after the parse, and how the version is found.
struct Parsed
{
    int kind;  // 1 step two (--clientupdate), 0 step one
    // The client type the parse settles on, which may be a default rather than an argument.
    QString type;
    int version;
    QString text;
};
// ReadyAtOnce: the parse alone sets ready. AsksTheServer: a version query follows. Neither: the
// parse failed with a fatal error.
enum Start { ReadyAtOnce, AsksTheServer, Neither };
struct Version
{
    int version;
    QString text;
};
struct CommandLineRow
{
    const char* name;
    QStringList args;
    Parsed parsed;
    Start start;
    Version final;  // after the query, if any
    // Expected driver exit code; fatal is the expected fatalError text, empty when none is
    // emitted.
    int exitCode = 0;
    QString fatal = QString();
};

// The server answers 1021 "v1021" for the stable channel.
std::vector<CommandLineRow> commandLineRows()
{
    // upd is the type expected when the arguments give no usable type, cli the one expected after
    // --clientupdate without a version.
    const QString upd = "update_linux_x86", cli = "client_linux_x86";
    const Version served{1021, "v1021"};
    const QString invalid = "Invalid version nr (12a)";
    // From the rows: after --clientupdate or --nouser, a version of 0 starts a query, while a
    // positional 0 is taken as it is. "#" leaves an empty text. A missing type or version gives
    // the kind's default type, version 0 and a query. An unparsable number ends with exit code 1
    // and neither ready nor a query.
    return {
        {"nothing", {}, {0, upd, 0, ""}, AsksTheServer, served},
        {"clientupdate full, # text", {"--clientupdate", cli, "321", "#"}, {1, cli, 321, ""}, ReadyAtOnce, {321, ""}},
        {"nouser with a text of three words",
         {"--nouser", "custom_type", "55", "three word text"},
         {0, "custom_type", 55, "three word text"},
         ReadyAtOnce,
         {55, "three word text"}},
        {"flag type version", {"--clientupdate", "x", "77"}, {1, "x", 77, ""}, ReadyAtOnce, {77, ""}},
        {"extra arguments ignored",
         {"--clientupdate", "x", "5", "#", "more", "args"},
         {1, "x", 5, ""},
         ReadyAtOnce,
         {5, ""}},
        {"nouser alone", {"--nouser"}, {0, upd, 0, ""}, AsksTheServer, served},
        {"clientupdate and a type only", {"--clientupdate", "client_other"}, {1, cli, 0, ""}, AsksTheServer, served},
        {"flag with version 0 asks",
         {"--clientupdate", "t", "0", "given"},
         {1, "t", 0, "given"},
         AsksTheServer,
         served},
        {"positional", {cli, "4711"}, {0, cli, 4711, ""}, ReadyAtOnce, {4711, ""}},
        {"positional version 0 never asks", {cli, "0"}, {0, cli, 0, ""}, ReadyAtOnce, {0, ""}},
        {"positional negative", {cli, "-5"}, {0, cli, -5, ""}, ReadyAtOnce, {-5, ""}},
        {"positional blanks", {cli, " 7 "}, {0, cli, 7, ""}, ReadyAtOnce, {7, ""}},
        {"positional 12a", {cli, "12a"}, {0, cli, 0, ""}, Neither, {0, ""}, 1, invalid},
        {"flag 12a", {"--nouser", "t", "12a", "x"}, {0, "t", 0, ""}, Neither, {0, ""}, 1, invalid},
        {"one argument", {"client_linux_x86"}, {0, upd, 0, ""}, AsksTheServer, served},
        {"three without flag", {"a", "1", "c"}, {0, upd, 0, ""}, AsksTheServer, served},
        {"flag case matters", {"--CLIENTUPDATE", "t", "5"}, {0, upd, 0, ""}, AsksTheServer, served},
    };
}

// Stays at exitCode -1 with empty maps when the driver timed out or could not be copied; -2 means
// it did not exit normally.
struct DriverRun
{
    int exitCode = -1;
    QMap<QString, QString> atParse;  // what was printed up to the state after the parse
    QMap<QString, QString> last;  // the last value printed for each key
    QString output;
};
}  // namespace

Q_DECLARE_METATYPE(CommandLineRow)

class TestConfiguration : public QObject
{
    Q_OBJECT

    std::unique_ptr<IsolatedEnv> m_Env;
    // Holds the shared server's files for the whole test case; it is released after the server in
    // cleanupTestCase.
    std::unique_ptr<QTemporaryDir> m_ServerDir;
    std::unique_ptr<VersionServerProcess> m_Server;

    // update.ini in the configuration directory; installIni() is the one next to the application.
    QString configIni() const { return m_Env->config() + "/update.ini"; }
    QString installIni() const { return m_Env->app() + "/update.ini"; }

    // Runs the driver on a real command line; `wrapper` runs it through another program.
    DriverRun runDriver(const QStringList& args, const QMap<QString, QString>& env = {},
                        const QStringList& wrapper = {}, quint16 proxyPort = 0)
    {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("DRIVER_APP_DIR", m_Env->app());
        // A proxyPort of 0 sends the driver to the shared server; queryOutcomes and the error-box
        // test pass their own server's port.
        e.insert("DRIVER_PROXY_PORT", QString::number(proxyPort ? proxyPort : m_Server->port()));
        // Caller entries are inserted last, so they override the two defaults above.
        for (auto it = env.begin(); it != env.end(); ++it)
            e.insert(it.key(), it.value());
        // Qt 5's offscreen platform never frees its screen; the driver needs a QApplication for
        // the error box, so leak checking is left to the in-process tests.
        e.insert("ASAN_OPTIONS", e.value("ASAN_OPTIONS") + ":detect_leaks=0");
        p.setProcessEnvironment(e);
        p.setProcessChannelMode(QProcess::SeparateChannels);
        if (wrapper.isEmpty()) {
            p.start(CONFIGURATION_DRIVER, args);
        } else {
            // Another user may not reach the build tree (a checkout under /root, say): run a copy
            // from the test's own directory, which that user can enter.
            const QString driver = m_Env->root() + "/configuration_driver";
            // An existing copy is reused, so later runs in the same test skip the copy.
            if (!QFile::exists(driver) && !QFile::copy(CONFIGURATION_DRIVER, driver))
                return DriverRun();
            // Read and execute for group and others let the switched user run the copy.
            QFile::setPermissions(driver,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                      QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                      QFileDevice::ExeOther);
            // The working directory is the test root, which workDirectoryAsAnotherUser opens to
            // all users with mode 0755.
            p.setWorkingDirectory(m_Env->root());
            // The wrapper's first entry is the program, and the rest are its options. Example:
            // {setpriv, "--reuid=…", …} runs setpriv with those options, then the driver path,
            // then args.
            p.start(wrapper[0], wrapper.mid(1) + QStringList{driver} + args);
        }
        DriverRun run;
        // After 30 s the driver is killed and waited for, so no child outlives the test. The run
        // keeps exitCode -1.
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
            return run;
        }
        // A crash or signal gives -2, so it can never match an expected exit code.
        run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
        run.output = QString::fromUtf8(p.readAllStandardOutput());
        bool afterParse = false;
        // Each line splits at its first '='. A line without '=' makes indexOf return -1, so key
        // and value both become the whole line.
        for (const QString& line : run.output.split('\n', Qt::SkipEmptyParts)) {
            const int eq = line.indexOf('=');
            const QString key = line.left(eq), value = line.mid(eq + 1);
            run.last[key] = value;
            // atParse takes every key up to and including the "query" line. Later lines only
            // update last. So a version printed after a query answer appears in last, while
            // atParse keeps the parsed one.
            if (!afterParse)
                run.atParse[key] = value;
            if (key == "query")
                afterParse = true;
        }
        return run;
    }

private slots:
    void initTestCase()
    {
        // Registered so that versionReply_data can use UpdateVersions as a column type.
        qRegisterMetaType<UpdateVersions>("UpdateVersions");
        m_ServerDir = std::make_unique<QTemporaryDir>();
        m_Server = std::make_unique<VersionServerProcess>();
        // Stable 1021 is the served version in commandLineRows; alpha 1040 is the answer
        // alphaWithoutRevnoAsksForTheAlphaVersion expects.
        QVERIFY(m_Server->start(m_ServerDir->path(), {},
                                versionsBody({{"stable", 1021}, {"beta", 1030}, {"alpha", 1040}})));
    }

    void cleanupTestCase()
    {
        m_Server.reset();
        m_ServerDir.reset();
    }

    void init()
    {
        m_Env = std::make_unique<IsolatedEnv>();
        QVERIFY(m_Env->isValid());
        // Applies to in-process Configuration objects; fixedNames checks that applicationDirPath()
        // returns this directory.
        setApplicationDirOverride(m_Env->app());
        // getUpdateChannel sets this global, and channelFromUpdateIni compares it, so a value from
        // an earlier test must not remain.
        g_downloadBaseUrl.clear();
    }

    void cleanup()
    {
        // The override is cleared before the environment's directories are removed.
        setApplicationDirOverride(QString());
        m_Env.reset();
    }

    // ---- command line, through the real program arguments of a child process ----

    void commandLine_data()
    {
        QTest::addColumn<CommandLineRow>("row");
        for (const CommandLineRow& row : commandLineRows())
            QTest::newRow(row.name) << row;
    }

    void commandLine()
    {
        QFETCH(CommandLineRow, row);

        const DriverRun run = runDriver(row.args);
        QVERIFY2(run.exitCode == row.exitCode, qPrintable(run.output));
        // "1" exactly when the row expects no fatal error.
        QCOMPARE(run.atParse.value("parse"), QString(row.fatal.isEmpty() ? "1" : "0"));
        QCOMPARE(run.atParse.value("fatalError"), row.fatal);
        QCOMPARE(run.atParse.value("kind").toInt(), row.parsed.kind);
        QCOMPARE(run.atParse.value("type"), row.parsed.type);
        QCOMPARE(run.atParse.value("version").toInt(), row.parsed.version);
        QCOMPARE(run.atParse.value("text"), row.parsed.text);
        QCOMPARE(run.atParse.value("ready"), QString(row.start == ReadyAtOnce ? "1" : "0"));
        QCOMPARE(run.atParse.value("query"), QString(row.start == AsksTheServer ? "1" : "0"));
        // No update.ini is written here, so every row stays on channel 0 with the built-in URL.
        QCOMPARE(run.atParse.value("channel"), QString("0"));
        QCOMPARE(run.atParse.value("url"), BUILT_IN_URL);
        // A query ends in ready() with the version of the channel.
        const bool query = row.start == AsksTheServer;
        // Only query rows see the ready signal after parsing. A row that is ready at once never
        // prints readySignal.
        QCOMPARE(run.last.contains("readySignal"), query);
        // For query rows, last holds the server's version and text in place of the parsed ones.
        QCOMPARE(run.last.value("version").toInt(), row.final.version);
        QCOMPARE(run.last.value("text"), row.final.text);
        if (query)
            QCOMPARE(run.last.value("ready"), QString("1"));
    }

    void alphaVersionOverridesTheCommandLine()
    {
        writeText(configIni(), "[Channel]\nalpha=http://alpha.example/images\nalphaRevno=900\n");
        const DriverRun run = runDriver({"--clientupdate", "client_linux_x86", "321", "#"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QCOMPARE(run.atParse.value("version"), QString("900"));
        QCOMPARE(run.atParse.value("channel"), QString("2"));
        QCOMPARE(run.atParse.value("url"), QString("http://alpha.example/images/"));
        QCOMPARE(run.atParse.value("ready"), QString("1"));
        QCOMPARE(run.atParse.value("query"), QString("0"));
    }

    void alphaWithoutRevnoAsksForTheAlphaVersion()
    {
        // Without alphaRevno the version stays 0, so a query follows, and the shared server's
        // alpha channel answers 1040.
        writeText(configIni(), "[Channel]\nalpha=http://alpha.example/images/\n");
        const DriverRun run = runDriver({});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QCOMPARE(run.atParse.value("query"), QString("1"));
        QCOMPARE(run.last.value("readySignal"), QString("1"));
        QCOMPARE(run.last.value("version"), QString("1040"));
        QCOMPARE(run.last.value("text"), QString("v1040"));
    }

    void queryOutcomes_data()
    {
        QTest::addColumn<QString>("channelIni");
        QTest::addColumn<QStringList>("serverOptions");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("fatal");
        QTest::addColumn<QString>("version");
        // The beta channel takes the beta entry, 4, not stable's 3.
        QTest::newRow("beta channel") << "[Channel]\nbeta=true\n"
                                      << QStringList() << versionsBody({{"stable", 3}, {"beta", 4}}) << 0 << ""
                                      << "4";
        // Beta is asked for, but the body has only stable, so the query ends in a fatal error with
        // version 0.
        QTest::newRow("channel missing") << "[Channel]\nbeta=true\n"
                                         << QStringList() << versionsBody({{"stable", 3}}) << 1
                                         << "Update server returned no version"
                                         << "0";
        QTest::newRow("negative number") << "" << QStringList() << versionsBody({{"stable", -7}}) << 1
                                         << "Update server returned invalid version nr (4294967289)"
                                         << "0";
    }

    void queryOutcomes()
    {
        QFETCH(QString, channelIni);
        QFETCH(QStringList, serverOptions);
        QFETCH(QByteArray, body);
        QFETCH(int, exitCode);
        QFETCH(QString, fatal);
        QFETCH(QString, version);
        if (!channelIni.isEmpty())
            writeText(installIni(), channelIni);
        VersionServerProcess server;
        // Each row gets its own server serving its own body from the environment root, and the
        // driver is pointed at its port.
        QVERIFY(server.start(m_Env->root(), serverOptions, body));
        const DriverRun run = runDriver({}, {}, {}, server.port());
        QVERIFY2(run.exitCode == exitCode, qPrintable(run.output));
        QCOMPARE(run.last.value("fatalError"), fatal);
        // The ready signal comes exactly when no fatal error does.
        QCOMPARE(run.last.contains("readySignal"), fatal.isEmpty());
        QCOMPARE(run.last.value("version"), version);
    }

    void failedQueryShowsErrorBoxAndQuitsWithZero_data()
    {
        QTest::addColumn<bool>("mainWindow");
        QTest::newRow("without window") << false;
        QTest::newRow("with window") << true;
    }

    void failedQueryShowsErrorBoxAndQuitsWithZero()
    {
        QFETCH(bool, mainWindow);
        VersionServerProcess server;
        // The server answers every request with status 404. A failed query must show an error box,
        // not emit fatalError.
        QVERIFY(server.start(m_Env->root(), {"--status", "404"}, "not here"));
        QMap<QString, QString> env;
        if (mainWindow)
            env.insert("DRIVER_MAINWINDOW", "1");
        const DriverRun run = runDriver({}, env, {}, server.port());
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QCOMPARE(run.last.value("boxTitle"), QString("Error"));
        // Compared with a literal backslash-n pair where the box text breaks its line.
        QCOMPARE(run.last.value("boxText"), QString("Failed to query latest client\\nversion from update server."));
        QCOMPARE(run.last.value("boxIcon").toInt(), int(QMessageBox::Critical));
        QCOMPARE(run.last.value("boxButtons").toInt(), int(QMessageBox::Abort));
        // With DRIVER_MAINWINDOW set, the box must have the main window as its parent; otherwise
        // it has none.
        QCOMPARE(run.last.value("boxParent"), QString(mainWindow ? "MainWindow" : "none"));
        QCOMPARE(run.last.value("loopExit"), QString("0"));
        QVERIFY(!run.last.contains("readySignal"));
        QVERIFY(!run.last.contains("fatalError"));
    }

    // ---- update.ini: channel and base URL ----

    void channelFromUpdateIni_data()
    {
        QTest::addColumn<QString>("config");  // null: no file
        QTest::addColumn<QString>("install");  // null: no file
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("url");  // empty: the built-in one

        // A null string means no file is written. "" writes an empty file, which still counts as a
        // config file.
        const QString none;
        QTest::newRow("no file") << none << none << int(Stable) << 0 << "";
        QTest::newRow("beta true") << "[Channel]\nbeta=true\n" << none << int(Beta) << 0 << "";
        QTest::newRow("Beta yes, beta absent") << "[Channel]\nBeta=yes\n" << none << int(Beta) << 0 << "";
        // Either spelling of the key turns beta on, so "Beta=yes" wins over "beta=0".
        QTest::newRow("beta 0, Beta yes") << "[Channel]\nbeta=0\nBeta=yes\n" << none << int(Beta) << 0 << "";
        QTest::newRow("beta FALSE, Beta false") << "[Channel]\nbeta=FALSE\nBeta=false\n"
                                                << none << int(Stable) << 0 << "";
        QTest::newRow("beta empty") << "[Channel]\nbeta=\n" << none << int(Stable) << 0 << "";
        QTest::newRow("alpha adds slash") << "[Channel]\nalpha=http://a.example/img\nalphaRevno=900\n"
                                          << none << int(Alpha) << 900 << "http://a.example/img/";
        QTest::newRow("alpha keeps slash") << "[Channel]\nalpha=http://a.example/img/\nalphaRevno=12\n"
                                           << none << int(Alpha) << 12 << "http://a.example/img/";
        // A non-empty alpha URL wins over beta. A missing alphaRevno leaves version 0.
        QTest::newRow("alpha beats beta") << "[Channel]\nalpha=http://a.example/\nbeta=true\n"
                                          << none << int(Alpha) << 0 << "http://a.example/";
        // A non-numeric alphaRevno gives version 0 but keeps the alpha channel.
        QTest::newRow("alphaRevno abc") << "[Channel]\nalpha=http://a.example/\nalphaRevno=abc\n"
                                        << none << int(Alpha) << 0 << "http://a.example/";
        QTest::newRow("alpha empty") << "[Channel]\nalpha=\nbeta=1\n" << none << int(Beta) << 0 << "";
        // Once the configuration directory has an update.ini, the installation's file is not read,
        // even when the config file lacks [Channel] or is empty.
        QTest::newRow("config file decides alone") << "[other]\nx=1\n"
                                                   << "[Channel]\nalpha=http://a.example/\n"
                                                   << int(Stable) << 0 << "";
        QTest::newRow("empty config file decides alone") << ""
                                                         << "[Channel]\nbeta=true\n"
                                                         << int(Stable) << 0 << "";
        QTest::newRow("installation file") << none << "[Channel]\nbeta=true\n" << int(Beta) << 0 << "";
        // A negative alphaRevno is kept as it is, here -3.
        QTest::newRow("installation alpha") << none << "[Channel]\nalpha=http://i.example/x\nalphaRevno=-3\n"
                                            << int(Alpha) << -3 << "http://i.example/x/";
    }

    void channelFromUpdateIni()
    {
        QFETCH(QString, config);
        QFETCH(QString, install);
        QFETCH(int, channel);
        QFETCH(int, version);
        QFETCH(QString, url);
        if (!config.isNull())
            writeText(configIni(), config);
        if (!install.isNull())
            writeText(installIni(), install);
        Configuration c;
        // Presetting 77 shows that every path writes m_version, 0 when no alphaRevno applies.
        c.m_version = 77;  // every path sets it
        c.getUpdateChannel();
        QCOMPARE(c.m_channel, channel);
        QCOMPARE(c.m_version, version);
        // An empty expected url stands for the built-in one. Whatever the source, the stored URL
        // ends in '/'.
        QCOMPARE(g_downloadBaseUrl, url.isEmpty() ? BUILT_IN_URL : url);
        QVERIFY(g_downloadBaseUrl.endsWith('/'));
    }

    void configDirFromEnvironment_data()
    {
        QTest::addColumn<QString>("value");  // null: unset
        QTest::addColumn<QString>("expected");
        QTest::newRow("with slash") << "/some/dir/"
                                    << "/some/dir/";
        QTest::newRow("without slash") << "/some/dir"
                                       << "/some/dir/";
        // An empty value counts as unset: the config directory falls back to .qf3client in the
        // home directory.
        QTest::newRow("empty") << ""
                               << "HOME/.qf3client/";
        QTest::newRow("unset") << QString() << "HOME/.qf3client/";
    }

    void configDirFromEnvironment()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        if (value.isNull())
            qunsetenv("QF3_CONFIG_DIR");
        else
            qputenv("QF3_CONFIG_DIR", value.toUtf8());
        // The HOME placeholder becomes the environment's home directory, so rows need no absolute
        // path.
        expected.replace("HOME", m_Env->home());
        QCOMPARE(Configuration::configDir(), expected);
    }

    void configDirWithoutSlashFindsUpdateIni()
    {
        // The value has no trailing slash, and update.ini must still be found inside that
        // directory.
        qputenv("QF3_CONFIG_DIR", m_Env->config().toUtf8());
        writeText(configIni(), "[Channel]\nbeta=true\n");
        Configuration c;
        c.getUpdateChannel();
        QCOMPARE(c.m_channel, int(Beta));
    }

    void homeConfigDirectoryWhenUnset()
    {
        qunsetenv("QF3_CONFIG_DIR");
        writeText(m_Env->home() + "/.qf3client/update.ini", "[Channel]\nBeta=true\n");
        Configuration c;
        c.getUpdateChannel();
        QCOMPARE(c.m_channel, int(Beta));
    }

    // ---- update.ini: proxy and parallel downloads ----

    void updateSection_data()
    {
        QTest::addColumn<QString>("install");
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<int>("streams");
        // A missing file, 0, a negative number or non-numeric text all give 6 streams and an empty
        // proxy.
        QTest::newRow("no file") << QString() << "" << 6;
        QTest::newRow("streams 0") << "[update]\nstreams=0\n"
                                   << "" << 6;
        QTest::newRow("streams -3") << "[update]\nstreams=-3\n"
                                    << "" << 6;
        QTest::newRow("streams abc") << "[update]\nstreams=abc\n"
                                     << "" << 6;
        QTest::newRow("streams 1") << "[update]\nstreams=1\n"
                                   << "" << 1;
        QTest::newRow("streams 12 and proxy") << "[update]\nstreams=12\nproxy=http://p.example:8080\n"
                                              << "http://p.example:8080" << 12;
    }

    void updateSection()
    {
        QFETCH(QString, install);
        QFETCH(QString, proxy);
        QFETCH(int, streams);
        if (!install.isNull())
            writeText(installIni(), install);
        // The configuration directory's file never counts for this group.
        writeText(configIni(), "[update]\nstreams=3\nproxy=http://wrong.example\n");
        Configuration c;
        // Presetting -1 shows that readUpdateSection always sets m_streams.
        c.m_streams = -1;
        c.readUpdateSection();
        QCOMPARE(c.m_proxy, proxy);
        QCOMPARE(c.m_streams, streams);
    }

    // ---- versions and the version reply ----

    void parseVersion_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("after");
        QTest::newRow("number") << 0 << "12" << true << 12;
        QTest::newRow("negative") << 0 << "-5" << true << -5;
        QTest::newRow("plus and blanks") << 0 << " +8 " << true << 8;
        QTest::newRow("zero") << 0 << "0" << true << 0;
        QTest::newRow("12a") << 0 << "12a" << false << 0;
        QTest::newRow("empty") << 0 << "" << false << 0;
        QTest::newRow("too big") << 0 << "4294967295" << false << 0;
        QTest::newRow("hex is no number") << 0 << "0x10" << false << 0;
        // With a nonzero version already set, the text is not parsed and the call succeeds.
        QTest::newRow("already set, text ignored") << 900 << "junk" << true << 900;
    }

    void parseVersion()
    {
        QFETCH(int, before);
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, after);
        Configuration c;
        c.m_version = before;
        QSignalSpy fatal(&c, &Configuration::fatalError);
        // The format's %1 receives the rejected text, e.g. "12a" gives "bad (12a)".
        QCOMPARE(c.parseVersion(text, "bad (%1)"), ok);
        QCOMPARE(c.m_version, after);
        QCOMPARE(fatal.count(), ok ? 0 : 1);
        if (!ok)
            QCOMPARE(fatal.at(0).at(0).toString(), "bad (" + text + ")");
    }

    void parseClientArgsMissingArguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("fatal");
        QTest::addColumn<QString>("type");
        // index is where the client arguments start after "prog". Here --nouser sits at 1, so they
        // start at 2.
        QTest::newRow("no type") << QStringList({"prog", "--nouser"}) << 2 << "No client type specified"
                                 << "";
        // The type is stored before the missing version is found, so m_clientType keeps "t".
        QTest::newRow("no version") << QStringList({"prog", "--nouser", "t"}) << 2 << "No client version specified"
                                    << "t";
        QTest::newRow("bad version") << QStringList({"prog", "t", "x1"}) << 1 << "Invalid version nr (x1)"
                                     << "t";
    }

    void parseClientArgsMissingArguments()
    {
        QFETCH(QStringList, args);
        QFETCH(int, index);
        QFETCH(QString, fatal);
        QFETCH(QString, type);
        Configuration c;
        QSignalSpy spy(&c, &Configuration::fatalError);
        QVERIFY(!c.parseClientArgs(args, index));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), fatal);
        QCOMPARE(c.m_clientType, type);
    }

    void versionReply_data()
    {
        QTest::addColumn<int>("channel");
        QTest::addColumn<UpdateVersions>("versions");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("fatal");
        // Each entry maps a channel name to its version-number text and version string. alpha is
        // absent on purpose.
        UpdateVersions all;
        all.insert("stable", {"10", "1.0"});
        all.insert("beta", {"11", "1.1 beta"});
        UpdateVersions bad;
        bad.insert("stable", {"4294967295", "x"});
        UpdateVersions noText;
        noText.insert("stable", {"10", ""});
        QTest::newRow("stable") << int(Stable) << all << true << 10 << "1.0"
                                << "";
        QTest::newRow("beta") << int(Beta) << all << true << 11 << "1.1 beta"
                              << "";
        QTest::newRow("alpha missing") << int(Alpha) << all << false << 0 << ""
                                       << "Update server returned no version";
        QTest::newRow("empty version string") << int(Stable) << noText << false << 0 << ""
                                              << "Update server returned no version";
        // The number text must fit the version's integer type; otherwise the reply is a fatal
        // error.
        QTest::newRow("not an int") << int(Stable) << bad << false << 0 << ""
                                    << "Update server returned invalid version nr (4294967295)";
    }

    void versionReply()
    {
        QFETCH(int, channel);
        QFETCH(UpdateVersions, versions);
        QFETCH(bool, ready);
        QFETCH(int, version);
        QFETCH(QString, text);
        QFETCH(QString, fatal);
        Configuration c;
        c.m_channel = channel;
        QSignalSpy readySpy(&c, &Configuration::ready);
        QSignalSpy fatalSpy(&c, &Configuration::fatalError);
        c.on_updateAvailable(versions);
        QCOMPARE(c.m_ready, ready);
        QCOMPARE(readySpy.count(), ready ? 1 : 0);
        QCOMPARE(c.m_version, version);
        QCOMPARE(c.m_versionString, text);
        QCOMPARE(fatalSpy.count(), fatal.isEmpty() ? 0 : 1);
        if (!fatal.isEmpty())
            QCOMPARE(fatalSpy.at(0).at(0).toString(), fatal);
    }

    // ---- work directory ----

    void createTempDirTakesTheFirstFreeNumber()
    {
        // Numbers 0 to 3 are taken by a directory, a plain file, a link to a directory and a
        // dangling link, so 4 is the first free name.
        QDir tmp(m_Env->tmp());
        QVERIFY(tmp.mkdir("quillfern_temp_0"));
        writeText(m_Env->tmp() + "/quillfern_temp_1", "a file, not a directory");
        QVERIFY(QFile::link(m_Env->home(), m_Env->tmp() + "/quillfern_temp_2"));
        QVERIFY(QFile::link(m_Env->home() + "/dangling", m_Env->tmp() + "/quillfern_temp_3"));
        Configuration c;
        QVERIFY(c.createTempDir());
        QCOMPARE(c.m_tempDir, m_Env->tmp() + "/quillfern_temp_4");
        // Mode 0700 keeps the new directory private to its user.
        QCOMPARE(fileMode(c.m_tempDir), 0700);
        // The dangling link was not followed to make a directory at its target.
        QVERIFY(!QFileInfo::exists(m_Env->home() + "/dangling"));
        // The new directory counts as a session directory of this user.
        QVERIFY(isOwnWorkDir(c.m_tempDir));
    }

    void missingTemporaryDirectory()
    {
        // Qt gives no temporary directory when TMPDIR names one that does not exist.
        qputenv("TMPDIR", (m_Env->root() + "/not/there").toUtf8());
        // Precondition check: Qt must really report no temporary directory before initalizeStart
        // runs.
        QVERIFY(QDir::tempPath().isEmpty());
        Configuration c;
        QSignalSpy fatal(&c, &Configuration::fatalError);
        QVERIFY(!c.initalizeStart(QString(), "/opt/qf3"));
        QCOMPARE(fatal.count(), 1);
        QCOMPARE(fatal.at(0).at(0).toString(), QString("Unable to get temp directory."));
        QVERIFY(c.m_tempDir.isEmpty());
        // No directory was made along the missing TMPDIR path.
        QVERIFY(!QFileInfo::exists(m_Env->root() + "/not"));
    }

    void createTempDirGivesUpAfterAThousand()
    {
        // Names 0 to 999 all exist, so every attempt is taken and initalizeStart fails.
        for (int n = 0; n < 1000; ++n)
            QVERIFY(QDir(m_Env->tmp()).mkdir("quillfern_temp_" + QString::number(n)));
        Configuration c;
        QSignalSpy fatal(&c, &Configuration::fatalError);
        QVERIFY(!c.initalizeStart(QString(), QString()));
        QCOMPARE(fatal.count(), 1);
        QCOMPARE(fatal.at(0).at(0).toString(), QString("Unable to create temp directory."));
        QVERIFY(c.m_tempDir.isEmpty());
        // The install directory also stays empty, so the failure stops initalizeStart before it
        // chooses one.
        QVERIFY(c.m_installDir.isEmpty());
        // No name beyond 999 is tried.
        QVERIFY(!QFileInfo::exists(m_Env->tmp() + "/quillfern_temp_1000"));
    }

    void initalizeStartChoosesDirectories_data()
    {
        QTest::addColumn<QString>("tempDir");
        QTest::addColumn<QString>("installDir");
        QTest::addColumn<QString>("expectedTemp");  // TMP/APP placeholders
        QTest::addColumn<QString>("expectedInstall");
        // Given directories are used as they are. An empty temp directory makes the first free
        // numbered one in tmp, and an empty install directory falls back to the application
        // directory.
        QTest::newRow("both given") << "/session/dir"
                                    << "/opt/qf3"
                                    << "/session/dir"
                                    << "/opt/qf3";
        QTest::newRow("none given") << ""
                                    << ""
                                    << "TMP/quillfern_temp_0"
                                    << "APP";
        QTest::newRow("install only") << ""
                                      << "/opt/qf3"
                                      << "TMP/quillfern_temp_0"
                                      << "/opt/qf3";
    }

    void initalizeStartChoosesDirectories()
    {
        QFETCH(QString, tempDir);
        QFETCH(QString, installDir);
        QFETCH(QString, expectedTemp);
        QFETCH(QString, expectedInstall);
        expectedTemp.replace("TMP", m_Env->tmp());
        expectedInstall.replace("APP", m_Env->app());
        Configuration c;
        QVERIFY(c.initalizeStart(tempDir, installDir));
        QCOMPARE(c.m_tempDir, expectedTemp);
        QCOMPARE(c.m_installDir, expectedInstall);
    }

    void workDirectoryAsAnotherUser()
    {
        // The updater normally runs as an ordinary user; CI runs as root, so the driver is run as
        // "nobody" here. A directory another user made first is skipped and never trusted.
        if (::geteuid() != 0)
            QSKIP("needs root to switch to another user");
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        if (setpriv.isEmpty())
            QSKIP("setpriv is not installed");
        // The other user needs to pass through the root, and needs to own tmp and app to create
        // its work directory there.
        QVERIFY(::chmod(QFile::encodeName(m_Env->root()).constData(), 0755) == 0);
        QVERIFY(::chown(QFile::encodeName(m_Env->tmp()).constData(), 65534, 65534) == 0);
        QVERIFY(::chown(QFile::encodeName(m_Env->app()).constData(), 65534, 65534) == 0);
        // Root's directory takes number 0, so the other user's must become number 1.
        QVERIFY(QDir(m_Env->tmp()).mkdir("quillfern_temp_0"));  // root's, planted first
        const QStringList asNobody = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};

        DriverRun run = runDriver({}, {{"DRIVER_ACTION", "createTempDir"}}, asNobody);
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QCOMPARE(run.last.value("result"), QString("1"));
        QCOMPARE(run.last.value("tempDir"), m_Env->tmp() + "/quillfern_temp_1");
        QCOMPARE(run.last.value("mode"), QString("700"));
        QCOMPARE(run.last.value("ownedByMe"), QString("1"));

        // A session record naming root's directory is no session for "nobody"; its own is.
        writeText(installIni(),
                  "[current]\nversion=5\ntype=client_linux_x86\ndir=" + m_Env->tmp() + "/quillfern_temp_0\n");
        run = runDriver({}, {{"DRIVER_ACTION", "getSession"}}, asNobody);
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QCOMPARE(run.last.value("result"), QString("0"));
        writeText(installIni(),
                  "[current]\nversion=5\ntype=client_linux_x86\ndir=" + m_Env->tmp() + "/quillfern_temp_1\n");
        run = runDriver({}, {{"DRIVER_ACTION", "getSession"}}, asNobody);
        QCOMPARE(run.last.value("result"), QString("1"));
        QCOMPARE(run.last.value("dir"), m_Env->tmp() + "/quillfern_temp_1");
    }

    // ---- small helpers ----

    void containsClientBinary_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("dirEmpty");
        QTest::addColumn<bool>("expected");
        QTest::newRow("x86") << QStringList({"qf3client_linux_x86"}) << false << true;
        QTest::newRow("amd64") << QStringList({"qf3client_linux_amd64"}) << false << true;
        QTest::newRow("other") << QStringList({"qf3client"}) << false << false;
        // An empty directory argument gives false even though the application directory holds a
        // matching binary.
        QTest::newRow("empty dir text") << QStringList({"qf3client_linux_x86"}) << true << false;
    }

    void containsClientBinary()
    {
        QFETCH(QStringList, files);
        QFETCH(bool, dirEmpty);
        QFETCH(bool, expected);
        for (const QString& f : files)
            writeText(m_Env->app() + "/" + f, "bin");
        Configuration c;
        QCOMPARE(c.containsClientBinary(dirEmpty ? QString() : m_Env->app()), expected);
    }

    void fixedNames()
    {
        // A default Configuration starts not ready, with every path and text member empty.
        QCOMPARE(Configuration::clientRunScriptName(), QString("qf3client_runscript.sh"));
        QCOMPARE(Configuration::applicationDirPath(), m_Env->app());
        Configuration c;
        QVERIFY(!c.m_ready);
        QVERIFY(c.m_clientType.isEmpty() && c.m_versionString.isEmpty() && c.m_tempDir.isEmpty() &&
                c.m_installDir.isEmpty() && c.m_proxy.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestConfiguration)
#include "tst_configuration.moc"

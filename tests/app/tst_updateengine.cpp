#include "configuration.h"
#include "globals.h"
#include "maintaskspecification.h"
#include "updateengine.h"
#include "workdir.h"

#include "childprocess.h"
#include "eventdrain.h"
#include "isolatedenv.h"
#include "qtfiles.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using testsupport::drainEvents;
using testsupport::fixtureBytes;
using testsupport::IsolatedEnv;
using testsupport::readBytes;
using testsupport::relativePaths;
using testsupport::texts;
using testsupport::treeContents;
using testsupport::writeBytes;
using testsupport::writeIni;

namespace {

constexpr int VERSION = 4711;

QMap<QString, QVariant> readIni(const QString& path)
{
    QMap<QString, QVariant> out;
    QSettings s(path, QSettings::IniFormat);
    for (const QString& key : s.allKeys())
        out.insert(key, s.value(key));
    return out;
}

// The user's own settings that an update must leave alone.
const QMap<QString, QVariant> SETTINGS = {{"Channel/beta", "true"}, {"update/proxy", ""}, {"update/streams", "3"}};

QMap<QString, QVariant> session(int version, const QString& dir, const QString& qf3dir, const QString& type)
{
    return {{"current/version", version}, {"current/dir", dir}, {"current/qf3dir", qf3dir}, {"current/type", type}};
}

QMap<QString, QVariant> merged(QMap<QString, QVariant> a, const QMap<QString, QVariant>& b)
{
    for (auto it = b.begin(); it != b.end(); ++it)
        a.insert(it.key(), it.value());
    return a;
}

// Values as QSettings reads them back: text.
QMap<QString, QVariant> asText(const QMap<QString, QVariant>& m)
{
    QMap<QString, QVariant> out;
    for (auto it = m.begin(); it != m.end(); ++it)
        out.insert(it.key(), it.value().toString());
    return out;
}

}  // namespace

class TestUpdateEngine : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<IsolatedEnv> m_Env;
    std::unique_ptr<Configuration> m_Config;

    QString appIni() const { return m_Env->app() + "/update.ini"; }
    QString installDir() const { return m_Env->root() + "/install"; }

    // One of our own work directories, as the configuration makes them.
    QString makeWorkDir(int n) const
    {
        const QString dir = QString("%1/%2%3").arg(m_Env->tmp(), WORK_DIR_PREFIX).arg(n);
        if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0)
            return QString();
        return dir;
    }
    QStringList workDirs() const
    {
        return QDir(m_Env->tmp()).entryList({WORK_DIR_PREFIX + "*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    void configure(int productKind, int version = VERSION)
    {
        m_Config->m_clientUpdate = productKind;
        m_Config->m_version = version;
        m_Config->m_clientType = defaultClientType(productKind);
    }

private slots:
    void init()
    {
        m_Env = std::make_unique<IsolatedEnv>();
        QVERIFY(m_Env->isValid());
        QVERIFY(QDir().mkpath(installDir()));
        setApplicationDirOverride(m_Env->app());
        m_Config = std::make_unique<Configuration>();
        configure(1);
    }

    void cleanup()
    {
        QVERIFY(drainEvents());
        m_Config.reset();
        setApplicationDirOverride(QString());
        m_Env.reset();
    }

    // ---- proxy -----------------------------------------------------------------------------

    void proxySettingReachesTheNetworkManager_data()
    {
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("none: explicitly no proxy") << "" << int(QNetworkProxy::NoProxy) << "" << 0;
        QTest::newRow("host and port") << "http://proxy.example:8080" << int(QNetworkProxy::HttpProxy)
                                       << "proxy.example" << 8080;
        QTest::newRow("no port: 3128") << "http://proxy.example" << int(QNetworkProxy::HttpProxy) << "proxy.example"
                                       << 3128;
        QTest::newRow("credentials ignored")
            << "http://someone:secret@proxy.example:9000" << int(QNetworkProxy::HttpProxy) << "proxy.example" << 9000;
        QTest::newRow("encoded host decoded")
            << "http://pr%6Fxy.example:81" << int(QNetworkProxy::HttpProxy) << "proxy.example" << 81;
        QTest::newRow("IPv6 host") << "http://[::1]:3129" << int(QNetworkProxy::HttpProxy) << "::1" << 3129;
    }

    void proxySettingReachesTheNetworkManager()
    {
        QFETCH(QString, proxy);
        QFETCH(int, type);
        QFETCH(QString, host);
        QFETCH(int, port);
        writeIni(appIni(), {{"update/proxy", proxy}});
        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
        const QNetworkProxy applied = engine.networkManager()->proxy();
        QCOMPARE(int(applied.type()), type);
        QCOMPARE(applied.hostName(), host);
        QCOMPARE(int(applied.port()), port);
        QCOMPARE(applied.user(), QString());
        QCOMPARE(applied.password(), QString());
        QVERIFY(drainEvents());
        QCOMPARE(fatal.count(), 0);
    }

    void invalidProxyIsReportedThroughTheEventLoop_data()
    {
        QTest::addColumn<QString>("proxy");
        QTest::newRow("host:port without scheme has no host") << "proxy.example:8080";
        QTest::newRow("bare word") << "proxy";
        QTest::newRow("scheme without host") << "http://";
        QTest::newRow("port out of range") << "http://proxy.example:99999";
        QTest::newRow("port not a number") << "http://proxy.example:port";
    }

    void invalidProxyIsReportedThroughTheEventLoop()
    {
        QFETCH(QString, proxy);
        writeIni(appIni(), {{"update/proxy", proxy}});
        UpdateEngine engine(m_Config.get(), nullptr);
        // The window connects after constructing us: nothing may arrive before the event loop.
        QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
        QCOMPARE(int(engine.networkManager()->proxy().type()), int(QNetworkProxy::DefaultProxy));
        QVERIFY(drainEvents());
        QCOMPARE(texts(fatal), QStringList{QString("'%1' is an invalid proxy specification").arg(proxy)});
        QCOMPARE(int(engine.networkManager()->proxy().type()), int(QNetworkProxy::DefaultProxy));
    }

    void noUpdateStartsOnceAFatalErrorIsPending()
    {
        writeIni(appIni(), {{"update/proxy", "nohost"}});
        UpdateEngine engine(m_Config.get(), nullptr);
        // The start timer may fire before the report is delivered, or inside the error box's
        // nested event loop after it was: neither may start a session.
        QVERIFY(!engine.initialize());
        bool insideBox = true;
        connect(&engine, &UpdateEngine::fatalError, this, [&] { insideBox = engine.initialize(); });
        QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
        QVERIFY(drainEvents());
        QCOMPARE(fatal.count(), 1);
        QVERIFY(!insideBox);
        QCOMPARE(engine.state(), int(UpdateEngine::PRE_INIT));
        QVERIFY(!engine.isActive());
        QCOMPARE(workDirs(), QStringList());
        QCOMPARE(readIni(appIni()), asText({{"update/proxy", "nohost"}}));
    }

    void noUpdateStartsAfterAFatalErrorOfTheConfiguration()
    {
        UpdateEngine engine(m_Config.get(), nullptr);
        emit m_Config->fatalError("Update server returned no version");
        QVERIFY(!engine.initialize());
        QCOMPARE(workDirs(), QStringList());
        QVERIFY(!QFile::exists(appIni()));
    }

    // ---- session ---------------------------------------------------------------------------

    void newSessionIsRecorded_data()
    {
        QTest::addColumn<bool>("withRecord");
        QTest::addColumn<QString>("recordVersion");
        QTest::addColumn<QString>("recordType");
        QTest::addColumn<bool>("recordDirExists");
        QTest::newRow("no update.ini") << false << ""
                                       << "" << false;
        QTest::newRow("record without type") << true << "12"
                                             << "" << true;
        QTest::newRow("record with bad version") << true << "abc"
                                                 << "client_linux_x86" << true;
        QTest::newRow("record naming a removed directory") << true << "12"
                                                           << "client_linux_x86" << false;
    }

    void newSessionIsRecorded()
    {
        QFETCH(bool, withRecord);
        QFETCH(QString, recordVersion);
        QFETCH(QString, recordType);
        QFETCH(bool, recordDirExists);
        QString oldDir = QString("%1/%2%3").arg(m_Env->tmp(), WORK_DIR_PREFIX).arg(7);
        if (recordDirExists)
            QCOMPARE(makeWorkDir(7), oldDir);
        if (withRecord)
            writeIni(appIni(),
                     {{"current/version", recordVersion},
                      {"current/dir", oldDir},
                      {"current/qf3dir", installDir()},
                      {"current/type", recordType}});
        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        QVERIFY(engine.initialize());
        QCOMPARE(engine.state(), int(UpdateEngine::POST_INIT));
        QVERIFY(engine.isActive());
        QCOMPARE(texts(messages), QStringList());
        const QString newDir = m_Env->tmp() + "/" + WORK_DIR_PREFIX + "0";
        QCOMPARE(m_Config->m_tempDir, newDir);
        QCOMPARE(m_Config->m_installDir, m_Env->app());
        QCOMPARE(readIni(appIni()), asText(session(VERSION, newDir, m_Env->app(), "client_linux_x86")));
        // The new work directory says whose it is before anything else is put there.
        QCOMPARE(relativePaths(newDir), QStringList{"update.ini"});
        QCOMPARE(readIni(newDir + "/update.ini"), asText(session(VERSION, newDir, m_Env->app(), "client_linux_x86")));
        // Nothing of an incomplete record is cleaned up.
        QCOMPARE(QFileInfo(oldDir).isDir(), recordDirExists);
    }

    void sameVersionSessionIsContinued()
    {
        const QString work = makeWorkDir(3);
        QVERIFY(!work.isEmpty());
        writeBytes(work + "/lib/done.so", "verified earlier");
        const auto record = merged(SETTINGS, session(VERSION, work, m_Env->app(), "client_linux_x86"));
        writeIni(appIni(), record);
        writeIni(work + "/update.ini", record);
        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        QVERIFY(engine.initialize());
        QCOMPARE(texts(messages), QStringList{QString("Previous update session for v. %1 found").arg(VERSION)});
        QCOMPARE(m_Config->m_tempDir, work);
        QCOMPARE(m_Config->m_installDir, m_Env->app());
        QCOMPARE(relativePaths(work), QStringList({"lib", "lib/done.so", "update.ini"}));
        QCOMPARE(workDirs(), QStringList{WORK_DIR_PREFIX + "3"});
        QCOMPARE(readIni(appIni()), asText(record));
    }

    void interruptedStepOneIsContinued()
    {
        // Stopped before it handed its work directory over: the directory's record is the one
        // the session started with.
        configure(0);
        {
            UpdateEngine first(m_Config.get(), nullptr);
            QVERIFY(first.initialize());
        }
        const QString work = m_Env->tmp() + "/" + WORK_DIR_PREFIX + "0";
        QCOMPARE(m_Config->m_tempDir, work);
        writeBytes(work + "/update.from1_patch_", "verified earlier");

        m_Config = std::make_unique<Configuration>();
        configure(0);
        UpdateEngine second(m_Config.get(), nullptr);
        QSignalSpy messages(&second, &UpdateEngine::message);
        QVERIFY(second.initialize());
        QCOMPARE(texts(messages), QStringList{QString("Previous update session for v. %1 found").arg(VERSION)});
        QCOMPARE(m_Config->m_tempDir, work);
        QCOMPARE(m_Config->m_installDir, m_Env->app());
        QCOMPARE(relativePaths(work), QStringList({"update.from1_patch_", "update.ini"}));
        QCOMPARE(workDirs(), QStringList{WORK_DIR_PREFIX + "0"});
    }

    void sessionOfAnotherInstallationIsDroppedAndItsWorkDirLeftAlone_data()
    {
        // The installation the record in update.ini names, and the one the work directory's own
        // update.ini names: "here" (the updater's directory), "link" (the same through a link),
        // "moved" (where it was before it was moved; nothing is there now), "copied" (the
        // installation it was copied from, still there), "none" (no update.ini).
        QTest::addColumn<int>("versionOffset");
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<QString>("workDirNames");
        QTest::addColumn<QString>("outcome");  // "continue", "clean" or "leave"
        QTest::newRow("same version, recorded through a link") << 0 << "link"
                                                               << "link"
                                                               << "continue";
        QTest::newRow("same version, installation moved since") << 0 << "moved"
                                                                << "moved"
                                                                << "leave";
        QTest::newRow("same version, installation copied since") << 0 << "copied"
                                                                 << "copied"
                                                                 << "leave";
        QTest::newRow("same version, work directory now another installation's") << 0 << "here"
                                                                                 << "copied"
                                                                                 << "leave";
        QTest::newRow("same version, work directory without a record") << 0 << "here"
                                                                       << "none"
                                                                       << "leave";
        QTest::newRow("same version, only the work directory names us") << 0 << "moved"
                                                                        << "here"
                                                                        << "clean";
        QTest::newRow("other version, ours") << -1 << "here"
                                             << "here"
                                             << "clean";
        QTest::newRow("other version, work directory now another installation's") << -1 << "here"
                                                                                  << "copied"
                                                                                  << "leave";
        QTest::newRow("other version, work directory without a record") << -1 << "here"
                                                                        << "none"
                                                                        << "leave";
    }

    void sessionOfAnotherInstallationIsDroppedAndItsWorkDirLeftAlone()
    {
        QFETCH(int, versionOffset);
        QFETCH(QString, recorded);
        QFETCH(QString, workDirNames);
        QFETCH(QString, outcome);
        const QString link = m_Env->root() + "/link";
        QVERIFY(QFile::link(m_Env->app(), link));
        const QString moved = m_Env->root() + "/moved";
        writeBytes(installDir() + "/update", "the installation this one was copied from");
        const QMap<QString, QString> places = {
            {"here", m_Env->app()}, {"link", link}, {"moved", moved}, {"copied", installDir()}};
        const auto installBefore = treeContents(installDir());

        const QString work = makeWorkDir(3);
        QVERIFY(!work.isEmpty());
        writeBytes(work + "/update", "assembled for someone");
        writeBytes(work + "/lib/done.so", "verified earlier");
        const int version = VERSION + versionOffset;
        if (workDirNames != "none")
            writeIni(work + "/update.ini",
                     merged(SETTINGS, session(version, work, places[workDirNames], "client_linux_x86")));
        const auto workBefore = treeContents(work);
        const auto record = merged(SETTINGS, session(version, work, places[recorded], "update_linux_x86"));
        writeIni(appIni(), record);

        configure(0);
        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        QVERIFY(engine.initialize());
        const QString fresh = m_Env->tmp() + "/" + WORK_DIR_PREFIX + "0";
        if (outcome == "continue") {
            QCOMPARE(texts(messages), QStringList{QString("Previous update session for v. %1 found").arg(VERSION)});
            QCOMPARE(m_Config->m_tempDir, work);
            // The installation is the one the run decided on at its start (and locked), under
            // that name, whichever name the record gave it; the record names it so from now on.
            QCOMPARE(m_Config->m_installDir, m_Env->app());
            QCOMPARE(treeContents(work), workBefore);
            QCOMPARE(workDirs(), QStringList{WORK_DIR_PREFIX + "3"});
            QCOMPARE(readIni(appIni()),
                     asText(merged(SETTINGS, session(VERSION, work, m_Env->app(), "update_linux_x86"))));
        } else {
            const QStringList cleaned = {
                QString("Cleanup previous session (v. %1, %2) files...").arg(version).arg(work), "Ok"};
            QCOMPARE(texts(messages), outcome == "clean" ? cleaned : QStringList());
            if (outcome == "clean")
                QVERIFY(!QFileInfo::exists(work));
            else
                QCOMPARE(treeContents(work), workBefore);
            // A fresh session for the updater's own directory.
            QCOMPARE(m_Config->m_tempDir, fresh);
            QCOMPARE(m_Config->m_installDir, m_Env->app());
            QCOMPARE(readIni(appIni()),
                     asText(merged(SETTINGS, session(VERSION, fresh, m_Env->app(), "update_linux_x86"))));
            QCOMPARE(readIni(fresh + "/update.ini"), asText(session(VERSION, fresh, m_Env->app(), "update_linux_x86")));
        }
        // Nothing is made where the installation was, nor touched where it came from.
        QVERIFY(!QFileInfo::exists(moved));
        QCOMPARE(treeContents(installDir()), installBefore);
    }

    void otherVersionSessionIsReplacedAndSettingsKept()
    {
        const QString work = makeWorkDir(0);
        QVERIFY(!work.isEmpty());
        writeBytes(work + "/a.bin", "x");
        writeBytes(work + "/.hidden", "x");
        writeBytes(work + "/deep/er/b.bin", "x");
        writeIni(work + "/update.ini", session(VERSION - 1, work, m_Env->app(), "client_linux_x86"));
        writeIni(appIni(), merged(SETTINGS, session(VERSION - 1, work, m_Env->app(), "client_linux_x86")));
        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        QVERIFY(engine.initialize());
        QCOMPARE(
            texts(messages),
            QStringList({QString("Cleanup previous session (v. %1, %2) files...").arg(VERSION - 1).arg(work), "Ok"}));
        // The old directory went, so the new session may get its number again.
        QCOMPARE(m_Config->m_tempDir, work);
        QCOMPARE(relativePaths(work), QStringList{"update.ini"});
        QCOMPARE(m_Config->m_installDir, m_Env->app());
        QCOMPARE(readIni(appIni()), asText(merged(SETTINGS, session(VERSION, work, m_Env->app(), "client_linux_x86"))));
    }

    void otherVersionSessionHoldingALinkKeepsItsDirectory()
    {
        const QString work = makeWorkDir(0);
        QVERIFY(!work.isEmpty());
        const QString outside = m_Env->root() + "/outside";
        writeBytes(outside + "/precious", "keep me");
        writeBytes(work + "/a.bin", "x");
        QVERIFY(QFile::link(outside, work + "/link"));
        QVERIFY(QFile::link(outside + "/precious", work + "/filelink"));
        writeIni(work + "/update.ini", session(VERSION - 1, work, m_Env->app(), "client_linux_x86"));
        writeIni(appIni(), session(VERSION - 1, work, m_Env->app(), "client_linux_x86"));
        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        QVERIFY(engine.initialize());
        QCOMPARE(texts(messages),
                 QStringList({QString("Cleanup previous session (v. %1, %2) files...").arg(VERSION - 1).arg(work),
                              "Failed to remove directory"}));
        QCOMPARE(relativePaths(work), QStringList({"filelink", "link"}));
        QCOMPARE(readBytes(outside + "/precious"), QByteArray("keep me"));
        QCOMPARE(m_Config->m_tempDir, m_Env->tmp() + "/" + WORK_DIR_PREFIX + "1");
        QCOMPARE(readIni(appIni()), asText(session(VERSION, m_Config->m_tempDir, m_Env->app(), "client_linux_x86")));
    }

    void unwritableSessionRecordIsReported()
    {
        // A directory where update.ini should be: the record cannot be written, whoever we are.
        QVERIFY(QDir().mkpath(appIni()));
        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy errors(&engine, &UpdateEngine::error);
        QVERIFY(!engine.initialize());
        QCOMPARE(texts(errors),
                 QStringList{"Failed to write update.ini. The updater does not seem to have the "
                             "required write permissions."});
        QCOMPARE(engine.state(), int(UpdateEngine::PRE_INIT));
        QVERIFY(!engine.isActive());
        // The work directory made for this start went with it.
        QCOMPARE(workDirs(), QStringList());
    }

    // The installation that start-up decided on (and took the lock of) is the one the update
    // works on; the engine does not decide again.
    void updateWorksOnTheInstallationStartUpDecided_data()
    {
        QTest::addColumn<bool>("fromWorkDir");
        QTest::newRow("run from the installation") << false;
        QTest::newRow("step two, its record naming another installation") << true;
    }

    void updateWorksOnTheInstallationStartUpDecided()
    {
        QFETCH(bool, fromWorkDir);
        const QString work = makeWorkDir(2);
        QVERIFY(!work.isEmpty());
        if (fromWorkDir) {
            setApplicationDirOverride(work);
            writeIni(work + "/update.ini", session(VERSION, work, m_Env->app(), "client_linux_x86"));
        }
        // Not what the updater's directory or the record would give.
        m_Config->setInstallation(installDir());
        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
        QCOMPARE(engine.initialize(), !fromWorkDir);
        if (fromWorkDir) {
            QCOMPARE(fatal.count(), 1);
            QCOMPARE(m_Config->m_installDir, QString());
        } else {
            QCOMPARE(m_Config->m_installDir, installDir());
            QCOMPARE(readIni(appIni()),
                     asText(session(VERSION, m_Config->m_tempDir, installDir(), "client_linux_x86")));
        }
    }

    // ---- step two run from the work directory ----------------------------------------------

    void stepTwoFromWorkDirRefusesWithoutItsSession_data()
    {
        QTest::addColumn<QString>("record");  // "none", "other version", "missing install",
                                              // "install is work dir", "install inside work dir",
                                              // "install is another work dir"
        QTest::newRow("no session") << "none";
        QTest::newRow("session for another version") << "other version";
        QTest::newRow("installation directory missing") << "missing install";
        QTest::newRow("installation directory empty") << "empty install";
        QTest::newRow("installation is the work directory") << "install is work dir";
        QTest::newRow("installation inside the work directory") << "install inside work dir";
        QTest::newRow("installation is another work directory") << "install is another work dir";
    }

    void stepTwoFromWorkDirRefusesWithoutItsSession()
    {
        QFETCH(QString, record);
        const QString work = makeWorkDir(5);
        QVERIFY(!work.isEmpty());
        writeBytes(work + "/update", "the new updater");
        writeBytes(work + "/lib/libx.so", "assembled");
        setApplicationDirOverride(work);
        const QString ini = work + "/update.ini";
        if (record == "other version")
            writeIni(ini, session(VERSION + 1, work, installDir(), "client_linux_x86"));
        else if (record == "missing install")
            writeIni(ini, session(VERSION, work, m_Env->root() + "/gone", "client_linux_x86"));
        else if (record == "empty install")
            writeIni(ini, session(VERSION, work, "", "client_linux_x86"));
        else if (record == "install is work dir")
            writeIni(ini, session(VERSION, work, work, "client_linux_x86"));
        else if (record == "install inside work dir")
            writeIni(ini, session(VERSION, work, work + "/lib", "client_linux_x86"));
        else if (record == "install is another work dir")
            writeIni(ini, session(VERSION, work, makeWorkDir(6), "client_linux_x86"));
        const QStringList before = relativePaths(m_Env->tmp());
        const QByteArray iniBefore = readBytes(ini);

        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        QVERIFY(!engine.initialize());
        QCOMPARE(texts(fatal),
                 QStringList{QString("No update session for v. %1 with an existing installation directory was found. "
                                     "Please start the update from the client again.")
                                 .arg(VERSION)});
        QCOMPARE(texts(messages), QStringList());
        QCOMPARE(engine.state(), int(UpdateEngine::PRE_INIT));
        // Nothing written, nothing removed, no new work directory.
        QCOMPARE(relativePaths(m_Env->tmp()), before);
        QCOMPARE(readBytes(ini), iniBefore);
        QCOMPARE(m_Config->m_installDir, QString());
        // And it stays refused: the program is about to end.
        QVERIFY(!engine.initialize());
    }

    void stepTwoFromWorkDirContinuesItsSession()
    {
        const QString work = makeWorkDir(5);
        QVERIFY(!work.isEmpty());
        setApplicationDirOverride(work);
        writeIni(work + "/update.ini", merged(SETTINGS, session(VERSION, work, installDir(), "client_linux_x86")));
        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        QVERIFY(engine.initialize());
        QCOMPARE(texts(messages), QStringList{QString("Previous update session for v. %1 found").arg(VERSION)});
        QCOMPARE(m_Config->m_tempDir, work);
        QCOMPARE(m_Config->m_installDir, installDir());
    }

    // ---- clean-up --------------------------------------------------------------------------

    void cleanupAfterStepOneKeepsWorkDirAndSession_data()
    {
        QTest::addColumn<bool>("withSettings");
        QTest::newRow("with settings") << true;
        QTest::newRow("record only") << false;
    }

    void cleanupAfterStepOneKeepsWorkDirAndSession()
    {
        // The record stays until step two has ended well: a step two that fails must leave a
        // session that the next run from the installation finds again.
        QFETCH(bool, withSettings);
        configure(0);
        const QString work = makeWorkDir(0);
        writeBytes(work + "/update", "new updater");
        const auto record = session(VERSION, work, m_Env->app(), "update_linux_x86");
        const auto before = withSettings ? merged(SETTINGS, record) : record;
        writeIni(appIni(), before);
        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        engine.cleanup();
        QCOMPARE(texts(messages), QStringList());
        QCOMPARE(relativePaths(work), QStringList{"update"});
        QCOMPARE(readIni(appIni()), asText(before));
    }

    void cleanupAfterStepTwoRemovesWorkDir_data()
    {
        QTest::addColumn<bool>("fromWorkDir");
        // The record in the installation's update.ini: none, the one step one left for this
        // work directory, or that of another session.
        QTest::addColumn<QString>("installRecord");
        QTest::addColumn<bool>("installRecordGoes");
        QTest::newRow("run from the installation") << false << "work" << true;
        QTest::newRow("run from the work directory") << true << "" << true;
        QTest::newRow("from the work directory, step one's record") << true << "work" << true;
        QTest::newRow("from the work directory, another session's record") << true << "other" << false;
    }

    void cleanupAfterStepTwoRemovesWorkDir()
    {
        QFETCH(bool, fromWorkDir);
        QFETCH(QString, installRecord);
        QFETCH(bool, installRecordGoes);
        const QString work = makeWorkDir(2);
        const QString other = makeWorkDir(3);
        writeBytes(work + "/update", "new updater");
        writeBytes(work + "/sub/dir/x.bin", "x");
        const QString installation = fromWorkDir ? installDir() : m_Env->app();
        m_Config->m_installDir = installation;
        auto installIni = SETTINGS;
        if (!installRecord.isEmpty())
            installIni = merged(SETTINGS,
                                session(VERSION, installRecord == "work" ? work : other, installation,
                                        fromWorkDir ? "update_linux_x86" : "client_linux_x86"));
        writeIni(installation + "/update.ini", installIni);
        if (fromWorkDir) {
            setApplicationDirOverride(work);
            writeIni(work + "/update.ini", merged(SETTINGS, session(VERSION, work, installation, "client_linux_x86")));
        }
        // The user's configuration is never touched.
        writeIni(appIni() + ".user", SETTINGS);
        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        engine.cleanup();
        QCOMPARE(texts(messages), QStringList({"Remove temporary files...", "Temporary files removed."}));
        QVERIFY(!QFileInfo::exists(work));
        QVERIFY(QFileInfo::exists(other));
        QCOMPARE(readIni(installation + "/update.ini"), asText(installRecordGoes ? SETTINGS : installIni));
        QCOMPARE(readIni(appIni() + ".user"), asText(SETTINGS));
    }

    void cleanupAfterStepTwoSaysWhenTheWorkDirStays()
    {
        // A link in the work directory is never followed nor removed, so the directory stays.
        const QString work = makeWorkDir(2);
        writeBytes(work + "/x", "x");
        QVERIFY(QFile::link(m_Env->tmp(), work + "/link"));
        writeIni(appIni(), merged(SETTINGS, session(VERSION, work, installDir(), "client_linux_x86")));
        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        engine.cleanup();
        QCOMPARE(texts(messages), QStringList({"Remove temporary files...", "Failed to remove temporary files."}));
        QVERIFY(QFileInfo::exists(work + "/link"));
    }

    void cleanupAfterStepTwoWithoutSessionRemovesNothing()
    {
        const QString work = makeWorkDir(2);
        writeBytes(work + "/x", "x");
        writeIni(appIni(), SETTINGS);
        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        engine.cleanup();
        QCOMPARE(texts(messages), QStringList({"Remove temporary files...", "Temporary files removed."}));
        QCOMPARE(relativePaths(work), QStringList{"x"});
        QCOMPARE(readIni(appIni()), asText(SETTINGS));
    }

    // ---- file removal ----------------------------------------------------------------------

    void removeDirContentsKeepsLinksAndTheirTargets()
    {
        const QString dir = m_Env->root() + "/victim";
        const QString outside = m_Env->root() + "/outside";
        writeBytes(outside + "/keep.txt", "keep");
        writeBytes(dir + "/a", "a");
        writeBytes(dir + "/.h", "h");
        writeBytes(dir + "/s/t/u", "u");
        writeBytes(dir + "/withlink/v", "v");
        QVERIFY(QFile::link(outside, dir + "/withlink/dirlink"));
        QVERIFY(QFile::link(outside + "/keep.txt", dir + "/filelink"));
        QVERIFY(QFile::link(m_Env->root() + "/nowhere", dir + "/broken"));
        UpdateEngine engine(m_Config.get(), nullptr);
        engine.removeDirContents(dir);
        // A dangling link counts among the system files and goes; it points nowhere, so nothing
        // else is touched by its removal.
        QCOMPARE(relativePaths(dir), QStringList({"filelink", "withlink", "withlink/dirlink"}));
        QCOMPARE(relativePaths(outside), QStringList{"keep.txt"});
    }

    void startupRemovesLeftoversOfEarlierUpdates()
    {
        const QString dir = m_Env->app();
        const QStringList oldNames = {
            "update",         "libQtCore.so.4",  "libQtGui.so.4",  "libQtNetwork.so.4",
            "libQtSql.so.4",  "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5",
            "libQt5Sql.so.5", "libqgif.so",      "libqjpeg.so",    "libqtaccessiblewidgets.so",
            "libsqlite.so"};
        for (const QString& name : oldNames) {
            writeBytes(dir + "/_old_" + name, "old");
            writeBytes(dir + "/" + name, "current");
        }
        writeBytes(dir + "/_old_other.so", "not ours to remove");
        UpdateEngine::removeOldFiles(dir);
        QStringList expected = oldNames;
        expected << "_old_other.so";
        expected.sort();
        QCOMPARE(relativePaths(dir), expected);

        UpdateEngine::removeQt4Files(dir);
        for (const char* qt4 : {"libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4", "libQtSql.so.4"})
            expected.removeOne(qt4);
        QCOMPARE(relativePaths(dir), expected);
    }

    // ---- states ----------------------------------------------------------------------------

    // The end of the program's pool work: work that ends is waited for, and the program goes on
    // to close its log itself; work that does not end within the bound ends the process with the
    // loop's exit code, the log closed with the reason as its last line, and nothing waits longer.
    void poolWorkEndsWithinOneBound_data()
    {
        QTest::addColumn<QString>("pool");
        QTest::addColumn<bool>("returned");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("lastLine");
        QTest::newRow("work that ends") << "ends" << true << 0 << "pool work done";
        QTest::newRow("work that never ends")
            << "stuck" << false << 7 << "Work on the thread pool still running after 300 ms, ending";
    }

    void poolWorkEndsWithinOneBound()
    {
        QFETCH(QString, pool);
        QFETCH(bool, returned);
        QFETCH(int, exitCode);
        QFETCH(QString, lastLine);
        writeBytes(m_Env->tmp() + "/qf3_update_log", QByteArray());
        QProcessEnvironment vars = testsupport::childEnvironment();
        vars.insert("TMPDIR", m_Env->tmp());
        vars.insert("DRIVER_POOL", pool);
        vars.insert("DRIVER_WAIT_MS", "300");
        const testsupport::ChildResult run = testsupport::runChild(POOLEND_DRIVER, {}, vars);
        QVERIFY2(run.finished && !run.crashed, qPrintable(run.err));
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(run.out.contains("\nreturned\n"), returned);
        const QString logFile = run.values().value("logfile");
        QVERIFY(!logFile.isEmpty());
        const QStringList lines = QString::fromUtf8(readBytes(logFile)).split('\n', Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        QVERIFY2(lines.last().endsWith(lastLine), qPrintable(lines.join('\n')));
    }

    void pollAndCancelOutsideARunDoNothing()
    {
        UpdateEngine engine(m_Config.get(), nullptr);
        QSignalSpy progress(&engine, &UpdateEngine::downloadProgress);
        QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
        engine.onTimer();
        engine.cancelUpdate();
        QVERIFY(engine.initialize());
        engine.onTimer();
        engine.cancelUpdate();
        QVERIFY(drainEvents());
        QCOMPARE(progress.count(), 0);
        QCOMPARE(canceled.count(), 0);
        QCOMPARE(engine.state(), int(UpdateEngine::POST_INIT));
    }
};

QTEST_GUILESS_MAIN(TestUpdateEngine)
#include "tst_updateengine.moc"

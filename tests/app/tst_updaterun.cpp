// Whole updates driven through the engine with the real task tree: a release published on the
// local fault server, a real installation and real work directories in a private TMPDIR.
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "globals.h"
#include "updateengine.h"
#include "workdir.h"

#include "eventdrain.h"
#include "faultserver.h"
#include "fileutil.h"
#include "isolatedenv.h"
#include "qtfiles.h"
#include "releasefixture.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::drainEvents;
using testsupport::fixtureBytes;
using testsupport::IsolatedEnv;
using testsupport::readBytes;
using testsupport::texts;
using testsupport::treeContents;
using testsupport::writeBytes;
using testsupport::writeIni;

namespace {

// The release version every test publishes and writes into session records; the messages the tests
// compare quote it, and the "other version" case uses VERSION - 1.
constexpr int VERSION = 9001;
// Upper bound for each qWaitFor in milliseconds, 120 s, long enough for a whole two-step update
// with retries against the local server.
constexpr int WAIT_MS = 120000;

// Leaves a line in the file named by its argument (the command gets "--" in front of it).
const QByteArray MARK_SCRIPT = "#!/bin/sh\nf=\"${1#--}\"\necho ran >> \"$f\"\n";
// Writes its process id next to the file named by its argument and then blocks on a FIFO that
// nobody writes to, until it is stopped.
const QByteArray BLOCK_SCRIPT = "#!/bin/sh\nf=\"${1#--}\"\necho $$ > \"$f.tmp\"\nmv \"$f.tmp\" \"$f\"\n"
                                "exec cat \"$f.fifo\" > /dev/null\n";

// Reads every key of an ini file as a string into a sorted map, so whole files can be compared
// with QCOMPARE; keys inside a group come back as "group/key", as in "Channel/beta".
QMap<QString, QString> iniValues(const QString& path)
{
    QMap<QString, QString> out;
    QSettings s(path, QSettings::IniFormat);
    for (const QString& key : s.allKeys())
        out.insert(key, s.value(key).toString());
    return out;
}

// The user's own settings, placed in the installation's update.ini; the tests expect them to be
// there unchanged after every run, whatever session keys came and went in between.
const QMap<QString, QString> SETTINGS = {{"Channel/beta", "true"}, {"update/streams", "1"}};

// The session record the engine is expected to leave: the version, the work directory, the
// installation directory and the product type the next step handles ("update_linux_x86" in the
// installation after step one, "client_linux_x86" in the work directory).
QMap<QString, QString> sessionValues(const QString& dir, const QString& qf3dir, const QString& type)
{
    return {{"current/version", QString::number(VERSION)},
            {"current/dir", dir},
            {"current/qf3dir", qf3dir},
            {"current/type", type}};
}

// Takes a by value, so the caller's map is not changed; keys of b override the same keys of a. For
// example, merged(SETTINGS, sessionValues(...)) gives the two settings plus the four "current/"
// keys.
QMap<QString, QString> merged(QMap<QString, QString> a, const QMap<QString, QString>& b)
{
    for (auto it = b.begin(); it != b.end(); ++it)
        a.insert(it.key(), it.value());
    return a;
}

// True only when the pid file parses to a positive number and kill with signal 0, which checks for
// the process without signalling it, fails with ESRCH; a missing or empty file, or an EPERM
// failure, gives false.
bool processGone(const QString& pidFile)
{
    bool ok = false;
    const int pid = QString::fromLatin1(readBytes(pidFile)).trimmed().toInt(&ok);
    return ok && pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// One run of the updater: its configuration, the engine and what the engine reported.
struct Run
{
    // Passed to the engine by address; being declared before the engine, it is destroyed after it,
    // so the engine never outlives its configuration.
    Configuration config;
    // The spies below are declared after the engine and so are destroyed before it when a Run goes
    // out of scope.
    std::unique_ptr<UpdateEngine> engine;
    std::unique_ptr<QSignalSpy> messages;
    std::unique_ptr<QSignalSpy> errors;
    std::unique_ptr<QSignalSpy> fatal;
    std::unique_ptr<QSignalSpy> progress;
    std::unique_ptr<QSignalSpy> downloads;
    std::unique_ptr<QSignalSpy> finished;
    std::unique_ptr<QSignalSpy> canceled;

    // productKind goes to m_clientUpdate: the tests use 0 for step one, which assembles the
    // updater, and 1 for step two, which installs the client. The spies attach right after
    // construction, so they see every signal from initialize() on.
    explicit Run(int productKind)
    {
        config.m_clientUpdate = productKind;
        config.m_version = VERSION;
        config.m_clientType = defaultClientType(productKind);
        engine = std::make_unique<UpdateEngine>(&config, nullptr);
        UpdateEngine* e = engine.get();
        messages = std::make_unique<QSignalSpy>(e, &UpdateEngine::message);
        errors = std::make_unique<QSignalSpy>(e, &UpdateEngine::error);
        fatal = std::make_unique<QSignalSpy>(e, &UpdateEngine::fatalError);
        progress = std::make_unique<QSignalSpy>(e, &UpdateEngine::updateProgress);
        downloads = std::make_unique<QSignalSpy>(e, &UpdateEngine::downloadProgress);
        finished = std::make_unique<QSignalSpy>(e, &UpdateEngine::updateFinished);
        canceled = std::make_unique<QSignalSpy>(e, &UpdateEngine::updateCanceled);
    }

    // startUpdate() is called only when initialize() succeeded; a false result does not tell which
    // of the two failed.
    bool start() { return engine->initialize() && engine->startUpdate(); }
    // Spins the event loop until either end signal has fired; false means neither came within
    // WAIT_MS.
    bool waitEnd()
    {
        return QTest::qWaitFor([this] { return finished->count() + canceled->count() > 0; }, WAIT_MS);
    }
    QStringList texts() const { return testsupport::texts(*messages); }
    // The last n messages; qMax keeps the start at 0 when fewer exist, so 2 messages with n = 3
    // gives both.
    QStringList tail(int n) const { return texts().mid(qMax(0, texts().size() - n)); }
};

}  // namespace

// Every test starts from init(): a fresh isolated environment, an installation of the previous
// version, no server faults and an empty release directory for VERSION.
class TestUpdateRun : public QObject
{
    Q_OBJECT

private:
    // One server for all tests (starting one costs a Python start-up); each test publishes its
    // release afresh below it.
    QTemporaryDir m_ServerRoot;
    // Started once in initTestCase and stopped in cleanupTestCase; tests steer it with fault() and
    // read request counts with count(), both reset by clear().
    std::unique_ptr<FaultServer> m_Server;
    // Replaced per test; app() is the installation and tmp() is where the engine creates its work
    // directories.
    std::unique_ptr<IsolatedEnv> m_Env;

    QString install() const { return m_Env->app(); }
    QString srv() const { return m_ServerRoot.path(); }
    // %1 and %2 take the tmp path and the prefix, then .arg(n) fills %3, so workDir(0) is the
    // prefix followed by "0" inside tmp().
    QString workDir(int n) const { return QString("%1/%2%3").arg(m_Env->tmp(), WORK_DIR_PREFIX).arg(n); }

    // An installation of the previous version, with the user's settings next to the updater.
    void makeInstallation()
    {
        writeBytes(install() + "/update", "installed updater");
        writeBytes(install() + "/libupd.so", "updater library, current");
        writeBytes(install() + "/qf3client_linux_x86", "client 1");
        // Differs from the release's libcore.so (30000 bytes against 40000), so it has to be
        // replaced from the packed copy.
        writeBytes(install() + "/lib/libcore.so", fixtureBytes(30000, 1));
        // Same bytes as the release's data/keep.dat; the main test expects this file never to be
        // requested from the server.
        writeBytes(install() + "/data/keep.dat", "already current");
        // This file and olddir below are the two entries the client release deletes.
        writeBytes(install() + "/obsolete.txt", "to go");
        writeBytes(install() + "/olddir/a/b.txt", "to go as well");
        writeIni(install() + "/update.ini", SETTINGS);
    }

    // The client release: replaced, packed, new, current and deleted files and two commands.
    ReleaseFixture clientRelease()
    {
        // The third argument is the same product kind that Run takes: 1 for this client release, 0
        // for the updater release below.
        ReleaseFixture r(srv(), VERSION, 1);
        r.addPlain("bin", "qf3client_linux_x86", "client 2");
        r.addPlain("bin", "pre.sh", MARK_SCRIPT);
        r.addPlain("bin", "post.sh", MARK_SCRIPT);
        // Packed entries are served under a suffixed name, "lib/libcore.so._lzma2_" and
        // "share/readme.txt.gz", as the download counts in the tests show.
        r.addPacked("lib", "lib/libcore.so", fixtureBytes(40000, 2));
        r.addPacked("share", "share/readme.txt", "new in this version", true);
        r.addPlain("data", "data/keep.dat", "already current");
        r.addDelete("obsolete.txt", 0);
        r.addDelete("olddir", 2);
        // __QF3_DIR__ ends up as the installation directory: verifyClientInstalled reads pre-ran
        // and post-ran there, and MARK_SCRIPT strips the leading "--" from its argument.
        r.addCommand("preinstall", "pre.sh", {"linux32", "__QF3_DIR__/pre-ran"});
        // verifyClientInstalled expects post-ran as well, so this entry, with its two platform
        // names, must run here too.
        r.addCommand("postinstall", "post.sh", {"win32::linux32", "__QF3_DIR__/post-ran"});
        return r;
    }

    ReleaseFixture updaterRelease()
    {
        ReleaseFixture r(srv(), VERSION, 0);
        r.addPacked("updater", "update", "new updater");
        r.addPlain("updater", "update_de.qm", "translation");
        // Same content as the installed libupd.so, so step one takes it from the installation; the
        // main test checks that its packed name is never fetched.
        r.addPacked("updater", "libupd.so", "updater library, current");
        return r;
    }

    // Checks one file for each kind of change in the client release plus both command marks; the
    // last check, an exact match with SETTINGS, also proves that step two removed its session
    // keys.
    void verifyClientInstalled()
    {
        QCOMPARE(readBytes(install() + "/qf3client_linux_x86"), QByteArray("client 2"));
        // A plain download does not keep an executable bit, so this checks that the installed
        // client was made executable.
        QVERIFY(QFileInfo(install() + "/qf3client_linux_x86").permissions() & QFile::ExeOwner);
        QCOMPARE(readBytes(install() + "/lib/libcore.so"), fixtureBytes(40000, 2));
        QCOMPARE(readBytes(install() + "/share/readme.txt"), QByteArray("new in this version"));
        QCOMPARE(readBytes(install() + "/data/keep.dat"), QByteArray("already current"));
        QVERIFY(!QFileInfo::exists(install() + "/obsolete.txt"));
        QVERIFY(!QFileInfo::exists(install() + "/olddir"));
        QCOMPARE(readBytes(install() + "/pre-ran"), QByteArray("ran\n"));
        QCOMPARE(readBytes(install() + "/post-ran"), QByteArray("ran\n"));
        QCOMPARE(iniValues(install() + "/update.ini"), SETTINGS);
    }

    // Step two as the new updater runs it: from its work directory, with the session that step
    // one handed over.
    QString prepareStepTwoSession()
    {
        // mkdir fails if the directory already exists, and the function then returns an empty
        // string; callers that care check for that.
        const QString work = workDir(0);
        if (::mkdir(QFile::encodeName(work).constData(), 0700) != 0)
            return QString();
        // The same session step one hands over (the main test compares exactly this map), so the
        // engine believes step one has already run.
        writeIni(work + "/update.ini", merged(SETTINGS, sessionValues(work, install(), "client_linux_x86")));
        // From here on the engine sees the work directory as its own location; cleanup() clears
        // the override.
        setApplicationDirOverride(work);
        return work;
    }

private slots:
    // Skips the whole class when the server or release signing cannot work, rather than letting
    // each test fail.
    void initTestCase()
    {
        if (!testsupport::haveTool("python3"))
            QSKIP("python3 is needed for the local HTTP server");
        if (!testsupport::haveTool("openssl") || !testsupport::haveTool("gzip"))
            QSKIP("openssl and gzip are needed to publish a release");
        // Without the matching private key the engine would reject every published signature.
        if (ReleaseFixture::signingKey().isEmpty())
            QSKIP("this build compiled in a vendor key; no private key to sign test releases");
        QVERIFY(m_ServerRoot.isValid());
        m_Server = std::make_unique<FaultServer>(srv());
        QVERIFY(m_Server->isRunning());
    }

    // Stops the server process the FaultServer owns.
    void cleanupTestCase() { m_Server.reset(); }

    // The order matters: the environment must exist before the installation is written into it,
    // and g_downloadBaseUrl must point at the server before any engine is built.
    void init()
    {
        m_Env = std::make_unique<IsolatedEnv>();
        QVERIFY(m_Env->isValid());
        // Deletes the release published by the previous test; removeRecursively also returns true
        // when the directory does not exist.
        QVERIFY(QDir(srv() + "/" + QString::number(VERSION)).removeRecursively());
        QVERIFY(m_Server->clear());
        // Sends every engine download to the local fault server.
        g_downloadBaseUrl = m_Server->baseUrl();
        setApplicationDirOverride(install());
        makeInstallation();
    }

    // Events are drained first, so queued and deferred work of the last engine finishes while the
    // environment and its directories still exist.
    void cleanup()
    {
        QVERIFY(drainEvents());
        setApplicationDirOverride(QString());
        m_Env.reset();
    }

    // The whole update in two processes' worth of steps: Run(0) builds the new updater in
    // workDir(0) and hands over the session, then Run(1) from there installs the client and
    // removes the work directory.
    void stepOneThenStepTwoUpdateTheInstallation()
    {
        ReleaseFixture updater = updaterRelease();
        QVERIFY(updater.publish());
        ReleaseFixture client = clientRelease();
        QVERIFY(client.publish());
        const auto installedBefore = treeContents(install());

        // Step one, from the installation: the new updater is assembled in a new work directory.
        {
            Run one(0);
            QVERIFY(one.start());
            QVERIFY(one.waitEnd());
            QCOMPARE(one.finished->count(), 1);
            QCOMPARE(one.canceled->count(), 0);
            QCOMPARE(texts(*one.errors), QStringList());
            QCOMPARE(one.engine->state(), int(UpdateEngine::FINISHED));
            QCOMPARE(one.texts().first(), QString("Starting update process for updater"));
            QCOMPARE(one.tail(1), QStringList({"Update successfully finished"}));
            // The last progress report is the whole, 1.0.
            QCOMPARE(one.progress->last().at(0).toReal(), 1.0);
            // The last download poll reports nothing running: three zero counts and false.
            QCOMPARE(one.downloads->last(), (QList<QVariant>{0ULL, 0ULL, 0ULL, false}));
            // The engine has released its task tree once it has finished.
            QVERIFY(one.engine->mainTask() == nullptr);
        }
        QVERIFY(drainEvents());
        const QString work = workDir(0);
        QCOMPARE(readBytes(work + "/update"), QByteArray("new updater"));
        QVERIFY(QFileInfo(work + "/update").permissions() & QFile::ExeOwner);
        QCOMPARE(readBytes(work + "/update_de.qm"), QByteArray("translation"));
        QCOMPARE(readBytes(work + "/libupd.so"), QByteArray("updater library, current"));
        // Proof that the identical libupd.so came from the installation rather than the server.
        QCOMPARE(m_Server->count(updater.fileUrlPath("updater", "libupd.so._lzma2_")), 0);
        // The session went to the new updater; the installation keeps its record until step two
        // has ended well.
        QCOMPARE(iniValues(work + "/update.ini"), merged(SETTINGS, sessionValues(work, install(), "client_linux_x86")));
        QCOMPARE(iniValues(install() + "/update.ini"),
                 merged(SETTINGS, sessionValues(work, install(), "update_linux_x86")));
        // Step one may change only update.ini in the installation; every other entry must be byte
        // for byte as before.
        auto installedNow = treeContents(install());
        installedNow.insert("update.ini", installedBefore.value("update.ini"));
        QCOMPARE(installedNow, installedBefore);

        // Step two, from the work directory, into the installation the session names.
        setApplicationDirOverride(work);
        {
            Run two(1);
            QVERIFY(two.start());
            // Both directories come from the session read during start(): the temporary one is the
            // work directory, the installation is the one recorded as current/qf3dir.
            QCOMPARE(two.config.m_tempDir, work);
            QCOMPARE(two.config.m_installDir, install());
            QVERIFY(two.waitEnd());
            QCOMPARE(two.finished->count(), 1);
            QCOMPARE(texts(*two.errors), QStringList());
            QCOMPARE(two.texts().first(), QString("Previous update session for v. %1 found").arg(VERSION));
            QVERIFY(two.texts().contains("Starting update process for client"));
            QCOMPARE(
                two.tail(3),
                QStringList({"Remove temporary files...", "Temporary files removed.", "Update successfully finished"}));
            QCOMPARE(two.progress->last().at(0).toReal(), 1.0);
        }
        QVERIFY(drainEvents());
        verifyClientInstalled();
        // keep.dat already had the release's content, so it was never downloaded.
        QCOMPARE(m_Server->count(client.fileUrlPath("data", "data/keep.dat")), 0);
        // After success the work directory is gone and tmp() holds nothing at all.
        QVERIFY(!QFileInfo::exists(work));
        QCOMPARE(QDir(m_Env->tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // A step two that fails must leave its work directory for the next run: starting the installed
    // updater again reuses workDir(0) and what it already holds instead of creating a second one.
    void failedStepTwoLeavesNoOrphanedWorkDir()
    {
        ReleaseFixture updater = updaterRelease();
        QVERIFY(updater.publish());
        ReleaseFixture client = clientRelease();
        QVERIFY(client.publish());
        const QString missing = client.fileUrlPath("bin", "qf3client_linux_x86");
        const auto stepOne = [] {
            Run one(0);
            return one.start() && one.waitEnd() && one.finished->count() == 1;
        };
        const auto stepTwo = [this](const QString& work) {
            // The override is put back to the installation afterwards, so the next step one runs
            // from there.
            setApplicationDirOverride(work);
            Run two(1);
            const bool ended = two.start() && two.waitEnd();
            setApplicationDirOverride(install());
            return ended && two.finished->count() == 1;
        };
        const auto workDirs = [this] {
            return QDir(m_Env->tmp()).entryList({WORK_DIR_PREFIX + "*"}, QDir::Dirs | QDir::NoDotAndDotDot);
        };

        QVERIFY(stepOne());
        QVERIFY(drainEvents());
        QCOMPARE(workDirs(), QStringList{WORK_DIR_PREFIX + "0"});
        // 404 for the next 100 requests of the client binary, more than any retries will use, so
        // step two fails.
        QVERIFY(m_Server->fault(missing, "status", 100, "404"));
        QVERIFY(!stepTwo(workDir(0)));
        QVERIFY(drainEvents());

        // The user starts the installed updater again: it continues in the same directory.
        QVERIFY(m_Server->clear());
        QVERIFY(stepOne());
        QVERIFY(drainEvents());
        QCOMPARE(workDirs(), QStringList{WORK_DIR_PREFIX + "0"});
        // The translation fetched by the first step one is reused, so this second step one
        // requests nothing for it.
        QCOMPARE(m_Server->count(updater.fileUrlPath("updater", "update_de.qm")), 0);
        QVERIFY(stepTwo(workDir(0)));
        QVERIFY(drainEvents());
        verifyClientInstalled();
        QCOMPARE(workDirs(), QStringList());
    }

    // "none" runs from the installation with no session; "other" first leaves a stale session of
    // VERSION - 1 in workDir(3) that must be cleaned up before the update starts.
    void stepTwoFromTheInstallation_data()
    {
        QTest::addColumn<QString>("record");
        QTest::newRow("no session") << "none";
        QTest::newRow("session for another version") << "other";
    }

    void stepTwoFromTheInstallation()
    {
        QFETCH(QString, record);
        ReleaseFixture client = clientRelease();
        QVERIFY(client.publish());
        const QString old = workDir(3);
        if (record == "other") {
            QVERIFY(QDir().mkpath(old + "/lib"));
            // A stale packed file in the old directory; the final check that tmp() is empty proves
            // that it, and the directory holding it, were removed.
            writeBytes(old + "/lib/libcore.so._lzma2_", "from the other version");
            const QMap<QString, QString> oldSession = {{"current/version", QString::number(VERSION - 1)},
                                                       {"current/dir", old},
                                                       {"current/qf3dir", install()},
                                                       {"current/type", "client_linux_x86"}};
            writeIni(old + "/update.ini", oldSession);
            writeIni(install() + "/update.ini", merged(SETTINGS, oldSession));
        }
        // The override still points at the installation, so this Run(1) installs the client
        // without any step one.
        Run run(1);
        QVERIFY(run.start());
        QCOMPARE(run.config.m_installDir, install());
        QVERIFY(run.waitEnd());
        QCOMPARE(run.finished->count(), 1);
        QCOMPARE(texts(*run.errors), QStringList());
        if (record == "other")
            QCOMPARE(run.texts().mid(0, 2),
                     QStringList(
                         {QString("Cleanup previous session (v. %1, %2) files...").arg(VERSION - 1).arg(old), "Ok"}));
        else
            QCOMPARE(run.texts().first(), QString("Starting update process for client"));
        verifyClientInstalled();
        QCOMPARE(QDir(m_Env->tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // A work directory with an updater but no update.ini: initialize() must fail with one fatal
    // error and change no file in either directory.
    void stepTwoFromWorkDirWithoutItsSessionWritesNothing()
    {
        ReleaseFixture client = clientRelease();
        QVERIFY(client.publish());
        const QString work = workDir(0);
        QVERIFY(::mkdir(QFile::encodeName(work).constData(), 0700) == 0);
        writeBytes(work + "/update", "new updater");
        setApplicationDirOverride(work);
        const auto workBefore = treeContents(work);
        const auto installBefore = treeContents(install());
        Run run(1);
        QVERIFY(!run.engine->initialize());
        QCOMPARE(run.fatal->count(), 1);
        QVERIFY(drainEvents());
        QCOMPARE(treeContents(work), workBefore);
        QCOMPARE(treeContents(install()), installBefore);
        QCOMPARE(QDir(m_Env->tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{WORK_DIR_PREFIX + "0"});
        // Failing before any network access: not even the release ini was requested.
        QCOMPARE(m_Server->count(client.iniUrlPath()), 0);
    }

    // A failed run keeps what it had already fetched and verified; the next run over the same
    // session requests only what was missing.
    void sessionContinuedReusesVerifiedDownloads()
    {
        ReleaseFixture client = clientRelease();
        // Added under a group that sorts last, so with one stream this is the final download of
        // the plan.
        client.addPlain("zz", "last.bin", fixtureBytes(5000, 3));
        QVERIFY(client.publish());
        const QString work = prepareStepTwoSession();
        QVERIFY(!work.isEmpty());
        const auto installBefore = treeContents(install());
        const QString last = client.fileUrlPath("zz", "last.bin");
        // One download at a time (streams 1), the broken one last: every other file is fetched
        // and verified before the run fails.
        QVERIFY(m_Server->fault(last, "status", 5, "404"));
        {
            Run first(1);
            QVERIFY(first.start());
            QVERIFY(first.waitEnd());
            // A download failure ends through updateCanceled, not updateFinished, and without the
            // user-abort message.
            QCOMPARE(first.canceled->count(), 1);
            QCOMPARE(first.engine->state(), int(UpdateEngine::CANCELED));
            QVERIFY(!first.texts().contains("User aborted update"));
            QVERIFY(first.texts().contains(QString("Unable to download zz/last.bin")));
            QCOMPARE(first.downloads->last(), (QList<QVariant>{0ULL, 0ULL, 0ULL, false}));
            // Brings a canceled engine back to PRE_INIT and inactive.
            first.engine->resetAfterCancel();
            QCOMPARE(first.engine->state(), int(UpdateEngine::PRE_INIT));
            QVERIFY(!first.engine->isActive());
        }
        QVERIFY(drainEvents());
        QCOMPARE(treeContents(install()), installBefore);
        // The session record survives the failure unchanged, which is what lets the next run
        // continue.
        QCOMPARE(iniValues(work + "/update.ini"), merged(SETTINGS, sessionValues(work, install(), "client_linux_x86")));
        const QStringList fetchedOnce = {client.iniUrlPath(),
                                         client.sigUrlPath(),
                                         client.fileUrlPath("bin", "qf3client_linux_x86"),
                                         client.fileUrlPath("bin", "pre.sh"),
                                         client.fileUrlPath("lib", "lib/libcore.so._lzma2_"),
                                         client.fileUrlPath("share", "share/readme.txt.gz")};
        for (const QString& path : fetchedOnce)
            QVERIFY2(m_Server->count(path) == 1, qPrintable(path));
        QCOMPARE(m_Server->count(last), 5);

        QVERIFY(m_Server->clear());
        {
            Run second(1);
            QVERIFY(second.start());
            QCOMPARE(second.texts().first(), QString("Previous update session for v. %1 found").arg(VERSION));
            QVERIFY(second.waitEnd());
            QCOMPARE(second.finished->count(), 1);
            QCOMPARE(texts(*second.errors), QStringList());
        }
        // Not one request for anything fetched before, including the release ini and its
        // signature; only last.bin is requested, once.
        for (const QString& path : fetchedOnce)
            QVERIFY2(m_Server->count(path) == 0, qPrintable(path));
        QCOMPARE(m_Server->count(last), 1);
        verifyClientInstalled();
        QCOMPARE(readBytes(install() + "/last.bin"), fixtureBytes(5000, 3));
        QVERIFY(!QFileInfo::exists(work));
    }

    void badSignatureStopsTheUpdate()
    {
        ReleaseFixture client = clientRelease();
        QVERIFY(client.publish());
        // The signature file as served, under the server root.
        const QString sig = srv() + client.sigUrlPath();
        QByteArray bytes = readBytes(sig);
        // Flipping one bit is enough to make the signature check fail.
        bytes[10] = char(bytes[10] ^ 0x01);
        writeBytes(sig, bytes);
        const QString work = prepareStepTwoSession();
        const auto installBefore = treeContents(install());
        Run run(1);
        QVERIFY(run.start());
        QVERIFY(run.waitEnd());
        QCOMPARE(run.canceled->count(), 1);
        QVERIFY(run.texts().contains("Could not verify the product ini file. Aborting"));
        QVERIFY(!run.texts().contains("User aborted update"));
        // The run must stop before planning, so no planning message may appear.
        for (const QString& text : run.texts())
            QVERIFY2(!text.startsWith("Compiling download and replace list"), qPrintable(text));
        QCOMPARE(treeContents(install()), installBefore);
        // The work directory and its session remain for a later run.
        QVERIFY(QFileInfo(work).isDir());
    }

    void cancelDuringDownloads_data()
    {
        QTest::addColumn<int>("streams");
        QTest::addColumn<bool>("userAborted");
        // One running download ends Cancelled; with several, the others end Failed as siblings.
        QTest::newRow("one download running") << 1 << true;
        QTest::newRow("two downloads running") << 2 << false;
    }

    void cancelDuringDownloads()
    {
        QFETCH(int, streams);
        QFETCH(bool, userAborted);
        ReleaseFixture client = clientRelease();
        QVERIFY(client.publish());
        const QString work = prepareStepTwoSession();
        // Sets how many downloads run at once for this case.
        writeIni(work + "/update.ini", {{"update/streams", QString::number(streams)}});
        const auto installBefore = treeContents(install());
        // The first downloads in plan order hang after a few bytes.
        const QStringList first = {client.fileUrlPath("bin", "post.sh"), client.fileUrlPath("bin", "pre.sh")};
        for (const QString& path : first)
            QVERIFY(m_Server->fault(path, "stall", 1, "10"));
        Run run(1);
        QVERIFY(run.start());
        // The engine polls the running downloads once a second.
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (const QList<QVariant>& poll : *run.downloads) {
                    if (poll.at(3).toBool() && poll.at(1).toULongLong() > 0)
                        return true;
                }
                return false;
            },
            WAIT_MS));
        // Waits until the first streams paths have each been requested, so the cancel meets
        // exactly streams running downloads.
        QVERIFY(QTest::qWaitFor(
            [&] {
                int started = 0;
                for (int i = 0; i < streams; ++i)
                    started += m_Server->count(first.at(i));
                return started == streams;
            },
            WAIT_MS));
        run.engine->cancelUpdate();
        QVERIFY(run.waitEnd());
        QCOMPARE(run.canceled->count(), 1);
        QCOMPARE(run.finished->count(), 0);
        QCOMPARE(run.texts().contains("User aborted update"), userAborted);
        if (userAborted)
            QCOMPARE(run.texts().last(), QString("User aborted update"));
        QCOMPARE(run.engine->state(), int(UpdateEngine::CANCELED));
        run.engine->resetAfterCancel();
        QVERIFY(!run.engine->isActive());
        QCOMPARE(treeContents(install()), installBefore);
        // Cancelling keeps the session's ini in the work directory.
        QVERIFY(QFileInfo(work + "/update.ini").exists());
    }

    void stalledDownloadIsRetriedByThePolls()
    {
        ReleaseFixture client = clientRelease();
        QVERIFY(client.publish());
        prepareStepTwoSession();
        const QString stalled = client.fileUrlPath("bin", "qf3client_linux_x86");
        // One reply stalls after 3 bytes; only the polls can notice it.
        QVERIFY(m_Server->fault(stalled, "stall", 1, "3"));
        Run run(1);
        QVERIFY(run.start());
        QVERIFY(run.engine->isActive());
        QVERIFY(run.waitEnd());
        QCOMPARE(run.finished->count(), 1);
        QVERIFY(!run.engine->isActive());
        // Nothing but the polls notices a download that stopped moving; it is fetched again.
        QCOMPARE(m_Server->count(stalled), 2);
        // A stall is detected only after STALL_POLLS polls without progress, so at least that many
        // polls were reported.
        QVERIFY(run.downloads->count() >= DownloadTaskSpecification::STALL_POLLS);
        verifyClientInstalled();
    }

    void cancelDuringReplacementRollsBack()
    {
        ReleaseFixture client = clientRelease();
        // Eight installed files that the release replaces with different content, plus four new
        // files in a new directory, so that the replacement is still busy when the cancel arrives.
        for (int i = 0; i < 8; ++i) {
            writeBytes(install() + QString("/many/f%1.bin").arg(i), fixtureBytes(20000, 100 + i));
            client.addPlain("many", QString("many/f%1.bin").arg(i), fixtureBytes(20000, 200 + i));
        }
        for (int i = 0; i < 4; ++i)
            client.addPlain("many", QString("many/new/n%1.bin").arg(i), fixtureBytes(1000, 300 + i));
        QVERIFY(client.publish());
        prepareStepTwoSession();
        Run run(1);
        // The window's abort arrives through the event loop, here once a few files are in.
        int replacing = 0;
        // The cancel is queued, not called directly, so it runs from the event loop after this
        // message handler returns, as an abort from the window would.
        connect(run.engine.get(), &UpdateEngine::message, this, [&](const QString& text) {
            if (text.startsWith("add/replace") && ++replacing == 4)
                QMetaObject::invokeMethod(run.engine.get(), "cancelUpdate", Qt::QueuedConnection);
        });
        QVERIFY(run.start());
        QVERIFY(run.waitEnd());
        // More files may be replaced before the queued cancel is handled, hence at least 4.
        QVERIFY(replacing >= 4);
        QCOMPARE(run.canceled->count(), 1);
        QVERIFY(run.texts().contains("rolling back file updates"));
        QCOMPARE(run.texts().last(), QString("User aborted update"));
        QVERIFY(drainEvents());
        // Every installed file has its previous content, nothing the stage added is left, and no
        // later stage ran. (What the pre-install command wrote is not the replacement's to undo.)
        QCOMPARE(readBytes(install() + "/qf3client_linux_x86"), QByteArray("client 1"));
        QCOMPARE(readBytes(install() + "/lib/libcore.so"), fixtureBytes(30000, 1));
        for (int i = 0; i < 8; ++i)
            QCOMPARE(readBytes(install() + QString("/many/f%1.bin").arg(i)), fixtureBytes(20000, 100 + i));
        // Files and directories the replacement created are removed again, and the deletions and
        // the post-install command never ran.
        QVERIFY(!QFileInfo::exists(install() + "/many/new"));
        QVERIFY(!QFileInfo::exists(install() + "/share"));
        QVERIFY(!QFileInfo::exists(install() + "/pre.sh"));
        QCOMPARE(readBytes(install() + "/obsolete.txt"), QByteArray("to go"));
        QVERIFY(!QFileInfo::exists(install() + "/post-ran"));
    }

    // The engine is destroyed in three phases while work of its own is still running: hashing
    // during planning, a stalled download, and a blocked pre-install command.
    void engineGoesWhilePoolWorkRuns_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::newRow("planning") << "planning";
        QTest::newRow("downloading") << "downloading";
        QTest::newRow("install command") << "install command";
    }

    void engineGoesWhilePoolWorkRuns()
    {
        QFETCH(QString, phase);
        ReleaseFixture client = clientRelease();
        if (phase == "planning") {
            // Enough current files that the planner is still hashing when the engine goes.
            for (int i = 0; i < 64; ++i) {
                // Each file is 1 << 20 bytes (1 MiB) and identical on both sides, so the planner
                // has 64 MiB to hash and is still hashing when the engine goes.
                const QByteArray content = fixtureBytes(1 << 20, 500 + i);
                writeBytes(install() + QString("/big/b%1.bin").arg(i), content);
                client.addPlain("big", QString("big/b%1.bin").arg(i), content);
            }
        }
        const QString pidFile = install() + "/blocker";
        if (phase == "install command") {
            client.addPlain("bin", "block.sh", BLOCK_SCRIPT);
            client.addCommand("preinstall", "block.sh", {"linux32", "__QF3_DIR__/blocker"});
            // Nobody opens the FIFO for writing, so the script's cat blocks on opening it until
            // the process is killed.
            QCOMPARE(::mkfifo(QFile::encodeName(pidFile + ".fifo").constData(), 0600), 0);
        }
        QVERIFY(client.publish());
        prepareStepTwoSession();
        if (phase == "downloading")
            QVERIFY(m_Server->fault(client.fileUrlPath("bin", "post.sh"), "stall", 1, "10"));

        auto run = std::make_unique<Run>(1);
        QVERIFY(run->start());
        if (phase == "planning") {
            QVERIFY(QTest::qWaitFor(
                [&] { return run->texts().contains("Compiling download and replace list for client"); }, WAIT_MS));
        } else if (phase == "downloading") {
            QVERIFY(
                QTest::qWaitFor([&] { return m_Server->count(client.fileUrlPath("bin", "post.sh")) == 1; }, WAIT_MS));
        } else {
            // BLOCK_SCRIPT writes the pid to a temporary file and renames it, so a nonempty pid
            // file always holds the whole number.
            QVERIFY(QTest::qWaitFor([&] { return QFileInfo(pidFile).size() > 0; }, WAIT_MS));
        }
        // Neither end signal may have fired yet; the engine must still be in the middle of its
        // work.
        QCOMPARE(run->finished->count() + run->canceled->count(), 0);
        // What the window's end does to the engine: quit after a restart request, a fatal error
        // or a close.
        run.reset();
        if (phase == "install command")
            QVERIFY2(processGone(pidFile), "the install command outlived the engine");
        QVERIFY(drainEvents());
    }
};

// Runs the tests under a QCoreApplication; no GUI is needed.
QTEST_GUILESS_MAIN(TestUpdateRun)
#include "tst_updaterun.moc"

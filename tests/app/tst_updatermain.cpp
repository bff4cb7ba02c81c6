// The program as a whole, in real processes: exit codes, the clean-up of leftovers, the
// single-instance hand-over with the real `update` executable, a whole step-two update ending in
// the client's start, and the force-update marker of a user whose /tmp another user prepared.
#include "globals.h"
#include "username.h"

#include "UpdateMessage.pb.h"

#include "childprocess.h"
#include "clientstart.h"
#include "faultserver.h"
#include "fileutil.h"
#include "isolatedenv.h"
#include "qtfiles.h"
#include "recorderscript.h"
#include "releasefixture.h"
#include "versionserverprocess.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::IsolatedEnv;
using testsupport::readBytes;
using testsupport::relativePaths;
using testsupport::treeContents;
using testsupport::writeBytes;

namespace {
constexpr int VERSION = 8123;

// A version reply that names version for the Stable channel.
QByteArray stableVersionReply(int version)
{
    com::quillfern::update::Versions v;
    v.set_licenseagreementid(1);
    auto* channel = v.add_channels();
    channel->set_name("stable");
    channel->set_version_number(version);
    channel->set_version_string("v" + std::to_string(version));
    const std::string s = v.SerializeAsString();
    return QByteArray(s.data(), int(s.size()));
}

// A process that is stopped (killed) when the test is done with it.
class Running
{
public:
    Running(const QString& program, const QStringList& args, const QProcessEnvironment& env)
    {
        m_Process.setProcessEnvironment(env);
        m_Process.start(program, args);
    }
    ~Running()
    {
        if (m_Process.state() != QProcess::NotRunning) {
            m_Process.kill();
            m_Process.waitForFinished();
        }
    }
    QProcess& process() { return m_Process; }
    bool running() const { return m_Process.state() != QProcess::NotRunning; }

private:
    QProcess m_Process;
};
}  // namespace

class TestUpdaterMain : public QObject
{
    Q_OBJECT

    QTemporaryDir m_ServerRoot;
    std::unique_ptr<FaultServer> m_Server;
    std::unique_ptr<IsolatedEnv> m_Env;

    QString logDir() const { return m_Env->tmp() + "/quillfern_update_log"; }
    QString lockFile() const { return m_Env->app() + "/.qf3update-lock"; }
    QStringList workDirs() const { return QDir(m_Env->tmp()).entryList({"quillfern_temp_*"}, QDir::Dirs); }
    // The window text of a run that may not work on the installation.
    QString cannotUpdate(const QString& reason) const
    {
        return QString("Error|The installation %1 cannot be updated: %2.").arg(m_Env->app(), reason);
    }
    void switchLogOn() { writeBytes(m_Env->tmp() + "/qf3_update_log", QByteArray()); }
    // The client's force-update markers, which only a run that may update removes.
    const QStringList MARKERS = {"qf3_force_update", "qf3_force_update_check"};
    // Makes member 4244 of group 4250 the runner in a set-group-ID installation of root's and the
    // group's, with its own home and configuration directories and a temporary directory everyone
    // may write. False where a directory could not be given its rights.
    bool makeGroupInstallation()
    {
        for (const QString& d : {m_Env->home(), m_Env->config()}) {
            if (::chown(QFile::encodeName(d).constData(), 4244, 4244) != 0)
                return false;
        }
        const QByteArray install = QFile::encodeName(m_Env->app());
        return ::chmod(QFile::encodeName(m_Env->root()).constData(), 0755) == 0 &&
            ::chmod(QFile::encodeName(m_Env->tmp()).constData(), 01777) == 0 &&
            ::chown(install.constData(), 0, 4250) == 0 && ::chmod(install.constData(), 02775) == 0;
    }

    // A run that told its refusal in a box stays open, idle, until it is ended: it is ended as the
    // session's end would end it, so that what it left is looked at once it can change no more.
    void endAfterTheBox(Running& run)
    {
        if (run.running())
            QCOMPARE(::kill(pid_t(run.process().processId()), SIGTERM), 0);
        QVERIFY(run.process().waitForFinished(60000));
        QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    }

    void writeMarkers()
    {
        for (const QString& name : MARKERS)
            writeBytes(m_Env->tmp() + "/" + name, QByteArray());
    }
    QStringList markers() const
    {
        QStringList present;
        for (const QString& name : MARKERS) {
            if (QFileInfo::exists(m_Env->tmp() + "/" + name))
                present << name;
        }
        return present;
    }

    // The texts of every log file, by file name.
    QMap<QString, QString> logs() const
    {
        QMap<QString, QString> out;
        for (const QString& name : QDir(logDir()).entryList(QDir::Files))
            out.insert(name, QString::fromUtf8(readBytes(logDir() + "/" + name)));
        return out;
    }
    int logsContaining(const QString& text) const
    {
        int n = 0;
        for (const QString& log : logs())
            n += log.contains(text) ? 1 : 0;
        return n;
    }

    // Whether a log of the run says that the updater started the client's start script in the
    // installation.
    bool clientStartLogged() const
    {
        QStringList lines;
        for (const QString& log : logs())
            lines += log.split('\n');
        return testsupport::clientStartSaid(lines, m_Env->app() + "/qf3client_runscript.sh");
    }
    // For a check, once the updater has ended with its log on, that the client did not start: no
    // log says the updater started it, and its record is neither there nor being written.
    bool clientNotStarted(const QString& record) const
    {
        return !clientStartLogged() && !QFileInfo::exists(record) && !QFileInfo::exists(record + ".part");
    }

    QProcessEnvironment env() const
    {
        QProcessEnvironment e = testsupport::childEnvironment();
        e.insert("TMPDIR", m_Env->tmp());
        e.insert("HOME", m_Env->home());
        e.insert("QF3_CONFIG_DIR", m_Env->config());
        e.insert("DRIVER_APP_DIR", m_Env->app());
        e.insert("QT_QPA_PLATFORM", "offscreen");
        return e;
    }

    testsupport::ChildResult runDriver(const QStringList& args, const QMap<QString, QString>& vars = {})
    {
        QProcessEnvironment e = env();
        for (auto it = vars.begin(); it != vars.end(); ++it)
            e.insert(it.key(), it.value());
        return testsupport::runChild(UPDATER_DRIVER, args, e, {}, 120000);
    }

    // The real program, copied into the test's updater directory: it works on its own directory.
    QString installRealUpdater()
    {
        const QString copy = m_Env->app() + "/update";
        if (!QFile::copy(UPDATE_PROGRAM, copy))
            return QString();
        QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return copy;
    }

    // Step one's hand-over as step two finds it: the updater copied into the session's work
    // directory, whose update.ini names the installation, and the installation's lock file that
    // step one holds. Returns the work directory, empty on failure; record receives the session as
    // step one recorded it in the installation's update.ini too.
    QString handedOverWorkDir(QByteArray* record)
    {
        const QString work = m_Env->tmp() + "/quillfern_temp_0";
        if (::mkdir(QFile::encodeName(work).constData(), 0700) != 0)
            return QString();
        *record = QString("[current]\nversion=5\ndir=%1\nqf3dir=%2\ntype=client_linux_x86\n")
                      .arg(work, m_Env->app())
                      .toUtf8();
        writeBytes(work + "/update.ini", *record);
        const QString copy = work + "/update";
        if (!QFile::copy(UPDATER_DRIVER, copy))
            return QString();
        QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        writeBytes(lockFile(), QByteArray());
        return work;
    }

    // Runs the updater on the test's installation as start says: "step one" or "step two" from the
    // installation, or "step two from its work directory", the copy that handedOverWorkDir made,
    // started holding the installation's lock and told so, as step one starts it.
    testsupport::ChildResult runStarted(const QString& start, const QString& work,
                                        const QMap<QString, QString>& vars = {})
    {
        if (start == "step one")
            return runDriver({"client_linux_x86", "5"}, vars);
        const QStringList stepTwo = {"--clientupdate", "client_linux_x86", "5", "#"};
        if (start == "step two")
            return runDriver(stepTwo, vars);
        // The copy's own directory is its application directory, as for the real hand-over.
        QProcessEnvironment e = env();
        e.remove("DRIVER_APP_DIR");
        for (auto it = vars.begin(); it != vars.end(); ++it)
            e.insert(it.key(), it.value());
        const QStringList holdingTheLock = {
            "sh", "-c", "exec 9<>\"$1\" && flock -n 9 && shift && QF3_INSTALLATION_LOCK_FD=9 exec \"$@\"", "sh",
            lockFile()};
        return testsupport::runChild(work + "/update", stepTwo, e, holdingTheLock, 120000);
    }

    // The Alpha channel with a file server that refuses every connection: an update started with
    // it fails, and the failure boxes keep the program open until it is stopped.
    void useUnreachableServer()
    {
        writeBytes(m_Env->config() + "/update.ini", "[Channel]\nalpha=http://127.0.0.1:1/\n");
    }

    // Publishes the client's release of VERSION (the client and a pre-install command pre.sh with
    // the given script and arguments) on the Alpha channel; the installation holds client 1.
    bool publishWithPreinstall(const QByteArray& script, const QStringList& args)
    {
        if (!QDir(m_ServerRoot.path() + "/" + QString::number(VERSION)).removeRecursively())
            return false;
        ReleaseFixture release(m_ServerRoot.path(), VERSION, 1);
        release.addPlain("bin", "qf3client_linux_x86", "client 2");
        release.addPlain("bin", "pre.sh", script);
        release.addCommand("preinstall", "pre.sh", args);
        if (!release.publish())
            return false;
        writeBytes(m_Env->config() + "/update.ini", ("[Channel]\nalpha=" + m_Server->baseUrl() + "\n").toUtf8());
        writeBytes(m_Env->app() + "/qf3client_linux_x86", "client 1");
        return true;
    }

    // Makes what steps say, relative to the test's root: "dir:D", "file:F", "node:N=fifo|socket",
    // "mode:P=octal", "owner:P=uid:gid", "acl:P=entries" (setfacl -m), and "link:L=T", a link to T
    // (relative to the test's root unless absolute).
    void plant(const QStringList& steps)
    {
        for (const QString& step : steps) {
            const int colon = step.indexOf(':');
            const QString what = step.left(colon);
            const QStringList args = step.mid(colon + 1).split('=');
            const QString path = m_Env->root() + "/" + args.first();
            if (what == "dir") {
                QVERIFY(QDir().mkpath(path));
            } else if (what == "file") {
                writeBytes(path, "planted\n");
            } else if (what == "node") {
                const mode_t type = args.at(1) == "fifo" ? S_IFIFO : S_IFSOCK;
                QVERIFY(::mknod(QFile::encodeName(path).constData(), type | 0600, 0) == 0);
            } else if (what == "mode") {
                QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(args.at(1).toInt(nullptr, 8))) == 0);
            } else if (what == "owner") {
                const QStringList ids = args.at(1).split(':');
                QVERIFY(::lchown(QFile::encodeName(path).constData(), uid_t(ids.at(0).toInt()),
                                 gid_t(ids.at(1).toInt())) == 0);
            } else if (what == "acl") {
                if (QStandardPaths::findExecutable("setfacl").isEmpty())
                    QSKIP("needs setfacl (package acl)");
                QCOMPARE(testsupport::runChild("setfacl", {"-m", args.at(1), path}, env()).exitCode, 0);
            } else {
                QCOMPARE(what, QString("link"));
                const QString target = args.at(1).startsWith('/') ? args.at(1) : m_Env->root() + "/" + args.at(1);
                QVERIFY(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) == 0);
            }
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_ServerRoot.isValid());
        if (testsupport::haveTool("python3") && testsupport::haveTool("openssl") && testsupport::haveTool("gzip") &&
            !ReleaseFixture::signingKey().isEmpty()) {
            m_Server = std::make_unique<FaultServer>(m_ServerRoot.path());
            QVERIFY(m_Server->isRunning());
        }
    }

    void cleanupTestCase() { m_Server.reset(); }

    void init()
    {
        m_Env = std::make_unique<IsolatedEnv>();
        QVERIFY(m_Env->isValid());
    }

    void cleanup() { m_Env.reset(); }

    void rejectedCommandLineEndsWithOneBeforeAnyWindow()
    {
        switchLogOn();
        const auto run = runDriver({"client_linux_x86", "12a"});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.values().value("box"), QString("Error|Invalid version nr (12a)"));
        QVERIFY(!run.values().contains("shown"));
        const QStringList all = logs().values();
        QCOMPARE(all.size(), 1);
        const QStringList lines = all[0].split('\n', Qt::SkipEmptyParts);
        const int started = all[0].indexOf("\t|\tDebug\t|\tQuillfern updater started\n");
        QVERIFY(started >= 0);
        QVERIFY(all[0].indexOf("\t|\tDebug\t|\tRemoving old files done\n") > started);
        QVERIFY(lines.last().endsWith("\t|\tWarning\t|\tFailed to parse command line options, aborting"));
    }

    void leftoversOfEarlierUpdatesAreRemoved_data()
    {
        QTest::addColumn<bool>("otherContentInOld");
        QTest::newRow("old holds only leftovers") << false;
        QTest::newRow("old holds something else") << true;
    }

    void leftoversOfEarlierUpdatesAreRemoved()
    {
        QFETCH(bool, otherContentInOld);
        const QString app = m_Env->app();
        const QStringList gone = {"_old_update",
                                  "_old_libqgif.so",
                                  "libQtCore.so.4",
                                  "libQtSql.so.4",
                                  "old/_old_libQt5Core.so.5",
                                  "old/_old_libsqlite.so",
                                  "old/libQtGui.so.4",
                                  "imageformats/_old_libqjpeg.so",
                                  "accessible/_old_libqtaccessiblewidgets.so",
                                  "sqldrivers/_old_libsqlite.so"};
        QStringList kept = {"update", "libQt5Core.so.5", "_old_notlisted.so", "imageformats/libqjpeg.so",
                            "imageformats/libQtCore.so.4"};
        if (otherContentInOld)
            kept << "old/user-notes.txt";
        for (const QString& f : gone + kept)
            writeBytes(app + "/" + f, "x");
        // old/libQtGui.so.4 is no leftover by name in "old" (only "_old_" copies are): it stays
        // and keeps "old" too.
        kept << "old/libQtGui.so.4";
        const auto run = runDriver({"client_linux_x86", "12a"});
        QCOMPARE(run.exitCode, 1);
        for (const QString& f : gone) {
            if (f == "old/libQtGui.so.4")
                continue;
            QVERIFY2(!QFileInfo::exists(app + "/" + f), qPrintable(f));
        }
        for (const QString& f : kept)
            QVERIFY2(QFileInfo::exists(app + "/" + f), qPrintable(f));
        QVERIFY(QFileInfo::exists(app + "/old"));
    }

    void emptiedOldDirectoryGoes()
    {
        writeBytes(m_Env->app() + "/old/_old_update", "x");
        writeBytes(m_Env->app() + "/old/_old_libqjpeg.so", "x");
        const auto run = runDriver({"client_linux_x86", "12a"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY(!QFileInfo::exists(m_Env->app() + "/old"));
    }

    void invalidProxyEndsWithTwo()
    {
        writeBytes(m_Env->app() + "/update.ini", "[update]\nproxy=\"http://\"\n");
        const auto run = runDriver({"client_linux_x86", "5"});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.values().value("box"), QString("Error|'http://' is an invalid proxy specification"));
    }

    // Root's installation that root's group 0 may write too is root's to update: no refusal; so is
    // one below a directory that everyone may write with the sticky bit (such as /tmp), one whose
    // directories below the top root's group 0 may write, one whose ACLs let only root and group 0
    // write (or name another user whom the mask allows no write), one with a link to nothing yet
    // where only root may make it, and a temporary directory reached through root's own link in a
    // directory everyone may write.
    void closingBeforeTheStartEndsWithZero_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("markersRemoved");
        QTest::addColumn<int>("installationMode");
        // Of the directory the installation and the temporary directory lie in (root's).
        QTest::addColumn<int>("aboveMode");
        // Of root's directories data/ and data/levels/ in the installation; 0: there are none.
        QTest::addColumn<int>("subdirMode");
        QTest::addColumn<QStringList>("made");  // before the run, as plant() makes it
        QTest::addColumn<QString>("tmpdir");  // TMPDIR relative to the test's root; empty: tmp
        const QStringList stepOne = {"--nouser", "client_linux_x86", "5", "#"};
        const QStringList stepTwo = {"--clientupdate", "client_linux_x86", "5", "#"};
        const QStringList none;
        QTest::newRow("step one") << stepOne << true << 0755 << 0700 << 0 << none << "";
        QTest::newRow("step two") << stepTwo << false << 0755 << 0700 << 0 << none << "";
        QTest::newRow("step one, root's group may write") << stepOne << true << 0775 << 0700 << 0775 << none << "";
        QTest::newRow("step two, root's group may write") << stepTwo << false << 0775 << 0700 << 0775 << none << "";
        // Where everyone may add entries to the directory above, nobody but root may take or
        // rename root's.
        QTest::newRow("step one, below a sticky directory everyone may write")
            << stepOne << true << 0755 << 01777 << 0775 << none << "";
        QTest::newRow("step two, below a sticky directory everyone may write")
            << stepTwo << false << 0755 << 01777 << 0775 << none << "";
        for (const bool one : {true, false}) {
            const QStringList args = one ? stepOne : stepTwo;
            const char* step = one ? "step one" : "step two";
            QTest::addRow("%s, an ACL lets root and group 0 write data/", step)
                << args << one << 0755 << 0700 << 0775 << QStringList{"acl:app/data=u:0:rwx,g:0:rwx"} << "";
            QTest::addRow("%s, an ACL names 4243 for data/, but its mask allows no write", step)
                << args << one << 0755 << 0700 << 0775 << QStringList{"acl:app/data=u:4243:rwx,m:r-x"} << "";
            QTest::addRow("%s, a default ACL gives root and group 0 write in data/", step)
                << args << one << 0755 << 0700 << 0775 << QStringList{"acl:app/data=d:u:0:rwx,d:g:0:rwx"} << "";
            // The installation's group bits are the mask of its ACL, which gives its group no write.
            QTest::addRow("%s, group 4250's installation whose ACL gives write to group 0 alone", step)
                << args << one << 0755 << 0700 << 0 << QStringList{"owner:app=0:4250", "acl:app=g::r-x,g:0:rwx"} << "";
            QTest::addRow("%s, group 4250's data/catalog.dat that the group may only read", step)
                << args << one << 0755 << 0700 << 0775
                << QStringList{"file:app/data/catalog.dat", "owner:app/data/catalog.dat=0:4250",
                               "mode:app/data/catalog.dat=644"}
                << "";
            QTest::addRow("%s, a link in the tree to nothing yet, where only root may make it", step)
                << args << one << 0755 << 0700 << 0775 << QStringList{"link:app/data/later=later"} << "";
            QTest::addRow("%s, TMPDIR leads through root's link where every user may write", step)
                << args << one << 0755 << 0755 << 0775
                << QStringList{"dir:sticky", "mode:sticky=1777", "link:sticky/tmp=tmp"} << "sticky/tmp";
        }
    }

    void closingBeforeTheStartEndsWithZero()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, markersRemoved);
        QFETCH(int, installationMode);
        QFETCH(int, aboveMode);
        QFETCH(int, subdirMode);
        QFETCH(QStringList, made);
        QFETCH(QString, tmpdir);
        const QByteArray install = QFile::encodeName(m_Env->app());
        if (::geteuid() == 0)
            QVERIFY(::chown(install.constData(), 0, 0) == 0);
        QVERIFY(::chmod(install.constData(), mode_t(installationMode)) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_Env->root()).constData(), mode_t(aboveMode)) == 0);
        if (subdirMode != 0) {
            for (const char* sub : {"/data", "/data/levels"}) {
                const QByteArray path = QFile::encodeName(m_Env->app() + QString(sub));
                QVERIFY(::mkdir(path.constData(), 0700) == 0);
                QVERIFY(::chmod(path.constData(), mode_t(subdirMode)) == 0);
            }
        }
        plant(made);
        if (QTest::currentTestFailed())
            return;
        writeBytes(m_Env->tmp() + "/qf3_force_update", QByteArray());
        writeBytes(m_Env->tmp() + "/qf3_force_update_check", QByteArray());
        QMap<QString, QString> vars = {{"DRIVER_CLOSE_ON_SHOW", "1"}};
        if (!tmpdir.isEmpty())
            vars.insert("TMPDIR", m_Env->root() + "/" + tmpdir);
        const auto run = runDriver(args, vars);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.values().value("shown"), QString("1"));
        QVERIFY(!run.values().contains("box"));
        QCOMPARE(QFileInfo::exists(m_Env->tmp() + "/qf3_force_update"), !markersRemoved);
        QCOMPARE(QFileInfo::exists(m_Env->tmp() + "/qf3_force_update_check"), !markersRemoved);
        // Closed before the start: no session was recorded.
        QVERIFY(!QFileInfo::exists(m_Env->app() + "/update.ini"));
    }

    void secondStartOfTheRealProgramEndsWithZero()
    {
        const QString update = installRealUpdater();
        QVERIFY(!update.isEmpty());
        useUnreachableServer();
        switchLogOn();
        Running first(update, {"client_linux_x86", "5"}, env());
        // Once its command line is read, the first one holds the name.
        QTRY_VERIFY_WITH_TIMEOUT(logsContaining("parseCommandLineOptions") == 1, 60000);

        const auto second = testsupport::runChild(update, {"client_linux_x86", "5"}, env());
        QVERIFY(second.finished);
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(logsContaining("Detected other instance running, aborting"), 1);
        QCOMPARE(logsContaining("parseCommandLineOptions"), 1);
        QCOMPARE(logs().size(), 2);
        QVERIFY(first.running());
    }

    void realProgramsStartedTogetherLeaveOne()
    {
        const QString update = installRealUpdater();
        QVERIFY(!update.isEmpty());
        useUnreachableServer();
        switchLogOn();
        const int n = 4;
        std::vector<std::unique_ptr<Running>> all;
        for (int i = 0; i < n; ++i)
            all.push_back(std::make_unique<Running>(update, QStringList({"client_linux_x86", "5"}), env()));
        const auto ended = [&] {
            int count = 0;
            for (auto& p : all)
                count += p->running() ? 0 : 1;
            return count;
        };
        QTRY_VERIFY_WITH_TIMEOUT(ended() == n - 1, 60000);
        for (auto& p : all) {
            if (!p->running()) {
                QCOMPARE(p->process().exitStatus(), QProcess::NormalExit);
                QCOMPARE(p->process().exitCode(), 0);
            }
        }
        QTRY_VERIFY_WITH_TIMEOUT(logsContaining("onStartUpdate") == 1, 60000);
        QCOMPARE(logsContaining("Detected other instance running, aborting"), n - 1);
        QCOMPARE(ended(), n - 1);
    }

    void wholeStepTwoStartsTheClient()
    {
        if (!m_Server)
            QSKIP("needs python3, openssl, gzip and a signing key for the local release server");
        QVERIFY(QDir(m_ServerRoot.path() + "/" + QString::number(VERSION)).removeRecursively());
        ReleaseFixture release(m_ServerRoot.path(), VERSION, 1);
        release.addPlain("bin", "qf3client_linux_x86", "client 2");
        release.addPacked("lib", "lib/libcore.so", testsupport::fixtureBytes(20000, 3));
        QVERIFY(release.publish());
        writeBytes(m_Env->config() + "/update.ini", ("[Channel]\nalpha=" + m_Server->baseUrl() + "\n").toUtf8());
        const QString install = m_Env->app();
        writeBytes(install + "/qf3client_linux_x86", "client 1");
        const QString record = m_Env->root() + "/record";
        QVERIFY(writeRecorderScript(install + "/qf3client_runscript.sh", record));
        switchLogOn();

        const auto run = runDriver({"--clientupdate", "client_linux_x86", QString::number(VERSION), "#"});
        QVERIFY(run.finished);
        QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        QVERIFY2(!run.values().contains("box"), qPrintable(run.out));
        QCOMPARE(readBytes(install + "/qf3client_linux_x86"), QByteArray("client 2"));
        QCOMPARE(readBytes(install + "/lib/libcore.so"), testsupport::fixtureBytes(20000, 3));
        // The account of the start that the checks of a client not started go by.
        QVERIFY(clientStartLogged());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 20000);
        QCOMPARE(recordedLines(record), QStringList({install, "0"}));
        // Step two's clean-up: no work directory left.
        QCOMPARE(QDir(m_Env->tmp()).entryList({"quillfern_temp_*"}, QDir::Dirs), QStringList());
    }

    // Step two is started to finish its session on an installation that it inherits locked from
    // step one; found taken by another updater all the same, it says so in its window and log
    // and ends as a failure, touching nothing.
    void stepTwoFindingTheInstallationTakenFails()
    {
        const QString install = m_Env->app();
        writeBytes(install + "/qf3client_linux_x86", "client 1");
        const QString work = m_Env->tmp() + "/quillfern_temp_0";
        QVERIFY(QDir().mkpath(work));
        writeBytes(
            work + "/update.ini",
            QString("[current]\nversion=5\ndir=%1\nqf3dir=%2\ntype=client_linux_x86\n").arg(work, install).toUtf8());
        switchLogOn();
        Running holder(
            "sh",
            {"-c", "exec 9>\"$1\" && flock 9 && echo locked && exec sleep 600", "sh", install + "/.qf3update-lock"},
            env());
        QVERIFY(holder.process().waitForReadyRead(10000));
        QCOMPARE(holder.process().readAll(), QByteArray("locked\n"));

        const auto run = runDriver({"--clientupdate", "client_linux_x86", "5", "#"}, {{"DRIVER_APP_DIR", work}});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 2);
        const QString text = QString("Another updater is working on the installation %1.").arg(install);
        QCOMPARE(run.values().value("box"), "Error|" + text);
        QCOMPARE(logsContaining("Another updater is working on the installation"), 1);
        QCOMPARE(logsContaining("onStartUpdate"), 0);
        QCOMPARE(readBytes(install + "/qf3client_linux_x86"), QByteArray("client 1"));
        QVERIFY(holder.running());
    }

    // Something that is not a lock file in the lock's place: step two, started from the
    // installation, says why and ends with 2 at once, without a work directory and with the
    // installation's update.ini as it was.
    void unusableLockStartsNothing_data()
    {
        QTest::addColumn<bool>("fifo");
        QTest::newRow("a directory") << false;
        QTest::newRow("a FIFO") << true;
    }

    void unusableLockStartsNothing()
    {
        QFETCH(bool, fifo);
        const QString install = m_Env->app();
        if (fifo)
            QVERIFY(::mkfifo(QFile::encodeName(lockFile()).constData(), 0600) == 0);
        else
            QVERIFY(QDir().mkpath(lockFile()));
        const QByteArray settings = "[update]\nstreams=3\n";
        writeBytes(install + "/update.ini", settings);
        writeBytes(install + "/qf3client_linux_x86", "client 1");
        useUnreachableServer();
        switchLogOn();

        const auto run = runDriver({"--clientupdate", "client_linux_x86", "5", "#"});
        QVERIFY2(run.finished, qPrintable(run.out));
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out.count("box="), 1);
        QCOMPARE(run.values().value("box"),
                 cannotUpdate(QString("its lock file %1 is not a regular file").arg(lockFile())));
        QCOMPARE(workDirs(), QStringList());
        QCOMPARE(readBytes(install + "/update.ini"), settings);
        QCOMPARE(logsContaining("initalizeStart"), 0);
        QCOMPARE(readBytes(install + "/qf3client_linux_x86"), QByteArray("client 1"));
    }

    // Step one without a version, refused for its installation, does not ask the version server
    // at all: neither a version (which could start the update) nor a failed query's own box and
    // exit code can come while the lock failure is on the screen. A signal that ends it while the
    // box is open ends it as refused, too.
    void refusedStepOneDoesNotAskTheVersionServer_data()
    {
        QTest::addColumn<QStringList>("serverOptions");
        QTest::addColumn<bool>("answersVersion");
        QTest::addColumn<int>("endSignal");  // 0: the box is answered
        QTest::newRow("a version server that answers a version") << QStringList() << true << 0;
        QTest::newRow("a version server that fails") << QStringList({"--status", "503"}) << false << 0;
        QTest::newRow("SIGTERM while the box is open") << QStringList({"--status", "503"}) << false << int(SIGTERM);
    }

    void refusedStepOneDoesNotAskTheVersionServer()
    {
        QFETCH(QStringList, serverOptions);
        QFETCH(bool, answersVersion);
        QFETCH(int, endSignal);
        if (VersionServerProcess::python().isEmpty())
            QSKIP("needs python3 for the version server");
        const QString install = m_Env->app();
        QVERIFY(QDir().mkpath(lockFile()));
        switchLogOn();
        writeMarkers();
        const QString answerBox = m_Env->root() + "/answer-box";
        VersionServerProcess versions;
        QVERIFY(
            versions.start(m_Env->root(), serverOptions, answersVersion ? stableVersionReply(VERSION) : QByteArray()));
        QProcessEnvironment e = env();
        e.insert("http_proxy", QString("http://127.0.0.1:%1").arg(versions.port()));
        e.insert("DRIVER_ANSWER_WHEN", answerBox);
        Running run(UPDATER_DRIVER, {}, e);
        const QString box = cannotUpdate(QString("its lock file %1 is not a regular file").arg(lockFile()));
        QString out;
        QTRY_VERIFY_WITH_TIMEOUT(
            (out += QString::fromLocal8Bit(run.process().readAllStandardOutput()), out.contains("open=" + box + "\n")),
            60000);
        if (endSignal != 0)
            QCOMPARE(::kill(pid_t(run.process().processId()), endSignal), 0);
        else
            writeBytes(answerBox, QByteArray());
        QVERIFY(run.process().waitForFinished(60000));
        out += QString::fromLocal8Bit(run.process().readAllStandardOutput());
        QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process().exitCode(), 2);
        QCOMPARE(out.count("open="), 1);
        QCOMPARE(out.count("box="), endSignal != 0 ? 0 : 1);
        QCOMPARE(logsContaining("Asking the version server"), 0);
        QVERIFY(versions.settle());
        QCOMPARE(versions.requests(), QStringList());
        QCOMPARE(logsContaining("initalizeStart"), 0);
        QCOMPARE(workDirs(), QStringList());
        QVERIFY(!QFileInfo::exists(install + "/update.ini"));
        QCOMPARE(markers(), MARKERS);
    }

    // Root in an installation that other users may write would work with root's rights in a tree
    // that they control (whatever they put there, it would follow) and leave files behind that
    // they could not replace: in another user's, and in root's own where a group or every user
    // may write too, where a group may write one directory below the top or another user a
    // directory above it, where an ACL lets another user write one, or where another user owns
    // the temporary directory that root's run would make its work directory in (or runs from).
    // The same where one of them may write a file of the tree that root's run starts or the client
    // loads, or a file or directory that a link of the tree leads to, where a default ACL gives
    // them what root's run makes, where a name that root's run would use does not exist yet and
    // anyone may make it (a link's target, the temporary directory), or where who may write the
    // tree cannot be told in full. Here one of them has moved update.ini aside for a link to a
    // file of root's alone, and planted another at the name of a staging file in the directory
    // they may write. Each way of starting ends at once with 2 and names the directory or file and
    // who else may write it, having made no work directory and no lock file, and left the file
    // behind the links, the installation, the named entry's owner and rights, the leftovers and
    // the client's markers as they were. Step two started from its work directory takes the
    // installation from the session's record there, and is refused for it all the same before it
    // takes over step one's lock, leaving the work directory as step one handed it over; it does
    // not use the temporary directory.
    void rootRefusesAnotherUsersInstallation_data()
    {
        QTest::addColumn<QString>("start");
        // The directory or file given owner, group and mode, relative to the test's root ("app":
        // the installation, "": the directory it lies in, "tmp": the temporary directory), or
        // absolute; owner -1: it is left as it is.
        QTest::addColumn<QString>("dir");
        QTest::addColumn<int>("owner");
        QTest::addColumn<int>("group");
        QTest::addColumn<int>("mode");  // not given to a link
        QTest::addColumn<QString>("acl");  // setfacl's -m entries for dir, if any
        QTest::addColumn<QStringList>("made");  // first, as plant() makes it
        QTest::addColumn<QString>("tmpdir");  // TMPDIR relative to the test's root; empty: tmp
        QTest::addColumn<QString>("reason");  // %1: dir
        const struct group* named = ::getgrgid(4250);
        const QString members = named ? QString::fromLocal8Bit(named->gr_name) : QString("4250");
        const struct passwd* user = ::getpwuid(4243);
        const QString other = user ? QString::fromLocal8Bit(user->pw_name) : QString("user 4243");
        const QString byOwner =
            "The installation %1 belongs to nobody. Run the updater as nobody, or give the installation to root alone.";
        const QString byGroup = "The installation %1 may also be written by the members of group " + members +
            ". Run the updater as one of them.";
        const QString byAll =
            "The installation %1 may also be written by every user. Run the updater as one of them, not as root.";
        const QString notRootsAlone =
            "Root updates only a tree that root alone may write, but %1 may also be written by %2. "
            "Nothing in the installation was made or changed.";
        const QString inherited = "Root updates only a tree that root alone may write, but what is made in %1 may "
                                  "also be written by " +
            other + ", as its default ACL gives. Nothing in the installation was made or changed.";
        const QString inheritedBy = "Root updates only a tree that root alone may write, but what is made in %1 may "
                                    "also be written by %2, as its default ACL gives. Nothing in the installation was "
                                    "made or changed.";
        const QString unreadable = "Root updates only a tree that root alone may write, but who may write %1 cannot be "
                                   "read (" +
            QString::fromLocal8Bit(std::strerror(ELOOP)) + "). Nothing in the installation was made or changed.";
        const QString missing = "Root updates only a tree that root alone may write, but %1 does not exist and "
                                "every user may make it. Nothing in the installation was made or changed.";
        const QString noTmp = "Root updates only a tree that root alone may write, but the temporary directory %1 "
                              "does not exist. Nothing in the installation was made or changed.";
        // The walk looks 256 directories deep; data/ is the first below the top.
        const QString deepest = "app/data" + QString("/d").repeated(255);
        const QString tooDeep = "Root updates only a tree that root alone may write, but the tree goes on below %1, "
                                "deeper than the 256 levels that root's check looks into. Nothing in the "
                                "installation was made or changed.";
        const QStringList sticky = {"dir:sticky", "mode:sticky=1777"};
        for (const char* start : {"step one", "step two", "step two from its work directory"}) {
            const QString s(start);
            QTest::addRow("%s, owned by nobody", start)
                << s << "app" << 65534 << 65534 << 0755 << "" << QStringList() << "" << byOwner;
            QTest::addRow("%s, group 4250 may write", start)
                << s << "app" << 0 << 4250 << 02775 << "" << QStringList() << "" << byGroup;
            QTest::addRow("%s, every user may write", start)
                << s << "app" << 0 << 0 << 0777 << "" << QStringList() << "" << byAll;
            QTest::addRow("%s, an ACL lets group 4250 write the installation", start)
                << s << "app" << 0 << 0 << 0755 << "g:4250:rwx" << QStringList() << "" << byGroup;
            QTest::addRow("%s, group 4250 may write data/", start)
                << s << "app/data" << 0 << 4250 << 02775 << "" << QStringList() << ""
                << notRootsAlone.arg("%1", "the members of group " + members);
            QTest::addRow("%s, the directory above owned by 4243", start)
                << s << "" << 4243 << 0 << 0755 << "" << QStringList() << "" << notRootsAlone.arg("%1", other);
            QTest::addRow("%s, an ACL lets 4243 write root's data/", start)
                << s << "app/data" << 0 << 0 << 0755 << "u:4243:rwx" << QStringList() << ""
                << notRootsAlone.arg("%1", other);
            QTest::addRow("%s, the temporary directory owned by 4243", start)
                << s << "tmp" << 4243 << 4243 << 0755 << "" << QStringList() << "" << notRootsAlone.arg("%1", other);
            // What root makes in data/ would take the ACL's entry for 4243.
            QTest::addRow("%s, a default ACL gives 4243 write in root's data/", start)
                << s << "app/data" << 0 << 0 << 0775 << "d:u:4243:rwx" << QStringList() << "" << inherited;
            // The default ACL's entry for others is everyone's; its mask is not kept by what root
            // makes there, which takes the directory's group bits.
            QTest::addRow("%s, a default ACL gives every user write in root's data/", start)
                << s << "app/data" << 0 << 0 << 0775 << "d:o::rwx" << QStringList() << ""
                << inheritedBy.arg("%1", "every user");
            QTest::addRow("%s, a default ACL names 4243 though its mask allows no write", start)
                << s << "app/data" << 0 << 0 << 0775 << "d:u:4243:rwx,d:m::r-x" << QStringList() << "" << inherited;
            // Everyone may add their own entries to a directory of the tree, sticky or not.
            QTest::addRow("%s, every user may write data/, sticky", start)
                << s << "app/data" << 0 << 0 << 01777 << "" << QStringList() << ""
                << notRootsAlone.arg("%1", "every user");
            // The files the client is started from and loads.
            QTest::addRow("%s, every user may write the start script", start)
                << s << "app/qf3client_runscript.sh" << 0 << 0 << 0777 << ""
                << QStringList{"file:app/qf3client_runscript.sh"} << "" << notRootsAlone.arg("%1", "every user");
            QTest::addRow("%s, a library of 4243's", start)
                << s << "app/libqf3core.so.1" << 4243 << 4243 << 0644 << "" << QStringList{"file:app/libqf3core.so.1"}
                << "" << notRootsAlone.arg("%1", other);
            QTest::addRow("%s, an ACL lets 4243 write root's data/catalog.dat", start)
                << s << "app/data/catalog.dat" << 0 << 0 << 0644 << "u:4243:rw" << QStringList() << ""
                << notRootsAlone.arg("%1", other);
            QTest::addRow("%s, group 4250 may write root's data/catalog.dat", start)
                << s << "app/data/catalog.dat" << 0 << 4250 << 0664 << "" << QStringList() << ""
                << notRootsAlone.arg("%1", "the members of group " + members);
            // What a client opens or loads by name as a file, as an archive unpacked with its owners
            // leaves it.
            QTest::addRow("%s, a FIFO of 4243's in lib/", start)
                << s << "app/lib/libqf3extra.so" << 4243 << 4243 << 0666 << ""
                << QStringList{"dir:app/lib", "node:app/lib/libqf3extra.so=fifo"} << ""
                << notRootsAlone.arg("the FIFO %1", other);
            QTest::addRow("%s, a socket every user may write", start)
                << s << "app/data/qf3.sock" << 0 << 0 << 0777 << "" << QStringList{"node:app/data/qf3.sock=socket"}
                << "" << notRootsAlone.arg("the socket %1", "every user");
            // Links of the tree, judged where they lead and by the way there.
            QTest::addRow("%s, a link in the tree to a file of 4243's", start)
                << s << "users.so" << 4243 << 4243 << 0644 << ""
                << QStringList{"file:users.so", "link:app/libqf3extra.so=users.so"} << ""
                << notRootsAlone.arg("%1", other);
            QTest::addRow("%s, a link in the tree to a FIFO of 4243's", start)
                << s << "users.fifo" << 4243 << 4243 << 0644 << ""
                << QStringList{"node:users.fifo=fifo", "link:app/libqf3extra.so=users.fifo"} << ""
                << notRootsAlone.arg("the FIFO %1", other);
            QTest::addRow("%s, a link in the tree to /dev/null", start)
                << s << "/dev/null" << -1 << 0 << 0 << "" << QStringList{"link:app/data/null=/dev/null"} << ""
                << notRootsAlone.arg("the device %1", "every user");
            QTest::addRow("%s, a link in the tree to itself", start)
                << s << "app/data/loop" << -1 << 0 << 0 << "" << QStringList{"link:app/data/loop=app/data/loop"} << ""
                << unreadable;
            QTest::addRow("%s, a link in the tree to a directory group 4250 may write", start)
                << s << "shared" << 0 << 4250 << 02775 << "" << QStringList{"dir:shared", "link:app/data/shared=shared"}
                << "" << notRootsAlone.arg("%1", "the members of group " + members);
            QTest::addRow("%s, a link in the tree to nothing yet, where every user may make it", start)
                << s << "sticky/later" << -1 << 0 << 0 << ""
                << (sticky + QStringList{"link:app/data/later=sticky/later"}) << "" << missing;
            QTest::addRow("%s, a link in the tree that procfs makes up", start)
                << s << "/proc/self" << -1 << 0 << 0 << "" << QStringList{"link:app/data/self=/proc/self"} << ""
                << "Root updates only a tree that root alone may write, but where the link %1 leads cannot be read "
                   "in full. Nothing in the installation was made or changed.";
            QTest::addRow("%s, a tree deeper than the walk looks", start)
                << s << deepest << -1 << 0 << 0 << "" << QStringList{"dir:" + deepest} << "" << tooDeep;
            if (s.endsWith("work directory"))
                continue;
            // The temporary directory as TMPDIR names it, where root's run makes its work directory.
            QTest::addRow("%s, TMPDIR names nothing, where every user may make it", start)
                << s << "sticky/none" << -1 << 0 << 0 << "" << sticky << "sticky/none" << noTmp;
            QTest::addRow("%s, TMPDIR names nothing, in root's own directory", start)
                << s << "none" << -1 << 0 << 0 << "" << QStringList() << "none" << noTmp;
            QTest::addRow("%s, TMPDIR leads through a link of 4243's where every user may write", start)
                << s << "sticky/tmp" << 4243 << 4243 << 0 << "" << (sticky + QStringList{"link:sticky/tmp=tmp"})
                << "sticky/tmp" << notRootsAlone.arg("%1", other);
            QTest::addRow("%s, a default ACL gives 4243 write in the temporary directory", start)
                << s << "tmp" << 0 << 0 << 0755 << "d:u:4243:rwx" << QStringList() << "" << inherited;
        }
    }

    void rootRefusesAnotherUsersInstallation()
    {
        QFETCH(QString, start);
        QFETCH(QString, dir);
        QFETCH(int, owner);
        QFETCH(int, group);
        QFETCH(int, mode);
        QFETCH(QString, acl);
        QFETCH(QStringList, made);
        QFETCH(QString, tmpdir);
        QFETCH(QString, reason);
        if (::geteuid() != 0)
            QSKIP("only root's runs are refused here");
        if (!acl.isEmpty() && QStandardPaths::findExecutable("setfacl").isEmpty())
            QSKIP("needs setfacl (package acl)");
        const QString install = m_Env->app();
        QVERIFY(QDir().mkpath(install + "/data"));
        QByteArray settings = "[update]\nstreams=3\n";
        QString work;
        if (start.endsWith("work directory")) {
            QByteArray record;
            work = handedOverWorkDir(&record);
            QVERIFY(!work.isEmpty());
            settings = record + settings;
        }
        const QString rootsOwn = m_Env->root() + "/roots-own.ini";
        const QByteArray rootsOwnPath = QFile::encodeName(rootsOwn);
        writeBytes(rootsOwn, settings);
        QVERIFY(::chown(rootsOwnPath.constData(), 0, 0) == 0);
        QVERIFY(::chmod(rootsOwnPath.constData(), 0600) == 0);
        struct stat planted;
        QVERIFY(::lstat(rootsOwnPath.constData(), &planted) == 0);
        QVERIFY(QFile::link(rootsOwn, install + "/update.ini"));
        QVERIFY(QFile::link(rootsOwn, install + "/data/.qf3update-new-catalog.dat"));
        writeBytes(install + "/qf3client_linux_x86", "client 1");
        writeBytes(install + "/data/catalog.dat", "catalog 1");
        writeBytes(install + "/_old_update", "a leftover a writer's run removes");
        writeMarkers();
        useUnreachableServer();
        switchLogOn();
        plant(made);
        if (QTest::currentTestFailed())
            return;
        QMap<QString, QString> vars;
        if (!tmpdir.isEmpty())
            vars.insert("TMPDIR", m_Env->root() + "/" + tmpdir);
        const QString named = dir.startsWith('/') ? dir : dir.isEmpty() ? m_Env->root() : m_Env->root() + "/" + dir;
        const QByteArray namedPath = QFile::encodeName(named);
        struct stat namedBefore = {};
        if (owner >= 0) {
            QVERIFY(::lchown(namedPath.constData(), uid_t(owner), gid_t(group)) == 0);
            QVERIFY(::lstat(namedPath.constData(), &namedBefore) == 0);
            if (!S_ISLNK(namedBefore.st_mode))
                QVERIFY(::chmod(namedPath.constData(), mode_t(mode)) == 0);
            if (!acl.isEmpty())
                QCOMPARE(testsupport::runChild("setfacl", {"-m", acl, named}, env()).exitCode, 0);
            QVERIFY(::lstat(namedPath.constData(), &namedBefore) == 0);
        }
        const bool namedExisted = ::lstat(namedPath.constData(), &namedBefore) == 0;
        const auto before = treeContents(install);
        const QStringList workDirsBefore = workDirs();
        const auto workBefore = work.isEmpty() ? QMap<QString, QByteArray>() : treeContents(work);

        const auto run = runStarted(start, work, vars);
        // The file behind the links first: a run that was not refused has followed one by now.
        struct stat after;
        QVERIFY(::lstat(rootsOwnPath.constData(), &after) == 0);
        QCOMPARE(after.st_dev, planted.st_dev);
        QCOMPARE(after.st_ino, planted.st_ino);
        QCOMPARE(QString("%1:%2 %3").arg(after.st_uid).arg(after.st_gid).arg(after.st_mode, 0, 8),
                 QString("0:0 100600"));
        QCOMPARE(readBytes(rootsOwn), settings);
        QCOMPARE(QFileInfo(install + "/update.ini").symLinkTarget(), rootsOwn);
        QCOMPARE(QFileInfo(install + "/data/.qf3update-new-catalog.dat").symLinkTarget(), rootsOwn);
        QVERIFY2(run.finished, qPrintable(run.out + run.err));
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out.count("box="), 1);
        QCOMPARE(run.values().value("box"), "Error|" + reason.arg(named));
        // The lock file of a work directory's run is step one's, in the tree as it was.
        QCOMPARE(treeContents(install), before);
        QCOMPARE(QFileInfo(lockFile()).isFile(), !work.isEmpty());
        if (owner >= 0) {
            struct stat namedAfter;
            QVERIFY(::lstat(namedPath.constData(), &namedAfter) == 0);
            QCOMPARE(
                QString("%1:%2 %3").arg(namedAfter.st_uid).arg(namedAfter.st_gid).arg(namedAfter.st_mode, 0, 8),
                QString("%1:%2 %3").arg(namedBefore.st_uid).arg(namedBefore.st_gid).arg(namedBefore.st_mode, 0, 8));
        } else {
            // A name that did not exist still does not: the run made nothing there.
            struct stat namedAfter;
            QCOMPARE(::lstat(namedPath.constData(), &namedAfter) == 0, namedExisted);
        }
        QCOMPARE(workDirs(), workDirsBefore);
        if (!work.isEmpty())
            QCOMPARE(treeContents(work), workBefore);
        QCOMPARE(markers(), MARKERS);
        QCOMPARE(logsContaining("initalizeStart"), 0);
        QCOMPARE(logsContaining("Asking the version server"), 0);
    }

    // An installation of root that "nobody" may read but not write: nobody's run ends at once
    // with 2 and says why, whether there is no lock file (it cannot be made), root's own was
    // left behind, or one that an older updater left readable by all.
    void nonWriterEndsAtOnceWithTwo_data()
    {
        QTest::addColumn<int>("lockMode");  // 0: no lock file
        QTest::addColumn<QString>("reason");
        QTest::newRow("no lock file") << 0 << "its lock file %1 cannot be created (Permission denied)";
        QTest::newRow("root's lock file left behind")
            << 0600 << "its lock file %1 belongs to root and may not be written by nobody";
        QTest::newRow("root's lock file of an older updater, readable by all")
            << 0644 << "its lock file %1 belongs to root and may not be written by nobody";
    }

    void nonWriterEndsAtOnceWithTwo()
    {
        QFETCH(int, lockMode);
        QFETCH(QString, reason);
        const QStringList nobody = testsupport::asNobody();
        if (nobody.isEmpty())
            QSKIP("needs root and setpriv to run the updater as another user");
        for (const QString& d : {m_Env->home(), m_Env->config()})
            QVERIFY(::chown(QFile::encodeName(d).constData(), 65534, 65534) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_Env->root()).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_Env->app()).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_Env->tmp()).constData(), 01777) == 0);
        const QString install = m_Env->app();
        writeBytes(install + "/update.ini", "[update]\nstreams=3\n");
        writeBytes(install + "/qf3client_linux_x86", "client 1");
        writeBytes(install + "/_old_update", "a leftover only a writer removes");
        if (lockMode != 0) {
            writeBytes(lockFile(), QByteArray());
            QVERIFY(::chmod(QFile::encodeName(lockFile()).constData(), mode_t(lockMode)) == 0);
        }
        const auto before = treeContents(install);
        const QString driver = testsupport::copyForOtherUser(UPDATER_DRIVER, m_Env->root());

        const auto run =
            testsupport::runChild(driver, {"--clientupdate", "client_linux_x86", "5", "#"}, env(), nobody, 120000);
        QVERIFY2(run.finished, qPrintable(run.out + run.err));
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out.count("box="), 1);
        QCOMPARE(run.values().value("box"), cannotUpdate(reason.arg(lockFile())));
        QCOMPARE(workDirs(), QStringList());
        QCOMPARE(treeContents(install), before);
    }

    // A member of the installation's group who may not write its update.ini (another member's,
    // made with the umask's rights by an older updater) is told so: the file stays as it was, and
    // the work directory made for the run goes again.
    void memberWhoCannotWriteUpdateIniIsTold()
    {
        const QStringList nobody = testsupport::asNobody();
        if (nobody.isEmpty())
            QSKIP("needs root and setpriv to run the updater as another user");
        const QStringList member = {nobody.first(), "--reuid=4244", "--regid=4244", "--groups=4250"};
        QVERIFY(makeGroupInstallation());
        const QString install = m_Env->app();
        const QByteArray settings = "[update]\nstreams=3\n";
        const QByteArray ini = QFile::encodeName(install + "/update.ini");
        writeBytes(install + "/update.ini", settings);
        QVERIFY(::chown(ini.constData(), 4243, 4250) == 0);
        QVERIFY(::chmod(ini.constData(), 0644) == 0);
        writeBytes(install + "/qf3client_linux_x86", "client 1");
        switchLogOn();
        const QString driver = testsupport::copyForOtherUser(UPDATER_DRIVER, m_Env->root());

        Running run(member.first(), member.mid(1) + QStringList{driver, "--clientupdate", "client_linux_x86", "5", "#"},
                    env());
        const QString box = "box=Error|Failed to write update.ini. The updater does not seem to have the required "
                            "write permissions.\n";
        QString out;
        QTRY_VERIFY_WITH_TIMEOUT(
            (out += QString::fromLocal8Bit(run.process().readAllStandardOutput()), out.contains(box)), 60000);
        endAfterTheBox(run);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(logsContaining("Failed to write to update.ini"), 1);
        QCOMPARE(readBytes(install + "/update.ini"), settings);
        struct stat st;
        QVERIFY(::stat(ini.constData(), &st) == 0);
        QCOMPARE(QString("%1:%2 %3").arg(st.st_uid).arg(st.st_gid).arg(st.st_mode & 07777, 0, 8),
                 QString("4243:4250 644"));
        QCOMPARE(workDirs(), QStringList());
        QCOMPARE(readBytes(install + "/qf3client_linux_x86"), QByteArray("client 1"));
    }

    // Another member put a link at the installation's update.ini to a private file of this
    // member's: the run says whose link it is in its ordinary update.ini error, before anything is
    // read from it or written; the file, the link and the installation stay as they were.
    void memberIsToldOfAnotherMembersLinkAtUpdateIni()
    {
        const QStringList nobody = testsupport::asNobody();
        if (nobody.isEmpty())
            QSKIP("needs root and setpriv to run the updater as another user");
        const QStringList member = {nobody.first(), "--reuid=4244", "--regid=4244", "--groups=4250"};
        QVERIFY(makeGroupInstallation());
        const QString install = m_Env->app();
        const QString own = m_Env->home() + "/private.ini";
        const QByteArray ownBytes = "; 4244's own\n[update]\nstreams=3\n";
        writeBytes(own, ownBytes);
        QVERIFY(::chown(QFile::encodeName(own).constData(), 4244, 4244) == 0);
        QVERIFY(::chmod(QFile::encodeName(own).constData(), 0600) == 0);
        const QByteArray ini = QFile::encodeName(install + "/update.ini");
        QVERIFY(::symlink(QFile::encodeName(own).constData(), ini.constData()) == 0);
        QVERIFY(::lchown(ini.constData(), 4243, 4250) == 0);
        writeBytes(install + "/qf3client_linux_x86", "client 1");
        struct stat before;
        QVERIFY(::stat(QFile::encodeName(own).constData(), &before) == 0);
        const auto installBefore = treeContents(install);
        const QString driver = testsupport::copyForOtherUser(UPDATER_DRIVER, m_Env->root());

        Running run(member.first(), member.mid(1) + QStringList{driver, "--clientupdate", "client_linux_x86", "5", "#"},
                    env());
        const QString box = QString("box=Error|Failed to write update.ini. The symbolic link %1 belongs to %2, "
                                    "neither to %3 nor to the owner of its directory, which the members of group "
                                    "%4 may write too: the update does not follow it.\n")
                                .arg(install + "/update.ini", userName(4243), userName(4244), groupName(4250));
        QString out;
        QTRY_VERIFY_WITH_TIMEOUT(
            (out += QString::fromLocal8Bit(run.process().readAllStandardOutput()), out.contains(box)), 60000);
        endAfterTheBox(run);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readBytes(own), ownBytes);
        struct stat after;
        QVERIFY(::stat(QFile::encodeName(own).constData(), &after) == 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        // The lock file aside, which every run holds while it looks at the installation.
        auto installAfter = treeContents(install);
        installAfter.remove(".qf3update-lock");
        QCOMPARE(installAfter, installBefore);
        QCOMPARE(workDirs(), QStringList());
    }

    void restartRequestOfAnInstallCommand_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("marker");
        QTest::newRow("reboot now") << "yes"
                                    << "qf3_force_update";
        QTest::newRow("not now") << "no"
                                 << "qf3_force_update_check";
    }

    void restartRequestOfAnInstallCommand()
    {
        // A pre-install command asks for a restart (exit code 1010, 242 after the kernel's cut to
        // 8 bits); the update ends there, before anything is replaced, and the client is left a
        // marker with the user's answer. The user takes a while to answer, as users do: the
        // update must not go on meanwhile.
        QFETCH(QString, answer);
        QFETCH(QString, marker);
        if (!m_Server)
            QSKIP("needs python3, openssl, gzip and a signing key for the local release server");
        QVERIFY(publishWithPreinstall("#!/bin/sh\nexit 1010\n", {"linux32"}));
        const QString record = m_Env->root() + "/record";
        QVERIFY(writeRecorderScript(m_Env->app() + "/qf3client_runscript.sh", record));
        switchLogOn();

        const auto run = runDriver({"--clientupdate", "client_linux_x86", QString::number(VERSION), "#"},
                                   {{"DRIVER_ANSWER", answer}, {"DRIVER_ANSWER_AFTER_MS", "2000"}});
        QVERIFY(run.finished);
        QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        QVERIFY(run.out.contains("box=Confirm reboot|<p>A computer restart is required"));
        QVERIFY(QFileInfo(m_Env->tmp() + "/" + marker).isFile());
        QCOMPARE(readBytes(m_Env->app() + "/qf3client_linux_x86"), QByteArray("client 1"));
        QVERIFY(clientNotStarted(record));
    }

    void signalEndsTheRealProgram_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("signalName");
        QTest::addColumn<bool>("updateRunning");
        QTest::newRow("SIGTERM while downloading") << int(SIGTERM) << "SIGTERM" << true;
        QTest::newRow("SIGINT while downloading") << int(SIGINT) << "SIGINT" << true;
        QTest::newRow("SIGHUP while the version reply is awaited") << int(SIGHUP) << "SIGHUP" << false;
    }

    void signalEndsTheRealProgram()
    {
        // While an update runs, it ends as a cancel: exit code 0, nothing installed, the session
        // and its work directory kept. Before any update has started it simply ends with 0.
        QFETCH(int, signalNumber);
        QFETCH(QString, signalName);
        QFETCH(bool, updateRunning);
        if (!m_Server)
            QSKIP("needs python3, openssl, gzip and a signing key for the local release server");
        QVERIFY(QDir(m_ServerRoot.path() + "/" + QString::number(VERSION)).removeRecursively());
        QVERIFY(m_Server->clear());
        const QString held = QString("/%1/bin/qf3client_linux_x86").arg(VERSION);
        ReleaseFixture release(m_ServerRoot.path(), VERSION, 1);
        release.addPlain("bin", "qf3client_linux_x86", "client 2");
        QVERIFY(release.publish());
        QVERIFY(m_Server->fault(held, "stall", 1, "1"));
        writeBytes(m_Env->config() + "/update.ini", ("[Channel]\nalpha=" + m_Server->baseUrl() + "\n").toUtf8());
        writeBytes(m_Env->app() + "/qf3client_linux_x86", "client 1");
        const QString update = installRealUpdater();
        QVERIFY(!update.isEmpty());
        switchLogOn();
        QProcessEnvironment e = env();
        QStringList args = {"--clientupdate", "client_linux_x86", QString::number(VERSION), "#"};
        VersionServerProcess versions;
        if (!updateRunning) {
            // Without a version number the program asks the version server, which never answers.
            QVERIFY(versions.start(m_Env->root(), {"--hang"}));
            e.insert("http_proxy", QString("http://127.0.0.1:%1").arg(versions.port()));
            args = QStringList({"client_linux_x86"});
        }
        Running run(update, args, e);
        if (updateRunning)
            QTRY_VERIFY_WITH_TIMEOUT(m_Server->count(held) > 0, 60000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(logsContaining("Aborting start update, configuration not yet ready") == 1, 60000);
        QVERIFY(run.running());
        QCOMPARE(::kill(pid_t(run.process().processId()), signalNumber), 0);
        QVERIFY(run.process().waitForFinished(60000));
        QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process().exitCode(), 0);
        QCOMPARE(readBytes(m_Env->app() + "/qf3client_linux_x86"), QByteArray("client 1"));
        QCOMPARE(logsContaining("Received " + signalName), 1);
        QCOMPARE(logsContaining("onTerminationRequested"), 1);
        const QStringList workDirs = QDir(m_Env->tmp()).entryList({"quillfern_temp_*"}, QDir::Dirs);
        if (updateRunning) {
            QVERIFY(readBytes(m_Env->app() + "/update.ini").contains("[current]"));
            QCOMPARE(workDirs.size(), 1);
        } else {
            QVERIFY(!QFileInfo::exists(m_Env->app() + "/update.ini"));
            QCOMPARE(workDirs, QStringList());
        }
    }

    void poolWorkEndsBeforeTheLogCloses()
    {
        // The event loop ends (as after a fatal error) while an install command still runs on a
        // pool thread; the program's end stops it, and the command's last lines, logged from
        // there, must still reach the file.
        if (!m_Server)
            QSKIP("needs python3, openssl, gzip and a signing key for the local release server");
        // Released from the FIFO, it goes on until it is stopped, and says its last words then.
        QVERIFY(publishWithPreinstall(
            "#!/bin/sh\ntrap 'echo \"the command'\"'\"'s last words\"; exit 0' TERM\nf=\"${1#--}\"\n"
            "cat \"$f.fifo\" > /dev/null\nsleep 100000\n",
            {"linux32", "__QF3_DIR__/cmd"}));
        const QString fifo = m_Env->app() + "/cmd.fifo";
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        switchLogOn();

        const auto run = runDriver({"--clientupdate", "client_linux_x86", QString::number(VERSION), "#"},
                                   {{"DRIVER_LEAVE_FIFO", fifo}});
        QVERIFY(run.finished);
        QCOMPARE(run.values().value("left"), QString("1"));
        QCOMPARE(run.exitCode, 2);
        const QStringList all = logs().values();
        QCOMPARE(all.size(), 1);
        QVERIFY2(all[0].contains("the command's last words"), qPrintable(all[0]));
        QVERIFY(all[0].contains("Stopping \"pre.sh\" after a cancel request"));
    }

    void fatalErrorStopsARunningInstallCommand_data()
    {
        QTest::addColumn<QByteArray>("onTerm");
        QTest::newRow("command that ends on SIGTERM") << QByteArray();
        // Killed once its grace after SIGTERM is over.
        QTest::newRow("command that ignores SIGTERM") << QByteArray("trap '' TERM\n");
    }

    void fatalErrorStopsARunningInstallCommand()
    {
        // A pre-install command that never ends runs when a fatal error ends the event loop:
        // nothing will take up its result, so the program stops it as a cancel does and ends
        // instead of waiting for it.
        QFETCH(QByteArray, onTerm);
        if (!m_Server)
            QSKIP("needs python3, openssl, gzip and a signing key for the local release server");
        QVERIFY(publishWithPreinstall(
            "#!/bin/sh\n" + onTerm +
                "f=\"${1#--}\"\necho $$ > \"$f.pid\"\ncat \"$f.fifo\" > /dev/null\nexec sleep 100000\n",
            {"linux32", "__QF3_DIR__/cmd"}));
        const QString fifo = m_Env->app() + "/cmd.fifo";
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        switchLogOn();

        const auto run = runDriver({"--clientupdate", "client_linux_x86", QString::number(VERSION), "#"},
                                   {{"DRIVER_FATAL_FIFO", fifo}});
        bool ok = false;
        const pid_t command = pid_t(QString::fromLatin1(readBytes(m_Env->app() + "/cmd.pid")).trimmed().toInt(&ok));
        QVERIFY(ok && command > 0);
        const bool commandGone = ::kill(command, 0) != 0 && errno == ESRCH;
        if (!commandGone)
            ::kill(command, SIGKILL);
        QVERIFY2(run.finished, "the updater did not end");
        QCOMPARE(run.values().value("fatal"), QString("1"));
        QCOMPARE(run.values().value("box"), QString("Error|driver's fatal error"));
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(commandGone, "the command outlived the updater");
        QCOMPARE(logsContaining("Stopping \"pre.sh\" after a cancel request"), 1);
        QCOMPARE(readBytes(m_Env->app() + "/qf3client_linux_x86"), QByteArray("client 1"));
    }

    // Another local user (root here) prepared the shared temporary directory of "nobody", whose
    // updater then stores its restart marker.
    void markerOfAnotherUsersPlantIsRefused_data()
    {
        QTest::addColumn<bool>("asLink");
        QTest::newRow("link to the victim's file") << true;
        QTest::newRow("their own writable file") << false;
    }

    void markerOfAnotherUsersPlantIsRefused()
    {
        QFETCH(bool, asLink);
        const QStringList nobody = testsupport::asNobody();
        if (nobody.isEmpty())
            QSKIP("needs root and setpriv to run the updater as another user");
        for (const QString& d : {m_Env->home(), m_Env->config(), m_Env->app()})
            QVERIFY(::chown(QFile::encodeName(d).constData(), 65534, 65534) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_Env->root()).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_Env->tmp()).constData(), 01777) == 0);
        const QString victimFile = m_Env->home() + "/settings.dat";
        writeBytes(victimFile, "the victim's data");
        QVERIFY(::chown(QFile::encodeName(victimFile).constData(), 65534, 65534) == 0);
        const QString marker = m_Env->tmp() + "/qf3_force_update";
        if (asLink) {
            QVERIFY(QFile::link(victimFile, marker));
        } else {
            writeBytes(marker, "theirs");
            QVERIFY(::chmod(QFile::encodeName(marker).constData(), 0666) == 0);
        }
        const QString driver = testsupport::copyForOtherUser(UPDATER_DRIVER, m_Env->root());
        QProcessEnvironment e = env();
        e.insert("DRIVER_MARKER", "qf3_force_update");
        const auto run =
            testsupport::runChild(driver, {"--clientupdate", "client_linux_x86", "5", "#"}, e, nobody, 120000);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));
        QCOMPARE(run.values().value("details"), QString("Failed to store force update notice"));
        QCOMPARE(readBytes(victimFile), QByteArray("the victim's data"));
        if (!asLink)
            QCOMPARE(readBytes(marker), QByteArray("theirs"));
    }

    void markerOfTheUserIsStored()
    {
        // The same run as "nobody" without a plant.
        const QStringList nobody = testsupport::asNobody();
        if (nobody.isEmpty())
            QSKIP("needs root and setpriv to run the updater as another user");
        for (const QString& d : {m_Env->home(), m_Env->config(), m_Env->app()})
            QVERIFY(::chown(QFile::encodeName(d).constData(), 65534, 65534) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_Env->root()).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_Env->tmp()).constData(), 01777) == 0);
        const QString driver = testsupport::copyForOtherUser(UPDATER_DRIVER, m_Env->root());
        QProcessEnvironment e = env();
        e.insert("DRIVER_MARKER", "qf3_force_update_check");
        const auto run =
            testsupport::runChild(driver, {"--clientupdate", "client_linux_x86", "5", "#"}, e, nobody, 120000);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));
        QCOMPARE(run.values().value("details"), QString());
        struct stat st;
        QVERIFY(::lstat(QFile::encodeName(m_Env->tmp() + "/qf3_force_update_check").constData(), &st) == 0);
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(int(st.st_uid), 65534);
        QCOMPARE(int(st.st_size), 0);
    }
};

QTEST_GUILESS_MAIN(TestUpdaterMain)
#include "tst_updatermain.moc"

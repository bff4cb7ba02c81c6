#include "configuration.h"
#include "downloadreplacelists.h"
#include "globals.h"
#include "prepostinstalltaskspecification.h"

#include "eventdrain.h"
#include "qtfiles.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::drainEvents;
using testsupport::readBytes;
using testsupport::texts;
using testsupport::writeBytes;

namespace {

// Long enough for a command to start and end on a loaded machine; a cancelled command that
// ignores SIGTERM takes the updater's grace period on top.
constexpr int COMMAND_TIMEOUT_MS = 30000;
// The longest piece of command output the updater logs as one line.
constexpr int MAX_LOGGED_OUTPUT = 4096;

// Stands in for the main window: receives restart requests by the slot's signature.
class RebootReceiver : public QObject
{
    Q_OBJECT
public:
    int requests = 0;
    QThread* arrivedOn = nullptr;

public slots:
    void onRebootWithConfirmation()
    {
        ++requests;
        arrivedOn = QThread::currentThread();
    }
};

// Collects the debug lines of every thread while it exists.
class LogCapture
{
public:
    LogCapture()
    {
        s_Instance = this;
        m_Previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_Previous);
        s_Instance = nullptr;
    }

    // The output lines the updater logged for one command, in order.
    QStringList outputOf(const QString& command) const
    {
        const QString prefix = command + "> ";
        QMutexLocker lock(&m_Mutex);
        QStringList out;
        for (const QString& line : m_Lines) {
            if (line.startsWith(prefix))
                out << line.mid(prefix.size());
        }
        return out;
    }

private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        QMutexLocker lock(&s_Instance->m_Mutex);
        s_Instance->m_Lines << text;
    }

    static LogCapture* s_Instance;
    QtMessageHandler m_Previous;
    mutable QMutex m_Mutex;
    QStringList m_Lines;
};

LogCapture* LogCapture::s_Instance = nullptr;

// A work directory, an installation directory and a record directory where the test commands
// note what they saw. Commands are shell scripts stored with mode 0644, as downloads are.
// Commands that must block read a line from a FIFO, which the fixture releases at the end.
class Fixture
{
public:
    Fixture()
    {
        QDir root(m_Root.path());
        root.mkpath("work dir");
        root.mkpath("install");
        root.mkpath("record");
        work = root.absoluteFilePath("work dir");
        install = root.absoluteFilePath("install");
        record = root.absoluteFilePath("record");
        fifo = record + "/gate";
        ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
        config.m_tempDir = work;
        config.m_installDir = install;
    }

    ~Fixture()
    {
        releaseGate();
        drainEvents(COMMAND_TIMEOUT_MS);
        if (m_Gate >= 0)
            ::close(m_Gate);
    }

    // Lets every command waiting on the gate go on: opened read-write, the FIFO never blocks.
    // The gate stays open from then on: a FIFO that nobody holds open drops what was written
    // into it, and a command that reaches its read only after the release would wait forever.
    void releaseGate()
    {
        if (m_Gate < 0)
            m_Gate = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK);
        if (m_Gate < 0)
            return;
        const QByteArray lines(64, '\n');
        (void)!::write(m_Gate, lines.constData(), size_t(lines.size()));
    }

    // A command that records its start, working directory and arguments, runs body and ends with
    // exit ("killed": by SIGKILL).
    void command(const QString& dir, const QString& name, const QString& exit, const QString& body = QString())
    {
        const QString note = record + "/" + name;
        QDir().mkpath(QFileInfo(note).path());
        QString text = "#!/bin/sh\n";
        text += QString("echo '%1 start' >> '%2/order'\n").arg(name, record);
        text += QString("pwd -P > '%1.cwd'\n").arg(note);
        text += QString("printf '%s\\0' \"$@\" > '%1.args'\n").arg(note);
        text += QString("echo '%1' > '%2.origin'\n").arg(dir == work ? "work" : "install", note);
        text += body;
        text += QString("echo '%1 end' >> '%2/order'\n").arg(name, record);
        text += exit == "killed" ? QString("kill -KILL $$\n") : QString("exit %1\n").arg(exit);
        writeBytes(dir + "/" + name, text.toUtf8());
        QFile::setPermissions(dir + "/" + name,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                  QFileDevice::ReadOther);
    }

    void add(const QString& name, const QStringList& args = {}, bool required = true)
    {
        PrePostInstallEntry e;
        e.command = name;
        e.args = args;
        e.required = required;
        list << e;
    }

    QStringList order() const
    {
        return QString::fromUtf8(readBytes(record + "/order")).split('\n', Qt::SkipEmptyParts);
    }
    QByteArray noted(const QString& name, const QString& what) const { return readBytes(record + "/" + name + what); }

    QString work, install, record, fifo;
    Configuration config;
    QList<PrePostInstallEntry> list;

private:
    QTemporaryDir m_Root;
    int m_Gate = -1;
};

// The commands the runner set out to start, in order: it says so before it starts each one.
QStringList startsAnnounced(const QSignalSpy& messages)
{
    QStringList starts;
    for (const QString& text : texts(messages)) {
        if (text.startsWith("Starting ") && text != "Starting install condition")
            starts << text.mid(int(qstrlen("Starting ")));
    }
    return starts;
}

// The commands that wrote their start into the order file.
QStringList startsNoted(const QStringList& order)
{
    QStringList starts;
    for (const QString& line : order) {
        if (line.endsWith(" start"))
            starts << line.chopped(int(qstrlen(" start")));
    }
    return starts;
}

bool processGone(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    // "pid (comm) state ...": an unreaped orphan is a zombie and no longer runs.
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) == "Z";
}

}  // namespace

class TestPrePostInstall : public QObject
{
    Q_OBJECT

private slots:
    void init() { g_mainWindow = nullptr; }
    void cleanup() { g_mainWindow = nullptr; }

    void exitCodeDecidesOutcome_data()
    {
        QTest::addColumn<QString>("exit");
        QTest::addColumn<bool>("required");
        QTest::addColumn<int>("state");
        QTest::addColumn<QStringList>("report");
        QTest::addColumn<int>("restarts");

        const QStringList success{"cmd completed sucessfully"};
        const QStringList reboot{"cmd completed sucessfully, reboot required"};
        const QStringList code1{"Failed to complete cmd, exit code: 1"};
        QTest::newRow("0") << QString("0") << true << int(Finished) << success << 0;
        QTest::newRow("1 required") << QString("1") << true << int(Failed) << code1 << 0;
        QTest::newRow("1 optional") << QString("1") << false << int(Finished) << code1 << 0;
        QTest::newRow("2 required, no text") << QString("2") << true << int(Failed) << QStringList() << 0;
        QTest::newRow("2 optional") << QString("2") << false << int(Finished) << QStringList() << 0;
        // 1010 as the command returns it, cut to the 8 bits of a Linux exit status.
        QTest::newRow("242 is the restart request") << QString("242") << true << int(Finished) << reboot << 1;
        QTest::newRow("243 is a failure") << QString("243") << true << int(Failed) << QStringList() << 0;
        QTest::newRow("killed required") << QString("killed") << true << int(Failed) << QStringList() << 0;
        QTest::newRow("killed optional") << QString("killed") << false << int(Finished) << QStringList() << 0;
    }

    void exitCodeDecidesOutcome()
    {
        QFETCH(QString, exit);
        QFETCH(bool, required);
        QFETCH(int, state);
        QFETCH(QStringList, report);
        QFETCH(int, restarts);

        RebootReceiver window;
        g_mainWindow = &window;
        Fixture f;
        f.command(f.work, "cmd", exit);
        f.add("cmd", {}, required);
        PrePostInstallListTaskSpecification task(&f.list, &f.config, nullptr, 0.1);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QTRY_VERIFY_WITH_TIMEOUT(task.state() != Running, COMMAND_TIMEOUT_MS);
        QVERIFY(drainEvents());

        QCOMPARE(int(task.state()), state);
        QCOMPARE(texts(messages), QStringList({"Starting install condition", "Starting cmd"}) + report);
        QCOMPARE(f.order().value(0), QString("cmd start"));
        QCOMPARE(window.requests, restarts);
        if (restarts)
            QCOMPARE(window.arrivedOn, QThread::currentThread());
    }

    void restartRequestWithoutWindowIsPlainSuccess()
    {
        Fixture f;
        f.command(f.work, "cmd", "242");
        f.add("cmd");
        PrePostInstallListTaskSpecification task(&f.list, &f.config, nullptr, 0.1);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QTRY_VERIFY_WITH_TIMEOUT(task.state() != Running, COMMAND_TIMEOUT_MS);
        QCOMPARE(task.state(), Finished);
        QCOMPARE(texts(messages).last(), QString("cmd completed sucessfully, reboot required"));
    }

    void commandGetsPrefixedArgumentsAndRunsInWorkDir()
    {
        Fixture f;
        f.command(f.work, "cmd", "0");
        const QStringList args{"-x", "/opt/quill fern/cfg", "", "mode=\xc3\xbc", "a::b"};
        f.add("cmd", args);
        PrePostInstallListTaskSpecification task(&f.list, &f.config, nullptr, 0.1);
        task.execute();
        QTRY_VERIFY_WITH_TIMEOUT(task.state() != Running, COMMAND_TIMEOUT_MS);
        QCOMPARE(task.state(), Finished);

        QByteArray expected;
        for (const QString& a : args)
            expected += "--" + a.toUtf8() + '\0';
        QCOMPARE(f.noted("cmd", ".args"), expected);
        QCOMPARE(f.noted("cmd", ".cwd"), QFile::encodeName(QFileInfo(f.work).canonicalFilePath()) + "\n");
    }

    // A command that lacks its execute bits runs as an executable copy beside itself, under a
    // name of the updater's own, which is gone once the command has ended, however it ended. The
    // command itself keeps its mode throughout: an installed one stays as released, a downloaded
    // one is installed as it came, even by a run that is killed while the command runs.
    void commandKeepsItsModeAndRuns_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("end");  // an exit code, or "cancel"
        QTest::addColumn<bool>("inPlace");  // runs as it is rather than as a copy

        QTest::newRow("downloaded, 0644") << false << 0644 << "0" << false;
        QTest::newRow("installed, 0644") << true << 0644 << "0" << false;
        QTest::newRow("installed, 0600") << true << 0600 << "0" << false;
        QTest::newRow("installed, 0664") << true << 0664 << "0" << false;
        QTest::newRow("installed, already executable") << true << 0754 << "0" << true;
        QTest::newRow("downloaded, owner may execute") << false << 0744 << "0" << true;
        QTest::newRow("installed, fails") << true << 0644 << "2" << false;
        QTest::newRow("installed, cancelled") << true << 0644 << "cancel" << false;
        QTest::newRow("downloaded, cancelled") << false << 0644 << "cancel" << false;
    }

    void commandKeepsItsModeAndRuns()
    {
        QFETCH(bool, installed);
        QFETCH(int, mode);
        QFETCH(QString, end);
        QFETCH(bool, inPlace);

        Fixture f;
        const QString dir = installed ? f.install : f.work;
        const QString path = dir + "/tools/cmd";
        // What the running command is, and the mode of the command file meanwhile.
        QString body = QString("echo \"$0\" > '%1/ran'\nstat -c %a '%2' > '%1/mode'\n").arg(f.record, path);
        if (end == "cancel")
            body += QString("touch '%1/waiting'\nread x < '%2'\n").arg(f.record, f.fifo);
        f.command(dir, "tools/cmd", end == "cancel" ? "0" : end, body);
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
        f.add("tools/cmd");
        PrePostInstallListTaskSpecification task(&f.list, &f.config, nullptr, 0.1);
        task.execute();
        if (end == "cancel") {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(f.record + "/waiting"), COMMAND_TIMEOUT_MS);
            task.cancel();
        }
        QTRY_VERIFY_WITH_TIMEOUT(task.state() != Running, COMMAND_TIMEOUT_MS);
        QCOMPARE(task.state(), end == "0" ? Finished : Failed);

        QCOMPARE(f.noted("", "mode").trimmed(), QByteArray::number(mode, 8));
        const QString ran = QString::fromLocal8Bit(f.noted("", "ran").trimmed());
        QCOMPARE(ran, inPlace ? path : dir + "/tools/.qf3update-run-cmd");
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), mode);
        // Nothing of the run is left beside the command or in the work directory.
        const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
        QCOMPARE(QDir(dir + "/tools").entryList(all), QStringList{"cmd"});
        const QStringList expected = installed ? QStringList{} : QStringList{"tools"};
        QCOMPARE(QDir(f.work).entryList(all), expected);
    }

    // The release's files lie beside its command, in the work directory beside the download or
    // in the installation beside the installed command; the command finds them through its own
    // path, whatever its mode.
    void commandFindsTheReleaseFilesBesideIt_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("mode");

        QTest::newRow("downloaded post-install script, 0644") << false << "tools/post.sh" << 0644;
        QTest::newRow("downloaded, at the top, 0644") << false << "post.sh" << 0644;
        QTest::newRow("installed, 0644") << true << "tools/post.sh" << 0644;
        QTest::newRow("installed, 0600") << true << "post.sh" << 0600;
        QTest::newRow("downloaded, owner may execute") << false << "tools/post.sh" << 0744;
    }

    void commandFindsTheReleaseFilesBesideIt()
    {
        QFETCH(bool, installed);
        QFETCH(QString, name);
        QFETCH(int, mode);

        Fixture f;
        const QString dir = installed ? f.install : f.work;
        const QString beside = QFileInfo(dir + "/" + name).path();
        writeBytes(beside + "/settings.txt", "the release's second file\n");
        const QString body = QString("cat \"$(dirname \"$0\")/settings.txt\" > '%1/seen' || exit 1\n").arg(f.record);
        f.command(dir, name, "0", body);
        QCOMPARE(::chmod(QFile::encodeName(dir + "/" + name).constData(), mode_t(mode)), 0);
        f.add(name);
        PrePostInstallListTaskSpecification task(&f.list, &f.config, nullptr, 0.1);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QTRY_VERIFY_WITH_TIMEOUT(task.state() != Running, COMMAND_TIMEOUT_MS);

        QCOMPARE(texts(messages).last(), name + " completed sucessfully");
        QCOMPARE(task.state(), Finished);
        QCOMPARE(f.noted("", "seen"), QByteArray("the release's second file\n"));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(dir + "/" + name).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), mode);
    }

    // A run killed while its command ran leaves the command's copy behind. It carries a name
    // that is only ever the updater's: the next run of the command puts its own copy in its
    // place, without writing through whatever stands there, and removes it at the end.
    void leftoverCopyOfKilledRunIsReplaced_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("leftover");  // "file", "link" (to a file elsewhere) or "dir"
        QTest::addColumn<int>("state");

        QTest::newRow("downloaded, old copy") << false << "file" << int(Finished);
        QTest::newRow("installed, old copy") << true << "file" << int(Finished);
        QTest::newRow("installed, link to a file elsewhere") << true << "link" << int(Finished);
        // A directory is never made under that name: it is someone else's and stays; the
        // command cannot run.
        QTest::newRow("downloaded, directory") << false << "dir" << int(Failed);
    }

    void leftoverCopyOfKilledRunIsReplaced()
    {
        QFETCH(bool, installed);
        QFETCH(QString, leftover);
        QFETCH(int, state);

        Fixture f;
        const QString dir = installed ? f.install : f.work;
        f.command(dir, "tools/cmd", "0");
        const QString copy = dir + "/tools/.qf3update-run-cmd";
        const QString elsewhere = f.record + "/elsewhere";
        const QByteArray stale = "#!/bin/sh\necho stale > '" + QFile::encodeName(f.record) + "/stale'\n";
        writeBytes(elsewhere, stale);
        QVERIFY(
            QFile::setPermissions(elsewhere, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        if (leftover == "file")
            QVERIFY(QFile::copy(elsewhere, copy));
        else if (leftover == "link")
            QVERIFY(QFile::link(elsewhere, copy));
        else
            QVERIFY(QDir().mkpath(copy + "/inside"));
        f.add("tools/cmd");
        PrePostInstallListTaskSpecification task(&f.list, &f.config, nullptr, 0.1);
        task.execute();
        QTRY_VERIFY_WITH_TIMEOUT(task.state() != Running, COMMAND_TIMEOUT_MS);

        QCOMPARE(int(task.state()), state);
        QVERIFY(!QFileInfo::exists(f.record + "/stale"));
        QCOMPARE(readBytes(elsewhere), stale);
        const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
        if (leftover == "dir") {
            QCOMPARE(QDir(dir + "/tools").entryList(all), (QStringList{".qf3update-run-cmd", "cmd"}));
            QVERIFY(QFileInfo(copy + "/inside").isDir());
        } else {
            QCOMPARE(f.order(), (QStringList{"tools/cmd start", "tools/cmd end"}));
            QCOMPARE(QDir(dir + "/tools").entryList(all), QStringList{"cmd"});
        }
    }

    // A command makes files for the installation's users, whatever the umask of the updater that
    // runs it: 022, or 002 where the installation's group may write it, as a package manager runs
    // its scripts. The updater's own umask stays the runner's.
    void commandRunsWithInstallationUmask_data()
    {
        QTest::addColumn<int>("runnerUmask");
        QTest::addColumn<int>("installGroup");
        QTest::addColumn<int>("installMode");
        QTest::addColumn<QString>("made");  // the command's umask, then the file's and directory's modes

        QTest::newRow("root's 077, 0755 installation") << 077 << 0 << 0755 << "0022 644 755";
        QTest::newRow("000, 0755 installation") << 0 << 0 << 0755 << "0022 644 755";
        QTest::newRow("root's 077, 2775 installation of its group") << 077 << 4250 << 02775 << "0002 664 2775";
        QTest::newRow("000, 2775 installation of its group") << 0 << 4250 << 02775 << "0002 664 2775";
        // Root's own group may write it: its members keep that over what the command makes.
        QTest::newRow("root's 077, 0775 installation of group 0") << 077 << 0 << 0775 << "0002 664 775";
        QTest::newRow("a member's 002, 0750 installation of its group") << 002 << 4250 << 0750 << "0022 644 755";
    }

    void commandRunsWithInstallationUmask()
    {
        QFETCH(int, runnerUmask);
        QFETCH(int, installGroup);
        QFETCH(int, installMode);
        QFETCH(QString, made);

        if (::geteuid() != 0)
            QSKIP("needs root to give the installation a group of its own");
        Fixture f;
        const QByteArray install = QFile::encodeName(f.install);
        QCOMPARE(::chown(install.constData(), 0, gid_t(installGroup)), 0);
        QCOMPARE(::chmod(install.constData(), mode_t(installMode)), 0);
        const QString body = QString("umask > '%1/umask'\n"
                                     "echo made > '%2/made.txt' || exit 1\n"
                                     "mkdir '%2/made' || exit 1\n"
                                     "stat -c '%a' '%2/made.txt' '%2/made' > '%1/modes'\n")
                                 .arg(f.record, f.install);
        f.command(f.work, "post", "0", body);
        f.add("post");

        const mode_t runner = ::umask(mode_t(runnerUmask));
        PrePostInstallListTaskSpecification task(&f.list, &f.config, nullptr, 0.1);
        task.execute();
        QTRY_VERIFY_WITH_TIMEOUT(task.state() != Running, COMMAND_TIMEOUT_MS);
        const mode_t after = ::umask(runner);

        QCOMPARE(int(after), runnerUmask);
        QCOMPARE(task.state(), Finished);
        const QByteArray modes = f.noted("", "umask").trimmed() + ' ' + f.noted("", "modes").simplified();
        QCOMPARE(QString::fromLatin1(modes), made);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(f.install + "/made.txt").constData(), &st), 0);
        QCOMPARE(QString::number(st.st_mode & 07777, 8), made.section(' ', 1, 1));
    }

    void commandsRunInListOrder_data()
    {
        // "name:exit:r" for a required command, "name:exit:o" for an optional one.
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QStringList>("order");
        QTest::addColumn<int>("state");

        QTest::newRow("all succeed") << QStringList{"a:0:r", "b:0:r"}
                                     << QStringList{"a start", "a end", "b start", "b end"} << int(Finished);
        QTest::newRow("required failure stops the rest")
            << QStringList{"a:0:r", "b:2:r", "c:0:r"} << QStringList{"a start", "a end", "b start", "b end"}
            << int(Failed);
        QTest::newRow("optional failure goes on")
            << QStringList{"a:1:o", "b:killed:o", "c:0:r"}
            << QStringList{"a start", "a end", "b start", "b end", "c start", "c end"} << int(Finished);
        QTest::newRow("same command twice")
            << QStringList{"a:0:r", "a:0:r"} << QStringList{"a start", "a end", "a start", "a end"} << int(Finished);
    }

    void commandsRunInListOrder()
    {
        QFETCH(QStringList, commands);
        QFETCH(QStringList, order);
        QFETCH(int, state);

        Fixture f;
        for (const QString& c : commands) {
            const QStringList parts = c.split(':');
            f.command(f.work, parts[0], parts[1]);
            f.add(parts[0], {}, parts[2] == "r");
        }
        PrePostInstallListTaskSpecification task(&f.list, &f.config, nullptr, 0.1);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QTRY_VERIFY_WITH_TIMEOUT(task.state() != Running, COMMAND_TIMEOUT_MS);
        QCOMPARE(int(task.state()), state);
        // A command that the list still started after its end would run on a pool thread; once
        // the pool is done, whatever was started has ended, its marks written, and its start
        // was announced before it began.
        QVERIFY(drainEvents(COMMAND_TIMEOUT_MS));
        QCOMPARE(f.order(), order);
        QCOMPARE(startsAnnounced(messages), startsNoted(order));
    }

    void emptyListFinishesAtOnceWithoutMessage()
    {
        Fixture f;
        PrePostInstallListTaskSpecification task(&f.list, &f.config, nullptr, 0.1);
        QSignalSpy messages(&task, &TaskSpecification::message);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        task.execute();
        QCOMPARE(task.state(), Finished);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(messages.count(), 0);
    }

    void commandThatCannotStart_data()
    {
        QTest::addColumn<bool>("required");
        QTest::addColumn<int>("state");
        QTest::newRow("required") << true << int(Failed);
        QTest::newRow("optional") << false << int(Finished);
    }

    void commandThatCannotStart()
    {
        QFETCH(bool, required);
        QFETCH(int, state);

        Fixture f;
        f.add("nowhere", {}, required);
        f.command(f.work, "next", "0");
        f.add("next");
        PrePostInstallListTaskSpecification task(&f.list, &f.config, nullptr, 0.1);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QTRY_VERIFY_WITH_TIMEOUT(task.state() != Running, COMMAND_TIMEOUT_MS);
        QCOMPARE(int(task.state()), state);
        const QStringList got = texts(messages);
        QVERIFY2(got.size() >= 3 && got[2].startsWith("Failed to start nowhere: "), qPrintable(got.join(" | ")));
        QVERIFY2(got[2].contains("No such file"), qPrintable(got[2]));
        // Decided once nothing of the list can still run (see commandsRunInListOrder).
        QVERIFY(drainEvents(COMMAND_TIMEOUT_MS));
        QCOMPARE(startsAnnounced(messages), required ? QStringList{"nowhere"} : QStringList({"nowhere", "next"}));
        QCOMPARE(f.order().contains("next start"), !required);
    }

    void installedCommandRunsWhenNotDownloaded_data()
    {
        QTest::addColumn<bool>("downloaded");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("origin");
        QTest::newRow("only installed") << false << true << QString("install");
        QTest::newRow("downloaded copy wins") << true << true << QString("work");
        QTest::newRow("only downloaded") << true << false << QString("work");
    }

    void installedCommandRunsWhenNotDownloaded()
    {
        QFETCH(bool, downloaded);
        QFETCH(bool, installed);
        QFETCH(QString, origin);

        Fixture f;
        if (downloaded)
            f.command(f.work, "tools/setup", "0");
        if (installed)
            f.command(f.install, "tools/setup", "0");
        f.add("tools/setup", {"--quiet"});
        PrePostInstallListTaskSpecification task(&f.list, &f.config, nullptr, 0.1);
        task.execute();
        QTRY_VERIFY_WITH_TIMEOUT(task.state() != Running, COMMAND_TIMEOUT_MS);
        QCOMPARE(task.state(), Finished);
        QCOMPARE(f.noted("tools/setup", ".origin"), origin.toUtf8() + "\n");
        // Wherever the program lies, it runs from the work directory.
        QCOMPARE(f.noted("tools/setup", ".cwd"), QFile::encodeName(QFileInfo(f.work).canonicalFilePath()) + "\n");
    }

    void cancelStopsRunningCommand_data()
    {
        QTest::addColumn<QString>("prologue");
        QTest::addColumn<bool>("required");
        QTest::newRow("waiting script") << QString() << true;
        QTest::newRow("optional command still fails") << QString() << false;
        QTest::newRow("script ignoring SIGTERM is killed") << QString("trap '' TERM\n") << true;
    }

    void cancelStopsRunningCommand()
    {
        QFETCH(QString, prologue);
        QFETCH(bool, required);

        Fixture f;
        // The script waits for a child that blocks on the gate; a cancel must end both.
        const QString body = prologue +
            QString("(read x < '%1') &\necho $! > '%2/child.pid'\n"
                    "touch '%2/waiting'\nwait\n")
                .arg(f.fifo, f.record);
        f.command(f.work, "sleeper", "0", body);
        f.add("sleeper", {}, required);
        f.command(f.work, "after", "0");
        f.add("after");
        PrePostInstallListTaskSpecification task(&f.list, &f.config, nullptr, 0.1);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(f.record + "/waiting"), COMMAND_TIMEOUT_MS);
        const qint64 child = f.noted("", "child.pid").trimmed().toLongLong();
        QVERIFY(child > 0);
        QVERIFY(!processGone(child));

        task.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(task.state() != Running, COMMAND_TIMEOUT_MS);
        QCOMPARE(task.state(), Failed);
        QCOMPARE(task.allTasks().first()->state(), Failed);
        QCOMPARE(texts(messages).last(), QString("Failed to run sleeper: stopped on cancel request"));
        // Decided once nothing of the list can still run (see commandsRunInListOrder).
        QVERIFY(drainEvents(COMMAND_TIMEOUT_MS));
        QCOMPARE(startsAnnounced(messages), QStringList{"sleeper"});
        QCOMPARE(f.order(), QStringList{"sleeper start"});
        QTRY_VERIFY_WITH_TIMEOUT(processGone(child), COMMAND_TIMEOUT_MS);
    }

    void deletedTaskLeavesNoCommandRunning()
    {
        Fixture f;
        const QString body =
            QString("(read x < '%1') &\necho $! > '%2/child.pid'\ntouch '%2/waiting'\nwait\n").arg(f.fifo, f.record);
        f.command(f.work, "sleeper", "0", body);
        f.add("sleeper");
        auto* task = new PrePostInstallListTaskSpecification(&f.list, &f.config, nullptr, 0.1);
        task->execute();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(f.record + "/waiting"), COMMAND_TIMEOUT_MS);
        const qint64 child = f.noted("", "child.pid").trimmed().toLongLong();
        QVERIFY(child > 0);

        // The command tasks go by deferred deletion, which QTRY's event processing delivers.
        delete task;
        QTRY_VERIFY_WITH_TIMEOUT(processGone(child), COMMAND_TIMEOUT_MS);
    }

    void outputGoesToLogLineByLineWhileCommandRuns()
    {
        LogCapture log;
        Fixture f;
        const QString body = QString("echo 'first line'\n"
                                     "printf 'second line\\r\\n'\n"
                                     "head -c 10000 /dev/zero | tr '\\000' 'y'\n"
                                     "echo\n"
                                     "read x < '%1'\n"
                                     "printf 'tail without line break'\n")
                                 .arg(f.fifo);
        f.command(f.work, "chatty", "0", body);
        f.add("chatty");
        PrePostInstallListTaskSpecification task(&f.list, &f.config, nullptr, 0.1);
        task.execute();

        const QString longLine(10000, 'y');
        // Logged while the command still waits at the gate.
        QTRY_VERIFY_WITH_TIMEOUT(log.outputOf("chatty").join("").endsWith(longLine), COMMAND_TIMEOUT_MS);
        QCOMPARE(task.state(), Running);
        const QStringList early = log.outputOf("chatty");
        QCOMPARE(early.mid(0, 2), QStringList({"first line", "second line"}));
        QCOMPARE(early.mid(2).join(""), longLine);
        for (const QString& line : early)
            QVERIFY2(line.size() <= MAX_LOGGED_OUTPUT, qPrintable(QString::number(line.size())));

        f.releaseGate();
        QTRY_VERIFY_WITH_TIMEOUT(task.state() != Running, COMMAND_TIMEOUT_MS);
        QCOMPARE(task.state(), Finished);
        QCOMPARE(log.outputOf("chatty").last(), QString("tail without line break"));
    }
};

QTEST_GUILESS_MAIN(TestPrePostInstall)
#include "tst_prepostinstalltaskspecification.moc"

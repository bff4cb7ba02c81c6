#include "singleinstancechecker.h"

#include "childprocess.h"
#include "eventdrain.h"
#include "isolatedenv.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using testsupport::IsolatedEnv;

namespace {
// CRC-16 as ISO 3309 (HDLC, X.25) defines it, written out independently of Qt.
quint16 crc16Iso3309(const QByteArray& bytes)
{
    quint16 crc = 0xffff;
    for (char c : bytes) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0x8408) : quint16(crc >> 1);
    }
    return quint16(~crc);
}

// Binds the calling thread (and the processes it starts from now on) to one processor.
bool pinToCpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof(set), &set) == 0;
}

// A socket file nobody listens on, as a crashed updater leaves it.
bool makeStaleSocket(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    qstrncpy(addr.sun_path, native.constData(), sizeof(addr.sun_path));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return bound;
}

// The inode of the file under path (not followed), or 0.
ino_t inodeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Whether process pid has the file open.
bool hasOpen(qint64 pid, const QString& file)
{
    const QString target = QFileInfo(file).canonicalFilePath();
    const QString fdDir = QString("/proc/%1/fd").arg(pid);
    const QStringList fds = QDir(fdDir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& fd : fds) {
        if (!target.isEmpty() && QFile::symLinkTarget(fdDir + "/" + fd) == target)
            return true;
    }
    return false;
}

// A server of this user under the name that takes every connection and closes it unread, on a
// thread of its own so that it goes on while the test waits for a child.
class DroppingServer
{
public:
    // cpu: the processor the server runs on (-1: any).
    DroppingServer(const QString& path, int cpu)
        : m_Path(QFile::encodeName(path))
    {
        m_Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = address();
        if (m_Fd < 0 || ::bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(m_Fd, 16) != 0 || ::pipe2(m_Wake, O_CLOEXEC) != 0)
            return;
        m_Thread = std::thread([this, cpu] {
            if (cpu >= 0)
                pinToCpu(cpu);
            for (;;) {
                pollfd watched[2] = {{m_Fd, POLLIN, 0}, {m_Wake[0], POLLIN, 0}};
                if (::poll(watched, 2, -1) < 0 && errno != EINTR)
                    break;
                if (watched[1].revents != 0)
                    break;
                if (watched[0].revents == 0)
                    continue;
                const int connection = ::accept(m_Fd, nullptr, nullptr);
                if (connection >= 0) {
                    ::close(connection);
                    ++m_Dropped;
                }
            }
        });
    }

    ~DroppingServer()
    {
        if (m_Thread.joinable()) {
            // Woken through a pipe of its own: a newcomer that wrongly took the name over has
            // replaced the socket file, and a connection by the path would never reach us.
            ::close(m_Wake[1]);
            m_Wake[1] = -1;
            m_Thread.join();
        }
        for (int fd : {m_Fd, m_Wake[0], m_Wake[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    bool isListening() const { return m_Thread.joinable(); }
    int dropped() const { return m_Dropped; }

private:
    sockaddr_un address() const
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        qstrncpy(addr.sun_path, m_Path.constData(), sizeof(addr.sun_path));
        return addr;
    }

    QByteArray m_Path;
    int m_Fd = -1;
    int m_Wake[2] = {-1, -1};
    std::thread m_Thread;
    std::atomic<int> m_Dropped{0};
};

// One running driver process whose output is read as it comes.
class Driver
{
public:
    Driver(const QString& program, const QProcessEnvironment& env, const QStringList& prefix = {})
    {
        m_Process.setProcessEnvironment(env);
        m_Process.setProcessChannelMode(QProcess::MergedChannels);
        if (prefix.isEmpty())
            m_Process.start(program, QStringList());
        else
            m_Process.start(prefix.first(), prefix.mid(1) + QStringList{program});
    }

    ~Driver()
    {
        if (m_Process.state() != QProcess::NotRunning) {
            m_Process.kill();
            m_Process.waitForFinished();
        }
    }

    // Waits (bounded) until the output holds line, or the process has ended.
    bool waitForLine(const QString& line, int timeoutMs = 20000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            readOutput();
            if (m_Out.split('\n').contains(line))
                return true;
            if (deadline.hasExpired() || m_Process.state() == QProcess::NotRunning)
                return false;
            m_Process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        }
    }

    // Waits for the end; true when it ended normally with code 0.
    bool finishedWithZero(int timeoutMs = 20000)
    {
        if (m_Process.state() != QProcess::NotRunning && !m_Process.waitForFinished(timeoutMs))
            return false;
        m_Out += QString::fromUtf8(m_Process.readAllStandardOutput());
        return m_Process.exitStatus() == QProcess::NormalExit && m_Process.exitCode() == 0;
    }

    bool running() const { return m_Process.state() != QProcess::NotRunning; }
    qint64 pid() const { return m_Process.processId(); }
    // What it printed so far.
    QString output()
    {
        readOutput();
        return m_Out;
    }

private:
    void readOutput() { m_Out += QString::fromUtf8(m_Process.readAllStandardOutput()); }

    QProcess m_Process;
    QString m_Out;
};
}  // namespace

class TestSingleInstanceChecker : public QObject
{
    Q_OBJECT

    std::unique_ptr<IsolatedEnv> m_Env;

    QProcessEnvironment driverEnv(const QMap<QString, QString>& vars = {}) const
    {
        QProcessEnvironment env = testsupport::childEnvironment();
        env.insert("TMPDIR", m_Env->tmp());
        env.insert("HOME", m_Env->home());
        for (auto it = vars.begin(); it != vars.end(); ++it)
            env.insert(it.key(), it.value());
        return env;
    }

    QString driverName(const QString& program = SINGLEINSTANCE_DRIVER, const QString& home = QString(),
                       const QStringList& prefix = {})
    {
        QProcessEnvironment env = driverEnv({{"GUARD_MODE", "name"}});
        if (!home.isEmpty())
            env.insert("HOME", home);
        return testsupport::runChild(program, {}, env, prefix).values().value("name");
    }

private slots:
    void init()
    {
        m_Env = std::make_unique<IsolatedEnv>();
        QVERIFY(m_Env->isValid());
    }

    void cleanup() { m_Env.reset(); }

    void serverNameIsPathAndHomeChecksum()
    {
        qputenv("HOME", "/Home:Of/Ann");
        QString text = QCoreApplication::applicationFilePath().toLower() + "HomeOfAnn";
        text.remove('/');
        const QString expected = "QF3ClientUpdate" + QString::number(crc16Iso3309(text.toUtf8()), 16);
        QCOMPARE(SingleInstanceChecker::serverName(), expected);
        qputenv("HOME", QFile::encodeName(m_Env->home()));
    }

    void namesDifferPerDirectoryAndUserButNotByCase()
    {
        const QString root = m_Env->root();
        QVERIFY(QDir().mkpath(root + "/Install/QF3") && QDir().mkpath(root + "/install/qf3") &&
                QDir().mkpath(root + "/other"));
        const QString upper = testsupport::copyForOtherUser(SINGLEINSTANCE_DRIVER, root + "/Install/QF3");
        const QString lower = testsupport::copyForOtherUser(SINGLEINSTANCE_DRIVER, root + "/install/qf3");
        const QString other = testsupport::copyForOtherUser(SINGLEINSTANCE_DRIVER, root + "/other");
        const QString name = driverName(upper);
        QVERIFY(name.startsWith("QF3ClientUpdate"));
        QVERIFY(QRegularExpression("^QF3ClientUpdate[0-9a-f]{1,4}$").match(name).hasMatch());
        QVERIFY(!name.mid(15).startsWith('0'));
        QCOMPARE(driverName(lower), name);
        QVERIFY(driverName(other) != name);
        // The home directory keeps its case.
        QVERIFY(driverName(upper, "/home/Ann") != driverName(upper, "/home/ann"));
    }

    void textsAreReportedUpToTheirFirstNul_data()
    {
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("reported");
        QTest::newRow("hash") << "#"
                              << "#";
        QTest::newRow("hash and more") << "#x"
                                       << "#x";
        QTest::newRow("cut at NUL") << QString::fromLatin1("#\0tail", 6) << "#";
        QTest::newRow("Latin-1") << QString::fromLatin1("\xe9t\xe9") << QString::fromLatin1("\xe9t\xe9");
    }

    void textsAreReportedUpToTheirFirstNul()
    {
        QFETCH(QString, sent);
        QFETCH(QString, reported);
        SingleInstanceChecker checker;
        QVERIFY(checker.isListening());
        QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
        QVERIFY(SingleInstanceChecker::sendToRunningInstance(sent));
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), reported);
    }

    void socketIsReleasedOnlyBackInTheEventLoop()
    {
        // The text is reported from inside the connection's own readyRead: the socket must still
        // be alive there, and gone once the event loop has had its turn.
        SingleInstanceChecker checker;
        int socketsDuringReport = -1;
        connect(&checker, &SingleInstanceChecker::otherInstanceActivate, this,
                [&] { socketsDuringReport = checker.findChildren<QLocalSocket*>().size(); });
        QVERIFY(SingleInstanceChecker::sendToRunningInstance("#"));
        QTRY_VERIFY(socketsDuringReport != -1);
        QCOMPARE(socketsDuringReport, 1);
        QVERIFY(testsupport::drainEvents());
        QCOMPARE(checker.findChildren<QLocalSocket*>().size(), 0);
    }

    void nothingToSendToWithoutServer() { QVERIFY(!SingleInstanceChecker::sendToRunningInstance("#")); }

    void silentConnectionIsHeldUntilTheNextOne()
    {
        SingleInstanceChecker checker;
        QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
        QLocalSocket silent;
        silent.connectToServer(SingleInstanceChecker::serverName());
        QVERIFY(silent.waitForConnected(5000));
        QVERIFY(testsupport::drainEvents());
        QCOMPARE(silent.state(), QLocalSocket::ConnectedState);

        QVERIFY(SingleInstanceChecker::sendToRunningInstance("#"));
        QTRY_COMPARE(spy.count(), 1);
        QTRY_COMPARE(silent.state(), QLocalSocket::UnconnectedState);
    }

    void senderThatGoesOnWritingDoesNotHurt()
    {
        // The server lets go of a connection while it is inside that connection's readyRead; more
        // bytes and the hang-up still arrive for it afterwards.
        SingleInstanceChecker checker;
        QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
        for (int round = 0; round < 20; ++round) {
            QLocalSocket sender;
            sender.connectToServer(SingleInstanceChecker::serverName());
            QVERIFY(sender.waitForConnected(5000));
            sender.write("#");
            QVERIFY(sender.waitForBytesWritten(5000));
            QTRY_COMPARE(spy.count(), round + 1);
            sender.write(QByteArray(4096, 'x'));
            if (sender.state() == QLocalSocket::ConnectedState)
                sender.waitForBytesWritten(5000);
            sender.disconnectFromServer();
            QVERIFY(testsupport::drainEvents());
        }
        QCOMPARE(spy.count(), 20);
    }

    void secondStartHandsOverAndEnds()
    {
        Driver first(SINGLEINSTANCE_DRIVER, driverEnv({{"GUARD_EXPECT", "1"}}));
        QVERIFY(first.waitForLine("role=instance"));
        QVERIFY(first.waitForLine("listening=1"));

        const auto second = testsupport::runChild(SINGLEINSTANCE_DRIVER, {}, driverEnv());
        QVERIFY(second.finished);
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(second.values().value("role"), QString("other"));
        QVERIFY(first.waitForLine("received=#"));
        QVERIFY(first.finishedWithZero());
    }

    void startedTogetherOnlyOneRuns_data()
    {
        QTest::addColumn<bool>("staleSocket");
        QTest::newRow("free name") << false;
        QTest::newRow("stale socket left") << true;
    }

    void startedTogetherOnlyOneRuns()
    {
        QFETCH(bool, staleSocket);
        const QString name = driverName();
        const int rounds = 5, processes = 10;
        for (int round = 0; round < rounds; ++round) {
            if (staleSocket)
                QVERIFY(makeStaleSocket(m_Env->tmp() + "/" + name));
            std::vector<std::unique_ptr<Driver>> drivers;
            for (int i = 0; i < processes; ++i)
                drivers.push_back(std::make_unique<Driver>(SINGLEINSTANCE_DRIVER, driverEnv()));
            Driver* instance = nullptr;
            int others = 0;
            for (auto& d : drivers) {
                QVERIFY(d->waitForLine("role=instance") || d->output().contains("role=other"));
                if (d->output().contains("role=instance")) {
                    QVERIFY2(!instance,
                             qPrintable(QString("two instances in round %1: %2 / %3")
                                            .arg(round)
                                            .arg(instance ? instance->output() : QString(), d->output())));
                    instance = d.get();
                } else {
                    QVERIFY(d->finishedWithZero());
                    ++others;
                }
            }
            QVERIFY(instance);
            QCOMPARE(others, processes - 1);
            QVERIFY(instance->waitForLine("listening=1"));
            QVERIFY(instance->waitForLine("received=#"));
            drivers.clear();  // kills the instance, which leaves its socket file behind
            QFile::remove(m_Env->tmp() + "/" + name);
        }
    }

    void staleSocketIsTakenOver()
    {
        const QString path = m_Env->tmp() + "/" + driverName();
        QVERIFY(makeStaleSocket(path));
        Driver first(SINGLEINSTANCE_DRIVER, driverEnv({{"GUARD_EXPECT", "1"}}));
        QVERIFY(first.waitForLine("role=instance"));
        QVERIFY(first.waitForLine("listening=1"));
        // Findable again: the next start hands over to it.
        const auto second = testsupport::runChild(SINGLEINSTANCE_DRIVER, {}, driverEnv());
        QCOMPARE(second.values().value("role"), QString("other"));
        QVERIFY(first.waitForLine("received=#"));
        QVERIFY(first.finishedWithZero());
    }

    // A server of ours that takes the connection and drops it unread: a running updater that,
    // busy with another newcomer, let go of ours before our text was through. It is running all
    // the same: the newcomer reports "other" and leaves its socket alone. Whether the server's
    // close or the newcomer's text comes first is the scheduler's choice, so several newcomers
    // try, and every one must end the same way.
    void serverThatDropsTheTextCountsAsRunning()
    {
        const QString path = m_Env->tmp() + "/" + driverName();
        // On the processor the newcomers run on, the server, woken by a connection, tends to close
        // it before the newcomer's text is through: the case that matters is then the common one.
        cpu_set_t own;
        QVERIFY(::sched_getaffinity(0, sizeof(own), &own) == 0);
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &own))
            ++cpu;
        QVERIFY(cpu < CPU_SETSIZE);
        DroppingServer server(path, cpu);
        QVERIFY(server.isListening());
        struct stat before;
        QVERIFY(::lstat(QFile::encodeName(path).constData(), &before) == 0);
        const int newcomers = 12;
        for (int i = 0; i < newcomers; ++i) {
            // The newcomer inherits the processor of the thread that starts it.
            QVERIFY(pinToCpu(cpu));
            const auto run = testsupport::runChild(SINGLEINSTANCE_DRIVER, {}, driverEnv({{"GUARD_EXIT", "1"}}));
            QVERIFY(::sched_setaffinity(0, sizeof(own), &own) == 0);
            QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.err));
            QCOMPARE(run.values().value("role"), QString("other"));
        }
        QVERIFY(server.dropped() >= newcomers);
        struct stat after;
        QVERIFY(::lstat(QFile::encodeName(path).constData(), &after) == 0);
        QCOMPARE(after.st_ino, before.st_ino);
    }

    // An updater of ours that was stopped while it held the lock on the name delays later starts
    // only for a while: they go on without the lock, as with a lock file they cannot use. Without
    // the lock a socket nobody listens on cannot be told from one being set up, so it is left as it
    // is and the newcomer runs without being findable.
    void lockHeldByAStoppedUpdaterOnlyDelaysTheStart_data()
    {
        QTest::addColumn<bool>("staleSocket");
        QTest::addColumn<QString>("listening");
        QTest::newRow("free name") << false << "1";
        QTest::newRow("stale socket") << true << "0";
    }

    void lockHeldByAStoppedUpdaterOnlyDelaysTheStart()
    {
        QFETCH(bool, staleSocket);
        QFETCH(QString, listening);
        const QString path = m_Env->tmp() + "/" + driverName();
        if (staleSocket)
            QVERIFY(makeStaleSocket(path));
        const ino_t before = inodeOf(path);
        Driver holder(SINGLEINSTANCE_DRIVER, driverEnv({{"GUARD_MODE", "hold"}}));
        QVERIFY(holder.waitForLine("held=1"));

        const auto run = testsupport::runChild(SINGLEINSTANCE_DRIVER, {}, driverEnv({{"GUARD_EXIT", "1"}}));
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));
        QCOMPARE(run.values().value("role"), QString("instance"));
        QCOMPARE(run.values().value("listening"), listening);
        if (staleSocket)
            QCOMPARE(inodeOf(path), before);
        QVERIFY(holder.running());
    }

    // Who may take a dead socket over is decided under the lock on the name. While someone else
    // (here the test) holds it, a newcomer that finds a stale socket waits and leaves it alone;
    // once the lock is free it takes the name and can be found.
    void staleSocketIsTakenOverOnlyOnceTheLockIsFree()
    {
        const QString path = m_Env->tmp() + "/" + driverName();
        QVERIFY(makeStaleSocket(path));
        const ino_t stale = inodeOf(path);
        const int lock = ::open(QFile::encodeName(path + ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(lock >= 0);
        QVERIFY(::flock(lock, LOCK_EX) == 0);

        Driver first(SINGLEINSTANCE_DRIVER, driverEnv({{"GUARD_EXPECT", "1"}}));
        QDeadlineTimer deadline(20000);
        // Seen once is enough: the newcomer may let go of the file for a moment between two tries.
        bool waiting = false;
        while (!(waiting = hasOpen(first.pid(), path + ".lock")) && !first.output().contains("role=") &&
               first.running() && !deadline.hasExpired())
            QThread::msleep(1);
        QVERIFY(waiting);
        QVERIFY2(!first.output().contains("role="), qPrintable(first.output()));
        QCOMPARE(inodeOf(path), stale);

        ::close(lock);
        QVERIFY(first.waitForLine("role=instance"));
        QVERIFY(first.waitForLine("listening=1"));
        const auto second = testsupport::runChild(SINGLEINSTANCE_DRIVER, {}, driverEnv());
        QCOMPARE(second.values().value("role"), QString("other"));
        QVERIFY(first.waitForLine("received=#"));
        QVERIFY(first.finishedWithZero());
    }

    void fileOfAnotherKindUnderTheNameStays()
    {
        // Not a socket: nothing to connect to, but also nothing of ours to remove.
        const QString path = m_Env->tmp() + "/" + driverName();
        QFile plain(path);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.write("keep");
        plain.close();
        const auto run = testsupport::runChild(SINGLEINSTANCE_DRIVER, {}, driverEnv({{"GUARD_EXIT", "1"}}));
        QCOMPARE(run.values().value("role"), QString("instance"));
        QCOMPARE(run.values().value("listening"), QString("0"));
        QVERIFY(plain.open(QIODevice::ReadOnly));
        QCOMPARE(plain.readAll(), QByteArray("keep"));
    }

    // Another local user (root here) squats the name of "nobody"'s updater with a server that
    // anyone may connect to. The updater must neither obey it nor hand it anything.
    void squattedNameDoesNotSilenceTheUpdater()
    {
        const QStringList nobody = testsupport::asNobody();
        if (nobody.isEmpty())
            QSKIP("needs root and setpriv to run the updater as another user");
        QVERIFY(::chmod(QFile::encodeName(m_Env->root()).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_Env->tmp()).constData(), 01777) == 0);
        QVERIFY(::chown(QFile::encodeName(m_Env->home()).constData(), 65534, 65534) == 0);
        const QString driver = testsupport::copyForOtherUser(SINGLEINSTANCE_DRIVER, m_Env->root());
        const QString name = driverName(driver, QString(), nobody);
        QVERIFY(!name.isEmpty());

        QLocalServer squatter;
        squatter.setSocketOptions(QLocalServer::WorldAccessOption);
        QVERIFY(squatter.listen(m_Env->tmp() + "/" + name));
        const auto run = testsupport::runChild(driver, {}, driverEnv({{"GUARD_EXIT", "1"}}), nobody);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(run.values().value("role"), QString("instance"));

        QVERIFY(squatter.waitForNewConnection(5000));
        QLocalSocket* probe = squatter.nextPendingConnection();
        QVERIFY(probe);
        if (probe->state() == QLocalSocket::ConnectedState)
            probe->waitForDisconnected(5000);
        QCOMPARE(probe->readAll(), QByteArray());
    }

    // The other direction: a process of another user reaches this user's server and sends "#".
    void connectionOfAnotherUserIsIgnored()
    {
        const QStringList nobody = testsupport::asNobody();
        // The system's interpreter: one installed under root's home is out of reach for "nobody".
        const QString python = QStandardPaths::findExecutable("python3", {"/usr/bin", "/bin"});
        if (nobody.isEmpty() || python.isEmpty())
            QSKIP("needs root, setpriv and python3 to connect as another user");
        QVERIFY(::chmod(QFile::encodeName(m_Env->root()).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_Env->tmp()).constData(), 01777) == 0);
        SingleInstanceChecker checker;
        QVERIFY(checker.isListening());
        const QString path = m_Env->tmp() + "/" + SingleInstanceChecker::serverName();
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0777) == 0);
        QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);

        const auto foreign = testsupport::runChild(
            python,
            {"-c",
             "import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b'#'); "
             "s.close(); print('sent=1')",
             path},
            testsupport::childEnvironment(), nobody);
        QVERIFY2(foreign.values().value("sent") == "1", qPrintable(foreign.err));
        QVERIFY(testsupport::drainEvents());

        QVERIFY(SingleInstanceChecker::sendToRunningInstance("#own"));
        QTRY_COMPARE(spy.count(), 1);
        QVERIFY(testsupport::drainEvents());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QString("#own"));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstanceChecker)
#include "tst_singleinstancechecker.moc"

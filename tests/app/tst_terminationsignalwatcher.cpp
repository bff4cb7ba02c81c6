// Real signals raised at this process: each reaches terminationRequested on the watcher's thread,
// through the event loop and never from inside the handler; floods do not block; children (a
// started program, a forked one before its exec) behave as without the watcher and never get
// its pipe; a signal ignored at the start stays ignored; the old handling comes back, unless a
// request came, which later signals must not cut short.
#include "terminationsignalwatcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSharedPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// What /proc/self/fd of this process links to, by descriptor.
QMap<QString, QString> openDescriptors()
{
    QMap<QString, QString> out;
    const QDir dir("/proc/self/fd");
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        out.insert(name, QFileInfo(dir.filePath(name)).symLinkTarget().section('/', -1));
    return out;
}

// The pipes that appeared between two listings ("pipe:[inode]").
QStringList newPipes(const QMap<QString, QString>& before, const QMap<QString, QString>& after)
{
    QStringList pipes;
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (it.value().startsWith("pipe:") && before.value(it.key()) != it.value())
            pipes << it.value();
    }
    return pipes;
}

// What a child sees of its signal dispositions and descriptors: the SigIgn and SigBlk lines of
// its status, then the targets of its descriptors.
const QString PROBE = "{ grep -E '^Sig(Ign|Blk):' /proc/self/status; ls -l /proc/self/fd/; }";

QString probeChild(bool detached, const QString& dir)
{
    const QString out = dir + "/probe.txt";
    QFile::remove(out);
    QProcess p;
    p.setProgram("/bin/sh");
    p.setArguments({"-c", PROBE + " > " + out + ".tmp; mv " + out + ".tmp " + out});
    if (detached) {
        if (!p.startDetached())
            return "not started";
    } else {
        p.start();
        if (!p.waitForFinished(30000))
            return "not finished";
    }
    if (!QTest::qWaitFor([&] { return QFileInfo::exists(out); }, 30000))
        return "no output";
    QFile f(out);
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString("unreadable");
}

QString signalLines(const QString& probe)
{
    QStringList lines = probe.split('\n');
    lines.erase(std::remove_if(lines.begin(), lines.end(), [](const QString& l) { return !l.startsWith("Sig"); }),
                lines.end());
    return lines.join('\n');
}

struct sigaction dispositionOf(int signalNumber)
{
    struct sigaction action = {};
    ::sigaction(signalNumber, nullptr, &action);
    return action;
}

void setDisposition(int signalNumber, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
}

extern "C" void countingHandler(int)
{ }

// The test is linked with write wrapped (see CMakeLists.txt): calls of write from the code built
// into it pass here first. A thread that sets t_HoldNextByte has its next one-byte write held
// there, after the caller has chosen the descriptor and before the byte goes out, until
// s_ReleaseHeld is set: the moment a signal handler on another thread can be in as the watcher
// goes.
thread_local bool t_HoldNextByte = false;
std::atomic<int> s_HeldFd{-1};
std::atomic<bool> s_ReleaseHeld{false};

}  // namespace

extern "C" ssize_t __real_write(int fd, const void* buffer, size_t size);

extern "C" ssize_t __wrap_write(int fd, const void* buffer, size_t size)
{
    if (size == 1 && t_HoldNextByte) {
        t_HoldNextByte = false;
        s_HeldFd.store(fd);
        while (!s_ReleaseHeld.load())
            ::sched_yield();
    }
    return __real_write(fd, buffer, size);
}

class TestTerminationSignalWatcher : public QObject
{
    Q_OBJECT

private slots:
    void cleanup()
    {
        for (int s : {SIGTERM, SIGINT, SIGHUP})
            setDisposition(s, SIG_DFL);
    }

    void signalReachesTheSlotThroughTheEventLoop_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("fromOtherThread");
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        // The handler runs on whichever thread the kernel picks; the request still arrives on the
        // watcher's thread.
        QTest::newRow("SIGTERM on a pool thread") << int(SIGTERM) << true;
    }

    void signalReachesTheSlotThroughTheEventLoop()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, fromOtherThread);
        TerminationSignalWatcher watcher;
        QVERIFY(watcher.isWatching());
        QThread* slotThread = nullptr;
        QSignalSpy spy(&watcher, &TerminationSignalWatcher::terminationRequested);
        connect(&watcher, &TerminationSignalWatcher::terminationRequested, this,
                [&] { slotThread = QThread::currentThread(); });
        if (fromOtherThread)
            std::thread([signalNumber] { ::raise(signalNumber); }).join();
        else
            QCOMPARE(::raise(signalNumber), 0);
        // The handler has run and returned: nothing was emitted from inside it.
        QCOMPARE(spy.count(), 0);
        QVERIFY(spy.wait(10000));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy[0][0].toInt(), signalNumber);
        QCOMPARE(slotThread, QThread::currentThread());
    }

    void aSecondSignalIsAnotherRequest()
    {
        // While the first request is being served (a rollback, say) a second one must neither
        // end the process nor get lost.
        TerminationSignalWatcher watcher;
        QSignalSpy spy(&watcher, &TerminationSignalWatcher::terminationRequested);
        QCOMPARE(::raise(SIGTERM), 0);
        QVERIFY(spy.wait(10000));
        QCOMPARE(::raise(SIGTERM), 0);
        QVERIFY(spy.wait(10000));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy[1][0].toInt(), int(SIGTERM));
    }

    void floodDoesNotBlock()
    {
        // Far more signals than the pipe holds, while the event loop does not run. Should a
        // handler block on the full pipe, the alarm ends this test process instead of a hang.
        TerminationSignalWatcher watcher;
        QSignalSpy spy(&watcher, &TerminationSignalWatcher::terminationRequested);
        ::alarm(60);
        for (int i = 0; i < 200000; ++i)
            ::raise(i % 2 ? SIGTERM : SIGHUP);
        ::alarm(0);
        QVERIFY(spy.wait(10000));
        // Still watching: the next signal arrives after what the flood queued.
        QCOMPARE(::raise(SIGINT), 0);
        QTRY_COMPARE_WITH_TIMEOUT(spy.last()[0].toInt(), int(SIGINT), 10000);
    }

    void childrenKeepTheirDispositionsAndGetNoPipe_data()
    {
        QTest::addColumn<bool>("detached");
        QTest::newRow("waited for, as an install command") << false;
        QTest::newRow("detached, as the client or the new updater") << true;
    }

    void childrenKeepTheirDispositionsAndGetNoPipe()
    {
        QFETCH(bool, detached);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString without = probeChild(detached, dir.path());
        QVERIFY2(without.contains("SigIgn:"), qPrintable(without));
        const auto before = openDescriptors();
        TerminationSignalWatcher watcher;
        const QStringList pipes = newPipes(before, openDescriptors());
        QCOMPARE(pipes.size(), 2);
        const QString with = probeChild(detached, dir.path());
        QCOMPARE(signalLines(with), signalLines(without));
        for (const QString& pipe : pipes)
            QVERIFY2(!with.contains(pipe), qPrintable(pipe + " in\n" + with));
    }

    void forkedChildEndsAsWithoutTheWatcher()
    {
        // Between fork and exec a child runs our handler: it must die of the signal as it
        // would have by default, not write into its parent's pipe and go on.
        TerminationSignalWatcher watcher;
        QSignalSpy spy(&watcher, &TerminationSignalWatcher::terminationRequested);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::raise(SIGTERM);
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(WIFSIGNALED(status), qPrintable(QString("exit status %1").arg(status)));
        QCOMPARE(WTERMSIG(status), int(SIGTERM));
        // The pipe is first in, first out: the parent's own request is the first it sees.
        QCOMPARE(::raise(SIGINT), 0);
        QVERIFY(spy.wait(10000));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy[0][0].toInt(), int(SIGINT));
    }

    void ignoredSignalStaysIgnored()
    {
        // Started by nohup: SIGHUP is ignored and stays so, for us and our children.
        setDisposition(SIGHUP, SIG_IGN);
        {
            TerminationSignalWatcher watcher;
            QSignalSpy spy(&watcher, &TerminationSignalWatcher::terminationRequested);
            QVERIFY(dispositionOf(SIGHUP).sa_handler == SIG_IGN);
            QCOMPARE(::raise(SIGHUP), 0);
            QCOMPARE(::raise(SIGTERM), 0);
            QVERIFY(spy.wait(10000));
            QCOMPARE(spy.count(), 1);
            QCOMPARE(spy[0][0].toInt(), int(SIGTERM));
        }
        QVERIFY(dispositionOf(SIGHUP).sa_handler == SIG_IGN);
    }

    void aRequestOutlastsTheWatcher_data()
    {
        QTest::addColumn<bool>("takenUp");
        QTest::newRow("taken up by the event loop") << true;
        QTest::newRow("still waiting in the pipe") << false;
    }

    void aRequestOutlastsTheWatcher()
    {
        // The program ends on a request after the watcher has gone; a burst of further signals
        // in those last moments must not end it by the signal instead.
        QFETCH(bool, takenUp);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString without = probeChild(false, dir.path());
        // As a program starts: the default, which ends it.
        for (int s : {SIGTERM, SIGINT, SIGHUP})
            setDisposition(s, SIG_DFL);
        {
            TerminationSignalWatcher watcher;
            QSignalSpy spy(&watcher, &TerminationSignalWatcher::terminationRequested);
            QCOMPARE(::raise(SIGTERM), 0);
            if (takenUp)
                QVERIFY(spy.wait(10000));
        }
        for (int s : {SIGTERM, SIGINT, SIGHUP}) {
            QVERIFY2(dispositionOf(s).sa_handler != SIG_DFL, qPrintable(QString::number(s)));
            QCOMPARE(::raise(s), 0);
        }
        // Still here, and a program started now gets the dispositions it would have had.
        QCOMPARE(signalLines(probeChild(false, dir.path())), signalLines(without));
    }

    void handlerStillWritingAfterTheWatcherWentHitsNoFileOpenedSince()
    {
        // A signal on another thread has its handler pick the pipe's write end; the watcher goes
        // before the byte is written, and the program opens files meanwhile. They take the
        // lowest free descriptors, so a closed write end's number would be among them.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        s_HeldFd.store(-1);
        s_ReleaseHeld.store(false);
        auto watcher = std::make_unique<TerminationSignalWatcher>();
        QVERIFY(watcher->isWatching());
        std::thread handlerThread([] {
            t_HoldNextByte = true;
            ::raise(SIGTERM);
        });
        const auto finishHandler = [&] {
            s_ReleaseHeld.store(true);
            if (handlerThread.joinable())
                handlerThread.join();
        };
        // Whatever fails below, the handler gets its byte out and its thread is joined.
        const auto finishOnFailure = qScopeGuard(finishHandler);
        QVERIFY(QTest::qWaitFor([] { return s_HeldFd.load() >= 0; }, 10000));
        const int writeEnd = s_HeldFd.load();
        watcher.reset();

        QList<QSharedPointer<QFile>> files;
        for (int i = 0; i < 16; ++i) {
            auto file = QSharedPointer<QFile>::create(dir.filePath(QString("opened-%1").arg(i)));
            QVERIFY(file->open(QIODevice::WriteOnly));
            files << file;
            if (file->handle() > writeEnd)
                break;
        }
        finishHandler();
        for (const auto& file : files) {
            const int fd = file->handle();
            file->close();
            QVERIFY2(QFileInfo(file->fileName()).size() == 0,
                     qPrintable(QString("descriptor %1, the write end was %2").arg(fd).arg(writeEnd)));
            QVERIFY(fd != writeEnd);
        }
    }

    void previousHandlingComesBack()
    {
        setDisposition(SIGINT, countingHandler);
        {
            TerminationSignalWatcher watcher;
            QVERIFY(dispositionOf(SIGINT).sa_handler != countingHandler);
            QVERIFY(dispositionOf(SIGTERM).sa_handler != SIG_DFL);
        }
        QVERIFY(dispositionOf(SIGINT).sa_handler == countingHandler);
        QVERIFY(dispositionOf(SIGTERM).sa_handler == SIG_DFL);
        QVERIFY(dispositionOf(SIGHUP).sa_handler == SIG_DFL);
    }
};

QTEST_GUILESS_MAIN(TestTerminationSignalWatcher)
#include "tst_terminationsignalwatcher.moc"

#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "configuration.h"
#include "downloadreplacelists.h"
#include "filecommittaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "replacestaging.h"
#include "rollbackdata.h"
#include "slowfileopspecification.h"

#include "eventdrain.h"
#include "qtfiles.h"

#include <QAtomicPointer>
#include <QDir>
#include <QLoggingCategory>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

using testsupport::drainEvents;
using testsupport::writeBytes;

namespace {

// Where the work ran and where it was destroyed, written from the pool thread.
struct Trace
{
    QAtomicPointer<QThread> ranOn;
    QAtomicPointer<QThread> destroyedOn;
    QAtomicInt destroyed{0};
};

class ScriptedFunc : public ASyncFunc
{
    Q_OBJECT
public:
    ScriptedFunc(Trace* trace, bool result, QStringList messages, QList<qreal> progress, QSemaphore* gate)
        : m_Trace(trace)
        , m_Result(result)
        , m_Messages(messages)
        , m_Progress(progress)
        , m_Gate(gate)
    {
    }
    ~ScriptedFunc() override
    {
        if (m_Trace) {
            m_Trace->destroyedOn.storeRelease(QThread::currentThread());
            m_Trace->destroyed.ref();
        }
    }
    bool run() override
    {
        if (m_Trace)
            m_Trace->ranOn.storeRelease(QThread::currentThread());
        if (m_Gate)
            m_Gate->acquire();
        for (const QString& m : qAsConst(m_Messages))
            emit message(m);
        for (qreal p : qAsConst(m_Progress))
            emit progress(p);
        return m_Result;
    }

private:
    Trace* m_Trace;
    bool m_Result;
    QStringList m_Messages;
    QList<qreal> m_Progress;
    QSemaphore* m_Gate;
};

class ScriptedTask : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    ScriptedTask(qreal weight, bool result = true, QObject* parent = nullptr)
        : ASyncTaskSpecification(parent, weight)
        , m_Result(result)
    {
    }
    ASyncFunc* createFunc() override { return new ScriptedFunc(trace, m_Result, messages, progress, gate); }

    Trace* trace = nullptr;
    QStringList messages;
    QList<qreal> progress;
    QSemaphore* gate = nullptr;

private:
    bool m_Result;
};

class ScriptedFileOp : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    ScriptedFileOp(bool result, RollbackDataList* list, const QString& target)
        : SlowFileOpSpecification(QString("copy to %1 failed").arg(target), list, "source", target, nullptr, 1.0)
        , m_Result(result)
    {
    }
    ASyncFunc* createFunc() override { return new ScriptedFunc(nullptr, m_Result, {}, {}, gate); }
    QSemaphore* gate = nullptr;

private:
    bool m_Result;
};

// Where a task's work is held while the test deletes the task.
enum Hold {
    OnThePool,  // every thread of the global pool runs a job of the test's: the work waits its turn
    InItsRun,  // the work has begun and stops at its first message
};

// Holds the work of one task until letGo(); the hold goes at the latest with this object.
class WorkHold
{
public:
    explicit WorkHold(Hold hold)
        : m_Hold(hold)
    {
    }
    ~WorkHold() { letGo(); }

    // Before the task starts its work.
    bool takePool()
    {
        if (m_Hold != OnThePool)
            return true;
        QThreadPool* pool = QThreadPool::globalInstance();
        m_Blockers = pool->maxThreadCount();
        for (int i = 0; i < m_Blockers; ++i) {
            pool->start([this] {
                m_Holding.release();
                m_Gate.acquire();
            });
        }
        return m_Holding.tryAcquire(m_Blockers, 30000);
    }

    // As the task hands its work object over.
    void attach(ASyncFunc* func)
    {
        if (m_Hold != InItsRun)
            return;
        QObject::connect(
            func, &ASyncFunc::message, func,
            [this] {
                if (m_Reached.exchange(true))
                    return;
                m_Holding.release();
                m_Gate.acquire();
            },
            Qt::DirectConnection);
    }

    // True once the work stands at its hold.
    bool held()
    {
        // Every thread still runs a job of the test's: the work has not begun.
        if (m_Hold == OnThePool)
            return QThreadPool::globalInstance()->activeThreadCount() == m_Blockers;
        return m_Holding.tryAcquire(1, 30000);
    }

    void letGo()
    {
        if (m_LetGo.exchange(true))
            return;
        m_Gate.release(m_Hold == OnThePool ? m_Blockers : 1);
    }

private:
    const Hold m_Hold;
    int m_Blockers = 0;
    QSemaphore m_Holding;
    QSemaphore m_Gate;
    std::atomic<bool> m_Reached{false};
    std::atomic<bool> m_LetGo{false};
};

// A real task whose work the hold keeps back. The hold is let go as the deletion begins, in the
// most derived destructor, so that the work goes on while the members of the task's own class
// go and the base waits for the work's end.
template <class Task>
class HeldTask : public Task
{
public:
    template <class... Args>
    explicit HeldTask(WorkHold* hold, Args&&... args)
        : Task(std::forward<Args>(args)...)
        , m_Hold(hold)
    {
    }
    ~HeldTask() override { m_Hold->letGo(); }

    void connectFunc(ASyncFunc* func) override
    {
        Task::connectFunc(func);
        m_Hold->attach(func);
    }

private:
    WorkHold* m_Hold;
};

enum class Leaks { None, Found, NotChecked };

// Memory that nothing refers to any more, looked for by LeakSanitizer where the build has it. It
// reports at exit there too; checked here, the row that leaked is named. A leak once found is
// found again by every later check, so those are not made.
Leaks checkLeaks()
{
#ifdef __SANITIZE_ADDRESS__
    static bool foundBefore = false;
    if (foundBefore)
        return Leaks::NotChecked;
    foundBefore = __lsan_do_recoverable_leak_check() != 0;
    return foundBefore ? Leaks::Found : Leaks::None;
#else
    return Leaks::NotChecked;
#endif
}

enum WorkKind { Plan, Batch };

}  // namespace

class TestASyncTaskSpecification : public QObject
{
    Q_OBJECT

private slots:
    void workRunsOnPoolThreadAndIsDeletedThereSignalsArriveOnGuiThread()
    {
        Trace trace;
        ScriptedTask task(1.0);
        task.trace = &trace;
        task.messages = QStringList{"working"};
        QThread* deliveredOn = nullptr;
        connect(&task, &TaskSpecification::message, [&](const QString&) { deliveredOn = QThread::currentThread(); });
        QSignalSpy finished(&task, &TaskSpecification::finished);
        task.execute();
        QCOMPARE(task.state(), Running);
        QVERIFY(drainEvents());
        QCOMPARE(finished.count(), 1);
        QCOMPARE(deliveredOn, QThread::currentThread());
        QThread* ranOn = trace.ranOn.loadAcquire();
        QVERIFY(ranOn != nullptr);
        QVERIFY(ranOn != QThread::currentThread());
        QCOMPARE(trace.destroyed.loadAcquire(), 1);
        QCOMPARE(trace.destroyedOn.loadAcquire(), ranOn);
    }

    void messagesArriveInOrderBeforeTheEnd()
    {
        ScriptedTask task(1.0);
        task.messages = QStringList{"first", "second"};
        QStringList events;
        connect(&task, &TaskSpecification::message, [&](const QString& m) { events << m; });
        connect(&task, &TaskSpecification::finished, [&] { events << "finished"; });
        task.execute();
        QVERIFY(drainEvents());
        QCOMPARE(events, QStringList({"first", "second", "finished"}));
    }

    void resultDecidesTheEnd_data()
    {
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("expected");
        QTest::newRow("true finishes") << true << int(Finished);
        QTest::newRow("false fails") << false << int(Failed);
    }

    void resultDecidesTheEnd()
    {
        QFETCH(bool, ok);
        QFETCH(int, expected);
        ScriptedTask task(0.5, ok);
        task.execute();
        QVERIFY(drainEvents());
        QCOMPARE(int(task.state()), expected);
    }

    void progressIsWeighted()
    {
        ScriptedTask task(0.8);
        task.progress = {0.5};
        QList<qreal> seen;
        connect(&task, &TaskSpecification::updateProgress, [&](qreal p) { seen << p; });
        task.execute();
        QVERIFY(drainEvents());
        QVERIFY(seen.size() >= 2);
        QVERIFY(qFuzzyCompare(seen.first(), 0.4));
        QVERIFY(qFuzzyCompare(seen.last(), 0.8));  // finish
    }

    void cancelDoesNotStopTheWork()
    {
        QSemaphore gate;
        ScriptedTask task(1.0);
        task.gate = &gate;
        task.execute();
        task.cancel();
        QCOMPARE(task.state(), Running);
        gate.release();
        QVERIFY(drainEvents());
        QCOMPARE(task.state(), Finished);
    }

    void resultAfterResetEndsNothing()
    {
        QSemaphore gate;
        ScriptedTask task(1.0);
        task.gate = &gate;
        task.execute();
        gate.release();  // let the pool finish so reset's wait cannot block forever
        task.reset();  // waits for the pool; the result is still queued
        QCOMPARE(task.state(), Idle);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        QVERIFY(drainEvents());
        QCOMPARE(task.state(), Idle);
        QCOMPARE(finished.count() + canceled.count(), 0);
    }

    void slowFileOpRecordsTheTargetOnSuccess()
    {
        RollbackDataList list;
        ScriptedFileOp op(true, &list, "/tmp/target");
        op.execute();
        QVERIFY(drainEvents());
        QCOMPARE(op.state(), Finished);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.at(0).op, int(RollbackData::FILE_CREATE));
        QCOMPARE(list.at(0).path, QString("/tmp/target"));
    }

    void slowFileOpWithoutListFinishesWithoutRecord()
    {
        ScriptedFileOp op(true, nullptr, "/tmp/target");
        op.execute();
        QVERIFY(drainEvents());
        QCOMPARE(op.state(), Finished);
    }

    void slowFileOpFailureSendsItsTextThenFails()
    {
        RollbackDataList list;
        ScriptedFileOp op(false, &list, "/tmp/target");
        QStringList events;
        connect(&op, &TaskSpecification::message, [&](const QString& m) { events << m; });
        connect(&op, &TaskSpecification::canceled,
                [&](TaskSpecification* t) { events << QString("canceled %1").arg(t->state()); });
        op.execute();
        QVERIFY(drainEvents());
        QCOMPARE(events, QStringList({"copy to /tmp/target failed", QString("canceled %1").arg(int(Failed))}));
        QVERIFY(list.isEmpty());
    }

    void slowFileOpRecordsEvenAfterReset()
    {
        QSemaphore gate;
        RollbackDataList list;
        ScriptedFileOp op(true, &list, "/tmp/created");
        op.gate = &gate;
        op.execute();
        gate.release();
        op.reset();
        QVERIFY(drainEvents());
        QCOMPARE(op.state(), Idle);
        QCOMPARE(list.size(), 1);  // the file exists, so it must stay undoable
    }

    // A reset of one task, or the wait of a root for the tasks of its tree, waits for that work
    // alone: work of others blocked on the pool (another tree's, a download's digest) does not
    // hold it up. When the wait returns, the own work has ended and its work objects are gone.
    void waitCoversOwnWorkOnly_data()
    {
        QTest::addColumn<bool>("tree");
        QTest::newRow("reset of one task") << false;
        QTest::newRow("tree below a root") << true;
    }

    void waitCoversOwnWorkOnly()
    {
        QFETCH(bool, tree);
        QThreadPool* pool = QThreadPool::globalInstance();
        // One thread for the blocked work, others for the tasks' own.
        const int threads = pool->maxThreadCount();
        pool->setMaxThreadCount(qMax(threads, 3));

        QSemaphore otherStarted;
        QSemaphore otherGate;
        pool->start([&] {
            otherStarted.release();
            otherGate.acquire();
        });
        QVERIFY(otherStarted.tryAcquire(1, 30000));
        // A wait for the whole pool would never return: the other work is let go after a bound,
        // so that the test then fails instead of hanging.
        QSemaphore waitReturned;
        std::atomic<bool> otherLetGoByBound{false};
        std::thread bound([&] {
            if (!waitReturned.tryAcquire(1, 20000))
                otherLetGoByBound = true;
            otherGate.release();
        });

        QObject root;
        Trace traces[2];
        QSemaphore gate;
        std::unique_ptr<ScriptedTask> single;
        QList<ScriptedTask*> tasks;
        if (tree) {
            for (Trace& trace : traces) {
                auto* task = new ScriptedTask(0.5, true, &root);
                task->trace = &trace;
                task->gate = &gate;
                tasks << task;
            }
        } else {
            single = std::make_unique<ScriptedTask>(1.0);
            single->trace = &traces[0];
            single->gate = &gate;
            tasks << single.get();
        }
        for (ScriptedTask* task : qAsConst(tasks))
            task->execute();
        gate.release(tasks.size());
        if (tree)
            ASyncTaskSpecification::waitForWorkBelow(&root);
        else
            single->reset();
        int destroyed = 0;
        for (int i = 0; i < tasks.size(); ++i)
            destroyed += traces[i].destroyed.loadAcquire();
        waitReturned.release();
        bound.join();
        QVERIFY(drainEvents());
        pool->setMaxThreadCount(threads);

        QVERIFY(!otherLetGoByBound.load());
        QCOMPARE(destroyed, tasks.size());
    }

    // A task may go while its work runs: the work then finishes into what it shares with the task,
    // which goes with the work object. Under AddressSanitizer a write into a member of the
    // deleted task is reported as a use after free, or, where the member was still empty, as the
    // plan or outcome the work built there leaking.
    void deletedWhileItsWorkRunsLeavesNothingBehind_data()
    {
        QTest::addColumn<int>("work");
        QTest::addColumn<int>("hold");
        QTest::newRow("plan of many files, begun") << int(Plan) << int(InItsRun);
        QTest::newRow("plan of many files, waiting on the pool") << int(Plan) << int(OnThePool);
        // The batch reports nothing while it runs, so it is held before it begins.
        QTest::newRow("batch commit, waiting on the pool") << int(Batch) << int(OnThePool);
    }

    void deletedWhileItsWorkRunsLeavesNothingBehind()
    {
        QFETCH(int, work);
        QFETCH(int, hold);
        constexpr int PLAN_FILES = 20000;
        constexpr int BATCH_FILES = 500;

        // The planner logs every line it plans: thousands here, which only slow the run down.
        QLoggingCategory* log = QLoggingCategory::defaultCategory();
        log->setEnabled(QtDebugMsg, false);
        const std::unique_ptr<QLoggingCategory, void (*)(QLoggingCategory*)> logAgain(
            log, [](QLoggingCategory* category) { category->setEnabled(QtDebugMsg, true); });

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Configuration config;
        config.m_clientUpdate = 1;
        config.m_tempDir = dir.filePath("work");
        config.m_installDir = dir.filePath("install");
        QVERIFY(QDir().mkpath(config.m_installDir));
        DownloadReplaceLists target;
        std::vector<ReplaceEntry> entries;
        QList<StagedFile> staged;
        if (work == Plan) {
            // None of the files is installed: each line adds a download and a replacement.
            QByteArray ini = "[bin]\n";
            const QByteArray sha512(128, 'a');
            for (int i = 0; i < PLAN_FILES; ++i)
                ini += "file" + QByteArray::number(i) + "=" + sha512 + "::1\n";
            writeBytes(config.m_tempDir + "/qf3_client_linux_x86.ini", ini);
        } else {
            entries.resize(BATCH_FILES);
            for (int i = 0; i < BATCH_FILES; ++i) {
                entries[size_t(i)].fileName = QString("file%1").arg(i);
                const QString destination = installedPath(config.m_installDir, entries[size_t(i)]);
                writeBytes(destination, "previous");
                writeBytes(stagingPathFor(destination), "new");
                staged.append(StagedFile{&entries[size_t(i)], &config, false, false});
            }
        }

        WorkHold workHold{Hold(hold)};
        QVERIFY(workHold.takePool());
        std::unique_ptr<ASyncTaskSpecification> task;
        if (work == Plan)
            task = std::make_unique<HeldTask<MakeDownloadReplaceListTaskSpecification>>(&workHold, &config, &target,
                                                                                        nullptr, 1.0);
        else
            task = std::make_unique<HeldTask<FileCommitTaskSpecification>>(&workHold, nullptr, staged, nullptr, 1.0);
        task->execute();
        QVERIFY(workHold.held());
        task.reset();
        QVERIFY(drainEvents());
        const Leaks leaks = checkLeaks();
        QVERIFY2(leaks != Leaks::Found, "the work of the deleted task left memory behind");
#ifdef __SANITIZE_ADDRESS__
        if (leaks == Leaks::NotChecked)
            QSKIP("an earlier row leaked: its leak would be reported again");
#endif
    }

    void runAndReportRunsOnTheCallingThread()
    {
        Trace trace;
        ScriptedFunc func(&trace, true, {}, {}, nullptr);
        QSignalSpy result(&func, &ASyncFunc::runResult);
        func.runAndReport();
        QCOMPARE(result.count(), 1);
        QCOMPARE(result.at(0).at(0).toBool(), true);
        QCOMPARE(trace.ranOn.loadAcquire(), QThread::currentThread());
    }
};

QTEST_GUILESS_MAIN(TestASyncTaskSpecification)
#include "tst_asynctaskspecification.moc"

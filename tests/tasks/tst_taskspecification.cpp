/*
 * Unit tests for the TaskSpecification base class, each driving a minimal subclass by hand through
 * execute, setProgress, finish, fail, markCancelled, cancel and reset. Emitted signals are watched
 * either through lambdas that record text in order or through QSignalSpy counts. The checks
 * establish several rules. Reported progress is the weight times the fraction given. Each kind of
 * end emits its own signals, in a fixed order relative to the state change. cancel and setWeight
 * change nothing visible. The task pointer survives a queued connection.
 */
#include "taskspecification.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
// Minimal concrete task: execute sets the state to Running and does nothing else, so each test
// reaches every later state by calling the base methods itself.
class PlainTask : public TaskSpecification
{
public:
    using TaskSpecification::TaskSpecification;
    void execute() override { m_TaskState = Running; }
};
}  // namespace

class TestTaskSpecification : public QObject
{
    Q_OBJECT

private slots:
    void constructionStartsIdle()
    {
        PlainTask task(nullptr, 0.3);
        QCOMPARE(task.state(), Idle);
        QCOMPARE(task.weight(), 0.3);
        QCOMPARE(task.progress(), 0.0);
        QVERIFY(!task.cancelRequested());
        // PlainTask declares no Q_OBJECT, so metaObject() returns the base class's meta-object and
        // its name.
        QCOMPARE(QString(task.metaObject()->className()), QString("TaskSpecification"));
    }

    void finishEmitsFullWeightThenFinishedWithStateAlreadySet()
    {
        PlainTask task(nullptr, 0.25);
        task.execute();
        // Progress is weight times fraction: 0.25 * 0.4 = 0.1 before finish.
        task.setProgress(0.4);
        QStringList order;
        connect(&task, &TaskSpecification::updateProgress,
                [&](qreal p) { order << QString("progress %1 state %2").arg(p).arg(task.state()); });
        connect(&task, &TaskSpecification::finished, [&](TaskSpecification* t) {
            QCOMPARE(t, &task);
            order << QString("finished state %1").arg(task.state());
        });
        task.finish();
        // finish reports the full weight (0.25 * 1 = 0.25), and both lines show the same state 2,
        // so the state is changed before updateProgress goes out, not between the two signals.
        QCOMPARE(order, QStringList({"progress 0.25 state 2", "finished state 2"}));
        QCOMPARE(task.progress(), 0.25);
    }

    void unsuccessfulEnds_data()
    {
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<int>("expectedState");
        QTest::newRow("fail") << false << int(Failed);
        QTest::newRow("markCancelled") << true << int(Cancelled);
    }

    void unsuccessfulEnds()
    {
        QFETCH(bool, cancelled);
        QFETCH(int, expectedState);
        PlainTask task(nullptr, 0.5);
        task.execute();
        // 0.5 * 0.5 = 0.25 is the progress both ends must leave in place.
        task.setProgress(0.5);
        int seenState = -1;
        connect(&task, &TaskSpecification::canceled, [&](TaskSpecification* t) { seenState = t->state(); });
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        // Both ends report only through canceled, with the end state already readable inside the
        // slot.
        cancelled ? task.markCancelled() : task.fail();
        QCOMPARE(seenState, expectedState);
        QCOMPARE(progress.count(), 0);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(task.progress(), 0.25);  // keeps what it had reached
    }

    void resetAlwaysEmitsZeroProgressAndClearsCancel()
    {
        PlainTask task(nullptr, 0.7);
        task.cancel();
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        task.reset();
        // reset emits updateProgress(0) even from Idle, where nothing was reported before.
        QCOMPARE(progress.count(), 1);
        QCOMPARE(progress.at(0).at(0).toReal(), 0.0);
        QVERIFY(!task.cancelRequested());
        QCOMPARE(task.state(), Idle);

        task.execute();
        task.setProgress(1);
        task.finish();
        task.reset();
        // Four emissions: the first reset, setProgress, the full weight from finish, and the
        // second reset.
        QCOMPARE(progress.count(), 4);
        QCOMPARE(progress.last().at(0).toReal(), 0.0);
        QCOMPARE(task.state(), Idle);
    }

    void cancelOnlySetsTheFlag_data()
    {
        QTest::addColumn<bool>("finishFirst");
        QTest::newRow("idle") << false;
        QTest::newRow("finished") << true;
    }

    void cancelOnlySetsTheFlag()
    {
        QFETCH(bool, finishFirst);
        PlainTask task(nullptr, 1.0);
        if (finishFirst) {
            task.execute();
            task.finish();
        }
        const TaskState before = task.state();
        QSignalSpy any(&task, &TaskSpecification::canceled);
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        task.cancel();
        QVERIFY(task.cancelRequested());
        QCOMPARE(task.state(), before);
        // In Idle and after finishing alike, cancel only sets the flag read by cancelRequested,
        // with no state change and no signal.
        QCOMPARE(any.count() + progress.count(), 0);
    }

    void setProgressIsNotClamped()
    {
        PlainTask task(nullptr, 0.4);
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        task.setProgress(1.5);
        // 0.4 * 1.5 = 0.6, above the weight itself; qFuzzyCompare absorbs the rounding of the
        // product.
        QVERIFY(qFuzzyCompare(task.progress(), 0.6));
        QVERIFY(qFuzzyCompare(progress.at(0).at(0).toReal(), 0.6));
    }

    void setWeightDoesNotRecompute()
    {
        PlainTask task(nullptr, 0.4);
        task.setProgress(0.5);
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        task.setWeight(0.8);
        QCOMPARE(task.weight(), 0.8);
        // Progress keeps the old product 0.4 * 0.5 = 0.2 rather than 0.8 * 0.5, and no signal is
        // sent.
        QCOMPARE(task.progress(), 0.2);
        QCOMPARE(progress.count(), 0);
    }

    void baseDownloadProgressIsZero()
    {
        PlainTask task(nullptr, 1.0);
        // Sevens and true are sentinels, so each output is seen to be overwritten.
        quint64 r = 7, t = 7, d = 7;
        bool a = true;
        task.getDownloadProgress(&r, &t, &d, &a);
        QCOMPARE(r, 0u);
        QCOMPARE(t, 0u);
        QCOMPARE(d, 0u);
        QCOMPARE(a, false);
    }

    void otherTaskCancelledReachesOnlyRunningTasksForOthers()
    {
        struct Recorder : PlainTask
        {
            using PlainTask::PlainTask;
            QList<TaskSpecification*> seen;
            // Records each call passed on to the hook, so the test sees which onOtherTaskCancelled
            // calls get through.
            void onOtherTaskCancelledImpl(TaskSpecification* other) override { seen << other; }
        };
        Recorder task(nullptr, 1.0);
        Recorder other(nullptr, 1.0);
        task.onOtherTaskCancelled(&other);  // Idle
        QVERIFY(task.seen.isEmpty());
        task.execute();
        task.onOtherTaskCancelled(&task);  // itself
        QVERIFY(task.seen.isEmpty());
        task.onOtherTaskCancelled(&other);
        // Only a Running task given a task other than itself reaches the hook; the Idle, self and
        // finished calls are dropped.
        QCOMPARE(task.seen, QList<TaskSpecification*>({&other}));
        task.finish();
        task.onOtherTaskCancelled(&other);  // ended
        QCOMPARE(task.seen.size(), 1);
    }

    void taskPointerTravelsThroughQueuedConnections()
    {
        PlainTask task(nullptr, 1.0);
        PlainTask receiver(nullptr, 1.0);
        // The pointer type must be known to the meta-type system, or a queued call could not carry
        // its argument.
        QVERIFY(QMetaType::type("TaskSpecification*") != QMetaType::UnknownType);
        QSignalSpy spy(&receiver, &TaskSpecification::finished);
        connect(&task, &TaskSpecification::finished, &receiver, &TaskSpecification::finished, Qt::QueuedConnection);
        task.execute();
        task.finish();
        // A queued connection delivers only from the event loop, so nothing has arrived right
        // after finish; QTRY_COMPARE spins the loop until it does.
        QCOMPARE(spy.count(), 0);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<TaskSpecification*>(), static_cast<TaskSpecification*>(&task));
    }
};

QTEST_GUILESS_MAIN(TestTaskSpecification)
#include "tst_taskspecification.moc"

/*
 * Checks how a composite task combines its subtasks, using Qt Test cases. The cases cover how
 * subtask end states, the cancel request and the sibling-failure flag combine into one result, and
 * how many subtasks start at once. They also cover how a failure or a cancel spreads to siblings
 * and owners, how weighted progress and download byte counts add up, and what resets and the
 * release of finished subtasks do to a later run. Each case builds a TestComposite out of
 * ManualTask, ImmediateTask and DownloadLikeTask helpers, calls execute or cancel, then drains the
 * event loop before it checks states, signal counts and subtasksDoneCount. Execute, drain, act,
 * drain is the order the checks need, because the composite queues subtask starts and deletions
 * instead of doing them inline.
 */
#include "testtasks.h"

#include "eventdrain.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

using testsupport::drainEvents;

// Registers TaskState with the meta-type system so it can travel in a QVariant; the data tables
// still carry states as int and cast back with TaskState(s).
Q_DECLARE_METATYPE(TaskState)

namespace {
// Upcasts each pointer, keeping the order, so that QCOMPARE can match the list against
// runningTasks() and doneTasks(), which hold TaskSpecification pointers; an empty input gives an
// empty list.
QList<TaskSpecification*> asTasks(const QList<ManualTask*>& tasks)
{
    QList<TaskSpecification*> out;
    for (auto* t : tasks)
        out << t;
    return out;
}
}  // namespace

// Each private slot is one test case; a slot with a _data twin runs once per row that the twin
// adds, and reads the row's columns with QFETCH.
class TestComposedTaskSpecification : public QObject
{
    Q_OBJECT

private slots:
    // Subtask end states x cancel flag x sibling flag -> result.
    void resultRule_data()
    {
        QTest::addColumn<QList<int>>("states");
        QTest::addColumn<bool>("cancelRequested");
        QTest::addColumn<bool>("siblingFailed");
        QTest::addColumn<int>("expected");

        // The rows fix a precedence. If all subtasks finished, or there are none, the result is
        // Finished whatever the flags say. Otherwise Failed beats Cancelled, and a Cancelled
        // subtask beats one still Idle. With an Idle subtask left, the cancel flag gives
        // Cancelled, else the sibling flag gives Failed, else the result stays Running. For
        // example, {Finished, Idle} with both flags set gives Cancelled.
        QTest::newRow("no subtasks") << QList<int>{} << false << false << int(Finished);
        QTest::newRow("no subtasks, cancel requested") << QList<int>{} << true << false << int(Finished);
        QTest::newRow("all finished") << QList<int>{Finished, Finished} << false << false << int(Finished);
        QTest::newRow("all finished beats cancel and sibling flag")
            << QList<int>{Finished, Finished} << true << true << int(Finished);
        QTest::newRow("failed first") << QList<int>{Failed, Finished} << false << false << int(Failed);
        QTest::newRow("failed beats cancelled") << QList<int>{Cancelled, Failed} << true << true << int(Failed);
        QTest::newRow("cancelled beats success") << QList<int>{Finished, Cancelled} << false << false << int(Cancelled);
        QTest::newRow("cancelled beats never-run") << QList<int>{Cancelled, Idle} << false << true << int(Cancelled);
        QTest::newRow("never-run, cancel requested") << QList<int>{Finished, Idle} << true << false << int(Cancelled);
        QTest::newRow("never-run, cancel beats sibling")
            << QList<int>{Finished, Idle} << true << true << int(Cancelled);
        QTest::newRow("never-run, sibling failed") << QList<int>{Finished, Idle} << false << true << int(Failed);
        QTest::newRow("never-run, no flag") << QList<int>{Finished, Idle} << false << false << int(Running);
        QTest::newRow("still running, no flag") << QList<int>{Running} << false << false << int(Running);
    }

    void resultRule()
    {
        QFETCH(QList<int>, states);
        QFETCH(bool, cancelRequested);
        QFETCH(bool, siblingFailed);
        QFETCH(int, expected);

        // The first argument is the parallel limit and the second is the weight that scales
        // progress; here one subtask at a time with full weight.
        TestComposite composite(1, 1.0);
        for (int s : states) {
            auto* t = new ManualTask(&composite, 0.1);
            // setState forces the end state without running the task, so computeResult sees
            // exactly the row's states.
            t->setState(TaskState(s));
            composite.addSubTask(t);
        }
        composite.setCancelRequested(cancelRequested);
        composite.setSiblingFailed(siblingFailed);
        QCOMPARE(int(composite.computeResult()), expected);

        // subtasksDone turns the result into exactly one end; Running counts as a failure.
        QSignalSpy finished(&composite, &TaskSpecification::finished);
        QSignalSpy canceled(&composite, &TaskSpecification::canceled);
        composite.subtasksDone();
        // An undecided Running result must still end the composite, so it is expected as Failed.
        // For example, the "never-run, no flag" row computes Running but ends Failed with one
        // canceled signal. A Failed end and a Cancelled end both emit canceled, and only Finished
        // emits finished.
        const int endState = expected == Running ? int(Failed) : expected;
        QCOMPARE(int(composite.state()), endState);
        QCOMPARE(finished.count(), endState == Finished ? 1 : 0);
        QCOMPARE(canceled.count(), endState == Finished ? 0 : 1);
    }

    // How many subtasks run after startSubtasks, and that each end starts the next in order.
    void startScheduling_data()
    {
        QTest::addColumn<int>("maxParallel");
        QTest::addColumn<int>("subtasks");
        QTest::addColumn<int>("runningAfterStart");
        QTest::newRow("maxParallel 1") << 1 << 4 << 1;
        QTest::newRow("maxParallel 2 of 5") << 2 << 5 << 2;
        QTest::newRow("maxParallel above count") << 8 << 3 << 3;
    }

    void startScheduling()
    {
        QFETCH(int, maxParallel);
        QFETCH(int, subtasks);
        QFETCH(int, runningAfterStart);

        TestComposite composite(maxParallel, 1.0);
        QList<ManualTask*> tasks;
        for (int i = 0; i < subtasks; ++i) {
            // Weights of 1/subtasks add up to 1, so the full run reaches full progress.
            tasks << new ManualTask(&composite, 1.0 / subtasks);
            composite.addSubTask(tasks.last());
        }
        composite.execute();
        // Starts go through the event loop, never inside startSubtasks.
        QCOMPARE(composite.runningTasks().size(), 0);
        QVERIFY(drainEvents());
        QCOMPARE(composite.runningTasks().size(), runningAfterStart);
        // The tasks started are the first ones added, in the order they were added.
        QCOMPARE(composite.runningTasks(), asTasks(tasks.mid(0, runningAfterStart)));

        int nextToStart = runningAfterStart;
        QList<TaskSpecification*> endOrder;
        // Each pass finishes the oldest running task. After the drain, the next task by index must
        // be Running, which proves that each end starts exactly one successor in add order. With a
        // limit of 2 and 5 tasks: 0 and 1 run; ending 0 starts 2, ending 1 starts 3, and so on, so
        // the end order is 0 to 4.
        while (!composite.runningTasks().isEmpty()) {
            auto* first = static_cast<ManualTask*>(composite.runningTasks().first());
            first->finish();
            endOrder << first;
            // Checked before the drain, so the limit holds even between an end and the queued
            // start it causes.
            QVERIFY(composite.runningTasks().size() <= maxParallel);
            QVERIFY(drainEvents());
            if (nextToStart < subtasks) {
                QCOMPARE(tasks[nextToStart]->state(), Running);
                ++nextToStart;
            }
        }
        QCOMPARE(endOrder, asTasks(tasks));
        QCOMPARE(composite.doneTasks(), asTasks(tasks));
        for (auto* t : tasks)
            QCOMPARE(t->executeCount, 1);
        QCOMPARE(composite.state(), Finished);
        // subtasksDone runs once per run, not once per subtask end.
        QCOMPARE(composite.subtasksDoneCount, 1);
    }

    void maxParallelZeroFailsAtOnce()
    {
        // A limit of 0 ends the composite inside execute with Failed and one canceled signal, and
        // no subtask is ever executed.
        TestComposite composite(0, 1.0);
        auto* t = new ManualTask(&composite, 1.0);
        composite.addSubTask(t);
        QSignalSpy canceled(&composite, &TaskSpecification::canceled);
        composite.execute();
        QCOMPARE(canceled.count(), 1);
        QCOMPARE(composite.state(), Failed);
        QCOMPARE(t->executeCount, 0);
    }

    void emptyCompositeFinishesSynchronously()
    {
        TestComposite composite(2, 0.3);
        QSignalSpy progress(&composite, &TaskSpecification::updateProgress);
        QSignalSpy finished(&composite, &TaskSpecification::finished);
        // With no subtasks, execute finishes at once, and the last progress reported equals the
        // weight, 0.3: full progress scaled by the weight.
        composite.execute();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(progress.last().at(0).toReal(), 0.3);
    }

    void subtaskEndingInsideExecuteStartsSuccessorLater()
    {
        TestComposite composite(1, 1.0);
        auto* a = new ImmediateTask(Finished, &composite, 0.5);
        auto* b = new ManualTask(&composite, 0.5);
        composite.addSubTask(a);
        composite.addSubTask(b);
        composite.execute();
        // Flushing only the composite's already posted meta-calls runs a's queued start. a ends
        // inside its own execute, and the start of b that this end causes is queued instead of run
        // inline, so b's executeCount stays 0 until the next drain.
        QCoreApplication::sendPostedEvents(&composite, QEvent::MetaCall);  // starts a only
        QCOMPARE(a->state(), Finished);
        QCOMPARE(b->executeCount, 0);
        QVERIFY(drainEvents());
        QCOMPARE(b->state(), Running);
    }

    void failureStopsStartsAndNotifiesRunningSiblingsOnce()
    {
        // A limit of 3 lets all three downloads run together while the ManualTask waits behind
        // them.
        TestComposite composite(3, 1.0);
        QList<DownloadLikeTask*> downloads;
        for (int i = 0; i < 3; ++i) {
            downloads << new DownloadLikeTask(&composite, 0.2);
            composite.addSubTask(downloads.last());
        }
        auto* pending = new ManualTask(&composite, 0.4);
        composite.addSubTask(pending);
        QSignalSpy notice(&composite, &TaskSpecification::otherTaskCancelled);
        composite.execute();
        QVERIFY(drainEvents());

        downloads[1]->fail();
        // A single otherTaskCancelled notice carries the failing task as its argument.
        QCOMPARE(notice.count(), 1);
        QCOMPARE(notice.at(0).at(0).value<TaskSpecification*>(), static_cast<TaskSpecification*>(downloads[1]));
        // The other downloads are already Failed before any drain, so the notice reaches them
        // inside fail(), and their own failures add no second notice.
        QCOMPARE(downloads[0]->state(), Failed);
        QCOMPARE(downloads[2]->state(), Failed);
        QVERIFY(drainEvents());
        // After a failure no new subtask is started, so the pending task never executes.
        QCOMPARE(pending->executeCount, 0);
        QCOMPARE(composite.subtasksDoneCount, 1);
        QCOMPARE(composite.state(), Failed);
    }

    void cancelledAndFailedSubtasksFailTheComposite()
    {
        TestComposite composite(2, 1.0);
        auto* a = new ManualTask(&composite, 0.5);
        auto* b = new ManualTask(&composite, 0.5);
        composite.addSubTask(a);
        composite.addSubTask(b);
        composite.execute();
        QVERIFY(drainEvents());
        a->markCancelled();
        QCOMPARE(composite.state(), Running);  // b still runs: ManualTask ignores the notice
        b->fail();
        // The ends are one Cancelled and one Failed, so by the result rule the composite ends
        // Failed, and only after both subtasks have ended.
        QCOMPARE(composite.state(), Failed);
        QCOMPARE(composite.subtasksDoneCount, 1);
    }

    // The cancel matrix: what a user's cancel on the root makes of the running work.
    void cancelMatrix_data()
    {
        QTest::addColumn<int>("runningDownloads");
        QTest::addColumn<bool>("nested");
        QTest::addColumn<int>("expected");
        // The root's cancel marks the first running download Cancelled, and the other downloads
        // fail when they get the notice. So a single download gives Cancelled, while any Failed
        // sibling turns the result into Failed, because Failed beats Cancelled.
        QTest::newRow("one download") << 1 << false << int(Cancelled);
        QTest::newRow("three downloads") << 3 << false << int(Failed);
        QTest::newRow("one download, nested") << 1 << true << int(Cancelled);
        QTest::newRow("two downloads, nested") << 2 << true << int(Failed);
    }

    void cancelMatrix()
    {
        QFETCH(int, runningDownloads);
        QFETCH(bool, nested);
        QFETCH(int, expected);

        TestComposite root(1, 1.0);
        TestComposite* list = &root;
        if (nested) {
            // When nested, the list gets half the root's weight, and the root's second subtask
            // shows whether a later stage starts after the list ends.
            list = new TestComposite(runningDownloads, 0.5, &root);
            root.addSubTask(list);
            root.addSubTask(new ManualTask(&root, 0.5));  // a later stage that must never start
        } else {
            list = new TestComposite(runningDownloads, 1.0, &root);
            root.addSubTask(list);
        }
        QList<DownloadLikeTask*> downloads;
        for (int i = 0; i < runningDownloads; ++i) {
            downloads << new DownloadLikeTask(list, 0.1);
            list->addSubTask(downloads.last());
        }
        // This ManualTask is never reached, so it keeps the list from counting as all finished,
        // and the result depends on the running downloads and the flags.
        list->addSubTask(new ManualTask(list, 0.1));  // pending behind the downloads
        root.execute();
        QVERIFY(drainEvents());
        QCOMPARE(list->runningTasks().size(), runningDownloads);

        QSignalSpy rootEnd(&root, &TaskSpecification::canceled);
        // The cancel passes down through the list to the running downloads synchronously, so their
        // states are checked before any drain.
        root.cancel();
        QCOMPARE(downloads[0]->state(), Cancelled);
        for (int i = 1; i < runningDownloads; ++i)
            QCOMPARE(downloads[i]->state(), Failed);
        QVERIFY(drainEvents());
        // Exactly one root end is reported, whether that end is Cancelled or Failed, since both
        // emit canceled.
        QCOMPARE(rootEnd.count(), 1);
        QCOMPARE(int(root.state()), expected);
        QCOMPARE(int(list->state()), expected);
        QCOMPARE(list->subtasksDoneCount, 1);
        QCOMPARE(root.subtasksDoneCount, 1);
        if (nested)
            QCOMPARE(static_cast<ManualTask*>(root.allTasks().at(1))->executeCount, 0);
    }

    // A pool task that runs on after a cancel decides by whether anything was left to start.
    void cancelWhilePoolLikeTaskRuns_data()
    {
        QTest::addColumn<bool>("othersPending");
        QTest::addColumn<int>("expected");
        QTest::newRow("pending subtasks left") << true << int(Cancelled);
        QTest::newRow("last subtask of all") << false << int(Finished);
    }

    void cancelWhilePoolLikeTaskRuns()
    {
        QFETCH(bool, othersPending);
        QFETCH(int, expected);
        TestComposite composite(1, 1.0);
        // ManualTask keeps running after a cancel and only records the request. When it then
        // finishes, a subtask that never started gives Cancelled, and being the only subtask gives
        // Finished, as in the "never-run, cancel requested" and "all finished" rows of resultRule.
        auto* work = new ManualTask(&composite, 0.5);
        composite.addSubTask(work);
        if (othersPending)
            composite.addSubTask(new ManualTask(&composite, 0.5));
        composite.execute();
        QVERIFY(drainEvents());
        composite.cancel();
        QCOMPARE(work->state(), Running);
        QVERIFY(work->cancelRequested());
        work->finish();
        QVERIFY(drainEvents());
        QCOMPARE(int(composite.state()), expected);
    }

    // A composite that makes its subtasks only when their turn comes, stopped at a moment when
    // every subtask made so far has finished and the next starts are only queued. Those never
    // made have not run: a cancel ends it Cancelled, never Finished (a replace list that ended
    // Finished would go on to commit part of a release), and the stage after it never starts.
    void onDemandStoppedBetweenSubtasks_data()
    {
        QTest::addColumn<int>("maxParallel");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("release");
        QTest::addColumn<QString>("stop");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("made");

        QTest::newRow("cancel after the first of five") << 1 << 5 << false << "cancel" << int(Cancelled) << 1;
        QTest::newRow("cancel after the first, finished ones released")
            << 1 << 5 << true << "cancel" << int(Cancelled) << 1;
        QTest::newRow("cancel after two side by side, released") << 2 << 5 << true << "cancel" << int(Cancelled) << 2;
        QTest::newRow("owner's cancel after the first, released")
            << 1 << 5 << true << "owner cancel" << int(Cancelled) << 1;
        QTest::newRow("one fails as the other made so far has finished, released")
            << 2 << 5 << true << "failure" << int(Failed) << 2;
        // Nothing left to make: the work is done, and the cancel came too late to stop any of it.
        QTest::newRow("cancel after the last of all, released") << 2 << 2 << true << "cancel" << int(Finished) << 2;
    }

    void onDemandStoppedBetweenSubtasks()
    {
        QFETCH(int, maxParallel);
        QFETCH(int, count);
        QFETCH(bool, release);
        QFETCH(QString, stop);
        QFETCH(int, expected);
        QFETCH(int, made);

        TestComposite owner(1, 1.0);
        // The list is the owner's first stage, at weight 0.5, and later is the stage that may run
        // only if the list finishes.
        auto* list = new TestComposite(maxParallel, 0.5, &owner);
        owner.addSubTask(list);
        auto* later = new ManualTask(&owner, 0.5);
        owner.addSubTask(later);
        if (release)
            list->releaseFinished();
        QList<QPointer<ManualTask>> subtasks;
        // The factory runs only when a slot is free; the int argument is unused here. Each subtask
        // made is recorded through a QPointer, so the list's size counts the subtasks made even
        // after released ones are deleted and their pointers go null.
        list->addOnDemand(count, [&subtasks, list, count](int) {
            auto* task = new ManualTask(list, 1.0 / count);
            subtasks << task;
            return task;
        });
        QSignalSpy listFinished(list, &TaskSpecification::finished);
        owner.execute();
        QVERIFY(drainEvents());
        // After the first drain, only as many subtasks exist as the limit allows.
        QCOMPARE(subtasks.size(), maxParallel);

        if (stop == "failure") {
            // subtasks[0] finishes first, so that when subtasks[1] fails, everything else made so
            // far has ended; no new subtask is made after the failure.
            subtasks[0]->finish();
            subtasks[1]->fail();
        } else {
            // Finishing every subtask made so far, without draining, leaves only queued starts
            // behind: nothing is running yet the list is still Running. The cancel lands in
            // exactly this gap.
            for (ManualTask* task : qAsConst(subtasks))
                task->finish();
            QVERIFY(list->runningTasks().isEmpty());
            QCOMPARE(list->state(), Running);
            if (stop == "owner cancel")
                owner.cancel();
            else
                list->cancel();
        }
        QVERIFY(drainEvents());
        QCOMPARE(subtasks.size(), made);
        QCOMPARE(int(list->state()), expected);
        QCOMPARE(listFinished.count(), expected == Finished ? 1 : 0);
        QCOMPARE(list->subtasksDoneCount, 1);
        // Only the row with nothing left to make ends Finished; then the owner goes on to the
        // later stage and executes it once.
        QCOMPARE(later->executeCount, expected == Finished ? 1 : 0);
    }

    // The first subtask's cancel ends the composite, and its owner drops the subtasks on hearing
    // it. The cancel goes on over the subtasks it started with, not over the list just emptied
    // under it (a read of freed memory, which the ASan build reports).
    void cancelThatEndsTheCompositeWhoseOwnerDropsTheSubtasks()
    {
        TestComposite composite(1, 1.0);
        auto* running = new DownloadLikeTask(&composite, 0.5);
        auto* pending = new ManualTask(&composite, 0.5);
        composite.addSubTask(running);
        composite.addSubTask(pending);
        const QPointer<TaskSpecification> pendingAlive(pending);
        // Resetting on canceled empties the subtask list while cancel is still working through it.
        connect(&composite, &TaskSpecification::canceled, &composite, [&composite] { composite.reset(); });
        composite.execute();
        QVERIFY(drainEvents());
        QCOMPARE(running->state(), Running);

        QSignalSpy ended(&composite, &TaskSpecification::canceled);
        // The running download ends Cancelled inside cancel(), which ends the composite, whose
        // handler resets it, and cancel still goes on to reach the pending task.
        composite.cancel();
        QCOMPARE(ended.count(), 1);
        QCOMPARE(composite.allTasks().size(), 0);
        QVERIFY(pendingAlive);  // dropped by deferred deletion only
        QVERIFY(pending->cancelRequested());
        QVERIFY(drainEvents());
        QVERIFY(pendingAlive.isNull());
    }

    void cancelOnIdleCompositeSetsOnlyItsOwnFlag()
    {
        // An idle composite records the request but passes none of it down to its subtasks.
        TestComposite composite(1, 1.0);
        auto* t = new ManualTask(&composite, 1.0);
        composite.addSubTask(t);
        composite.cancel();
        QVERIFY(composite.cancelRequested());
        QVERIFY(!t->cancelRequested());
    }

    // The cancel request reaches every subtask, whether it has finished, is running or has not
    // started.
    void cancelReachesEndedAndPendingSubtasksToo()
    {
        TestComposite composite(1, 1.0);
        auto* done = new ManualTask(&composite, 0.3);
        auto* running = new ManualTask(&composite, 0.3);
        auto* pending = new ManualTask(&composite, 0.4);
        composite.addSubTask(done);
        composite.addSubTask(running);
        composite.addSubTask(pending);
        composite.execute();
        QVERIFY(drainEvents());
        done->finish();
        QVERIFY(drainEvents());
        composite.cancel();
        QVERIFY(done->cancelRequested() && running->cancelRequested() && pending->cancelRequested());
    }

    // A subtask's progress already includes its own weight, and the composite scales the sum by
    // 0.5. Here 0.2×0.5 + 0.8×0.25 = 0.3, giving 0.15. Finishing a counts its full 0.2, giving
    // 0.5×0.4 = 0.2. Resetting b drops its 0.2 share, leaving 0.5×0.2 = 0.1.
    void progressIsWeightTimesSumOfSubtaskProgress()
    {
        TestComposite composite(2, 0.5);
        auto* a = new ManualTask(&composite, 0.2);
        auto* b = new ManualTask(&composite, 0.8);
        QSignalSpy progress(&composite, &TaskSpecification::updateProgress);
        composite.addSubTask(a);
        composite.addSubTask(b);
        // Two emissions, one per addSubTask, before anything has run.
        QCOMPARE(progress.count(), 2);  // every addSubTask reports at once
        a->setProgress(0.5);  // 0.1
        b->setProgress(0.25);  // 0.2
        QVERIFY(qFuzzyCompare(composite.progress(), 0.5 * 0.3));
        a->finish();
        QVERIFY(qFuzzyCompare(progress.last().at(0).toReal(), 0.5 * (0.2 + 0.2)));
        b->reset();
        QVERIFY(qFuzzyCompare(composite.progress(), 0.5 * 0.2));
    }

    // 3000 subtasks each get 1/3000 of the weight. 20000 updates from a fixed-seed linear
    // congruential sequence pick a task and a value between 0 and 0.999, so every run repeats the
    // same updates.
    void progressOfThousandsOfSubtasksMatchesTheFullSum()
    {
        TestComposite composite(4, 1.0);
        QList<ManualTask*> tasks;
        const int n = 3000;
        for (int i = 0; i < n; ++i) {
            tasks << new ManualTask(&composite, 1.0 / n);
            composite.addSubTask(tasks.last());
        }
        quint32 seed = 12345;
        for (int round = 0; round < 20000; ++round) {
            seed = seed * 1103515245u + 12345u;
            tasks[int(seed % n)]->setProgress(qreal((seed >> 8) % 1000) / 1000.0);
        }
        qreal exact = 0;
        for (auto* t : tasks)
            exact += t->progress();
        // The running total, which is updated per change, may drift only within 1e-9 of a fresh
        // sum of every subtask's progress.
        QVERIFY(qAbs(composite.progress() - exact) < 1e-9);
        composite.onUpdateProgress(0);  // a direct call recomputes from scratch
        QVERIFY(qAbs(composite.progress() - exact) < 1e-12);
    }

    void downloadProgressSumsOnlySizedDownloads()
    {
        TestComposite composite(2, 1.0);
        auto* sized = new DownloadLikeTask(&composite, 0.5);
        // received and total are summed only over downloads with total above 0, giving 100 and
        // 400. The delta is summed over both, 30 + 20 = 50, and active is true when any download
        // is active.
        auto* unsized = new DownloadLikeTask(&composite, 0.5);
        sized->received = 100;
        sized->total = 400;
        sized->delta = 30;
        unsized->received = 50;
        unsized->total = 0;
        unsized->delta = 20;
        unsized->active = true;
        composite.addSubTask(sized);
        composite.addSubTask(unsized);
        quint64 r = 0, t = 0, d = 0;
        bool a = false;
        composite.getDownloadProgress(&r, &t, &d, &a);
        QCOMPARE(r, 100u);
        QCOMPARE(t, 400u);
        QCOMPARE(d, 50u);
        QCOMPARE(a, true);
    }

    void textsPassThroughUnchanged()
    {
        // Messages and errors from a leaf two levels down reach the root text for text, once each.
        TestComposite root(1, 1.0);
        auto* inner = new TestComposite(1, 1.0, &root);
        auto* leaf = new ManualTask(inner, 1.0);
        inner->addSubTask(leaf);
        root.addSubTask(inner);
        QSignalSpy messages(&root, &TaskSpecification::message);
        QSignalSpy errors(&root, &TaskSpecification::error);
        emit leaf->message("copy done");
        emit leaf->error("disk full");
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.at(0).at(0).toString(), QString("copy done"));
        QCOMPARE(errors.at(0).at(0).toString(), QString("disk full"));
    }

    void baseResetRestartsTheSameSubtasks()
    {
        TestComposite composite(1, 1.0);
        auto* a = new ManualTask(&composite, 1.0);
        composite.addSubTask(a);
        composite.execute();
        QVERIFY(drainEvents());
        a->fail();
        QCOMPARE(composite.state(), Failed);
        // The qualified call runs only the base reset, which keeps the subtasks but returns them
        // and the composite to Idle, with the subtask pending again.
        composite.ComposedTaskSpecification::reset();
        QCOMPARE(composite.state(), Idle);
        QCOMPARE(a->state(), Idle);
        QCOMPARE(composite.pendingTasks().size(), 1);
        composite.execute();
        QVERIFY(drainEvents());
        a->finish();
        QVERIFY(drainEvents());
        QCOMPARE(composite.state(), Finished);
    }

    // The subtasks of the earlier run are gone, and so is their share of the progress: the
    // new run's progress is the sum over the new subtasks only.
    void subclassResetStartsProgressFromZero()
    {
        TestComposite composite(2, 0.5);
        auto* old = new ManualTask(&composite, 1.0);
        composite.addSubTask(old);
        composite.execute();
        QVERIFY(drainEvents());
        old->setProgress(0.6);
        old->finish();
        QVERIFY(drainEvents());
        QCOMPARE(composite.state(), Finished);
        // The subclass reset drops the old subtasks and their progress right away, before any
        // drain.
        composite.reset();
        QCOMPARE(composite.progress(), 0.0);
        QVERIFY(drainEvents());

        auto* a = new ManualTask(&composite, 0.5);
        auto* b = new ManualTask(&composite, 0.5);
        composite.addSubTask(a);
        composite.addSubTask(b);
        QCOMPARE(composite.progress(), 0.0);
        composite.execute();
        QVERIFY(drainEvents());
        // a has weight 0.5 and is halfway, giving 0.25; finishing it gives 0.5, and both values
        // are scaled by the composite's 0.5.
        a->setProgress(0.5);  // 0.25 of the composite
        QVERIFY(qFuzzyCompare(composite.progress(), 0.5 * 0.25));
        a->finish();
        QVERIFY(qFuzzyCompare(composite.progress(), 0.5 * 0.5));
        composite.onUpdateProgress(0);  // the full recount agrees
        QVERIFY(qFuzzyCompare(composite.progress(), 0.5 * 0.5));
    }

    // A composite of many entries deletes each subtask that finished once the event loop has it
    // back; what it counted for stays: its progress and its downloaded bytes (its last delta
    // once). A subtask that did not finish is kept, and the result rule sees it.
    void finishedSubtasksAreReleasedWhatTheyCountedForStays()
    {
        TestComposite composite(2, 1.0);
        // Must be set before the subtasks are added and run; with the limit of 2, tasks 0 and 1
        // start first.
        composite.releaseFinished();
        QList<QPointer<DownloadLikeTask>> tasks;
        for (int i = 0; i < 4; ++i) {
            auto* t = new DownloadLikeTask(&composite, 0.25);
            t->received = 100 + quint64(i);
            t->total = 1000;
            t->delta = 10;
            composite.addSubTask(t);
            tasks << t;
        }
        composite.execute();
        QVERIFY(drainEvents());
        tasks[0]->received = tasks[0]->total;
        tasks[0]->finish();
        QVERIFY(drainEvents());
        QVERIFY(tasks[0].isNull());
        // The released task leaves both allTasks and doneTasks, yet its 0.25 share of progress
        // remains.
        QCOMPARE(composite.allTasks().size(), 3);
        QCOMPARE(composite.doneTasks().size(), 0);
        QCOMPARE(tasks[2]->state(), Running);  // the next one was started
        QVERIFY(qFuzzyCompare(composite.progress(), 0.25));
        composite.onUpdateProgress(0);  // a full recount keeps the released share
        QVERIFY(qFuzzyCompare(composite.progress(), 0.25));

        quint64 r = 0, t = 0, d = 0;
        bool a = false;
        composite.getDownloadProgress(&r, &t, &d, &a);
        // The released task still counts with its final 1000 received and its 1000 total, next to
        // 101, 102 and 103 from the live tasks. The first call's delta of 40 includes the released
        // task's last 10.
        QCOMPARE(r, 1000u + 101u + 102u + 103u);
        QCOMPARE(t, 4000u);
        QCOMPARE(d, 40u);
        r = t = d = 0;
        composite.getDownloadProgress(&r, &t, &d, &a);
        QCOMPARE(r, 1000u + 101u + 102u + 103u);
        QCOMPARE(d, 30u);  // the released task's last delta was counted once

        tasks[2]->finish();
        QVERIFY(drainEvents());
        QVERIFY(tasks[2].isNull());
        QCOMPARE(tasks[3]->state(), Running);
        // Failing tasks[1] sends the notice, and after the drain the failed and notified tasks
        // stay in allTasks, while tasks[2], which finished, is released.
        tasks[1]->fail();  // the running sibling fails on the notice
        QVERIFY(drainEvents());
        QCOMPARE(composite.allTasks(), (QList<TaskSpecification*>{tasks[1], tasks[3]}));
        QCOMPARE(tasks[3]->state(), Failed);
        QCOMPARE(composite.state(), Failed);
    }

    // A subclass reset drops the subtasks and the per-run flags: a reused composite runs again.
    void subclassResetAllowsASecondRun()
    {
        // The first run ends Failed, which sets the per-run flags that the subclass reset must
        // clear.
        TestComposite composite(2, 1.0);
        auto* first = new DownloadLikeTask(&composite, 1.0);
        composite.addSubTask(first);
        composite.execute();
        QVERIFY(drainEvents());
        first->fail();
        QCOMPARE(composite.state(), Failed);

        QPointer<TaskSpecification> old(first);
        composite.reset();
        QCOMPARE(composite.allTasks().size(), 0);
        QVERIFY(drainEvents());
        // The old subtask is deleted only once the event loop runs.
        QVERIFY(old.isNull());  // deferred deletion happened

        auto* a = new ManualTask(&composite, 0.5);
        auto* b = new ManualTask(&composite, 0.5);
        composite.addSubTask(a);
        composite.addSubTask(b);
        QSignalSpy notice(&composite, &TaskSpecification::otherTaskCancelled);
        composite.execute();
        QVERIFY(drainEvents());
        QCOMPARE(b->state(), Running);  // not held back by the old sibling flag
        a->markCancelled();
        QCOMPARE(notice.count(), 1);  // the notice goes out again in the new run
        b->finish();
        QVERIFY(drainEvents());
        // a was cancelled and b finished, and Cancelled beats success. subtasksDoneCount is not
        // cleared by the reset, so it reads 2 across the two runs.
        QCOMPARE(composite.state(), Cancelled);  // and the end is reported again
        QCOMPARE(composite.subtasksDoneCount, 2);
    }
};

// Creates a QCoreApplication with no GUI, which gives the tests an event loop to drain, and runs
// every slot. The .moc include is needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestComposedTaskSpecification)
#include "tst_composedtaskspecification.moc"

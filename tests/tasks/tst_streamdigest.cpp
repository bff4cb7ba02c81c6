/*
 * Tests StreamDigest, which takes a stream chunk by chunk through add, ends it with close, and
 * then emits done once with a SHA-512 hex. That hex must equal a one-shot QCryptographicHash of
 * the same bytes. Rows vary chunk sizes around INLINE_BYTES and how often the event loop runs
 * between adds, since the hashing jobs report through it. Further tests check that restart drops a
 * stream whose job may still run, and that the digest fails at once when too many bytes wait.
 */
#include "streamdigest.h"

#include "eventdrain.h"
#include "qtfiles.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QtTest>

using testsupport::drainEvents;
using testsupport::fixtureBytes;

namespace {

QString sha512Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

}  // namespace

class TestStreamDigest : public QObject
{
    Q_OBJECT

private slots:
    void digestOfTheWholeStream_data()
    {
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<int>("drainEvery");  // let the jobs report after every n chunks; 0 never
        QTest::newRow("empty stream") << QList<int>{} << 0;
        QTest::newRow("one chunk") << QList<int>{1000} << 0;
        QTest::newRow("empty chunks among others") << QList<int>{0, 5, 0, 7} << 1;
        // The chunks total exactly INLINE_BYTES; the next row adds one byte more.
        QTest::newRow("at the bound for hashing at close") << QList<int>{int(StreamDigest::INLINE_BYTES) - 10, 10} << 0;
        QTest::newRow("one byte past that bound") << QList<int>{int(StreamDigest::INLINE_BYTES) - 10, 11} << 0;
        // 300 chunks of 7 bytes (2100 in all), with the event loop run after every 13th add.
        QTest::newRow("many small chunks, jobs report in between") << QVector<int>(300, 7).toList() << 13;
        QTest::newRow("large and small, all queued") << QList<int>{3 * 1024 * 1024, 1, 70000, 5} << 0;
        QTest::newRow("large and small, jobs report in between") << QList<int>{3 * 1024 * 1024, 1, 70000, 5} << 1;
    }

    void digestOfTheWholeStream()
    {
        QFETCH(QList<int>, sizes);
        QFETCH(int, drainEvery);
        int total = 0;
        for (int n : sizes)
            total += n;
        const QByteArray data = fixtureBytes(total, 21);
        StreamDigest digest;
        QSignalSpy done(&digest, &StreamDigest::done);
        int at = 0;
        for (int i = 0; i < sizes.size(); ++i) {
            // The chunks are consecutive slices of one buffer, so their concatenation equals data.
            digest.add(data.mid(at, sizes[i]));
            at += sizes[i];
            if (drainEvery > 0 && (i + 1) % drainEvery == 0)
                QVERIFY(drainEvents());
        }
        // Even when every job has reported, the digest is not done before close.
        QVERIFY(!digest.isDone());
        digest.close();
        // QTRY_COMPARE keeps running the event loop until done arrives or the wait times out.
        QTRY_COMPARE(done.size(), 1);
        QVERIFY(digest.isDone());
        QVERIFY(!digest.failed());
        QCOMPARE(digest.hex(), sha512Hex(data));
        QVERIFY(drainEvents());
        // done fires once only; more event processing brings no second signal.
        QCOMPARE(done.size(), 1);
    }

    void restartDropsTheStreamBefore()
    {
        const QByteArray first = fixtureBytes(2 * 1024 * 1024, 1);
        const QByteArray second = fixtureBytes(1000, 2);
        StreamDigest digest;
        QSignalSpy done(&digest, &StreamDigest::done);
        digest.add(first);
        digest.close();
        digest.restart();  // the first stream's job may still run
        digest.add(second);
        QVERIFY(drainEvents());
        // The first stream's job, still running after restart, must not report done.
        QCOMPARE(done.size(), 0);
        digest.close();
        QTRY_COMPARE(done.size(), 1);
        QCOMPARE(digest.hex(), sha512Hex(second));
        QVERIFY(drainEvents());
        QCOMPARE(done.size(), 1);
    }

    // Chunks keep coming while no job can report (the event loop does not run): past the bound
    // the digest gives up rather than holding the stream in memory, and says so at once.
    void givesUpWhenHashingFallsFarBehind()
    {
        const QByteArray chunk = fixtureBytes(1024 * 1024, 3);
        StreamDigest digest;
        QSignalSpy done(&digest, &StreamDigest::done);
        // The loop stops once the total added exceeds MAX_PENDING plus two chunks, so the pending
        // bound is surely crossed.
        for (qint64 added = 0; added <= StreamDigest::MAX_PENDING + 2 * chunk.size(); added += chunk.size())
            digest.add(chunk);
        // Failure is known on add itself, before any event runs.
        QVERIFY(digest.failed());
        digest.close();
        QVERIFY(drainEvents());
        // A failed stream never completes: close emits no done.
        QVERIFY(!digest.isDone());
        QCOMPARE(done.size(), 0);
        // A new stream starts clean.
        digest.restart();
        QVERIFY(!digest.failed());
        digest.add(chunk);
        digest.close();
        QTRY_COMPARE(done.size(), 1);
        QCOMPARE(digest.hex(), sha512Hex(chunk));
    }
};

QTEST_GUILESS_MAIN(TestStreamDigest)
#include "tst_streamdigest.moc"

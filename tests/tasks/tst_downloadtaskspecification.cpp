#include "downloadtaskspecification.h"
#include "filestamp.h"
#include "globals.h"

#include "eventdrain.h"
#include "faultserver.h"
#include "fileutil.h"
#include "qtfiles.h"
#include "scriptednetwork.h"
#include "taskwait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <functional>
#include <memory>

using testsupport::drainEvents;
using testsupport::fixtureBytes;
using testsupport::readBytes;
using testsupport::texts;
using testsupport::waitDone;
using testsupport::writeBytes;

namespace {

constexpr int VERSION = 57;
constexpr int WAIT_MS = 30000;
// Below the file's write buffer, so that nothing reaches the disk before the final flush.
constexpr int SMALL_SIZE = 1000;

// Collects every debug line while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        s_Lines.clear();
        m_Old = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(m_Old); }
    QStringList lines() const { return s_Lines; }

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& text) { s_Lines << text; }
    static QStringList s_Lines;
    QtMessageHandler m_Old;
};
QStringList LogCapture::s_Lines;

// Runs `before` once, just ahead of the first call queued to the watched object (for a download:
// its retry waiting for the event loop), and then lets that call go on.
class QueuedCallHold : public QObject
{
public:
    QueuedCallHold(QObject* watched, std::function<void()> before)
        : m_Before(std::move(before))
    {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall && m_Before) {
            const auto before = std::move(m_Before);
            m_Before = nullptr;
            before();
        }
        return false;
    }
    bool ran() const { return !m_Before; }

private:
    std::function<void()> m_Before;
};

}  // namespace

class TestDownloadTaskSpecification : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;  // served files below <root>/srv, downloads below <root>/out
    std::unique_ptr<FaultServer> m_Server;
    std::unique_ptr<RequestRecorder> m_Manager;
    QByteArray m_Content;

    QString served(const QString& rel) const { return m_Root.path() + "/srv/" + QString::number(VERSION) + "/" + rel; }
    QString local(const QString& name) const { return m_Root.path() + "/out/" + name; }
    static QString urlPath(const QString& rel) { return "/" + QString::number(VERSION) + "/" + rel; }

    std::unique_ptr<DownloadTaskSpecification> makeTask(const QString& rel, qint64 expected, qreal weight = 0.8)
    {
        return std::make_unique<DownloadTaskSpecification>(m_Manager.get(), rel, VERSION, local("file.bin"), expected,
                                                           nullptr, weight);
    }

    // "full disk": the local file is a link to /dev/full, so that its final flush fails;
    // "vanish": the local file is removed once the whole body has been written to it.
    void armFileFault(DownloadTaskSpecification& task, const QString& fault)
    {
        if (fault == "full disk") {
            QVERIFY(QFile::link("/dev/full", local("file.bin")));
        } else if (fault == "vanish") {
            connect(&task, &TaskSpecification::updateProgress, &task, [this, &task](qreal p) {
                if (p == task.weight() && task.retryCount() == 0)
                    QFile::remove(local("file.bin"));
            });
        }
    }

private slots:
    void initTestCase()
    {
        if (!testsupport::haveTool("python3"))
            QSKIP("python3 is needed for the local HTTP server");
        QVERIFY(m_Root.isValid());
        QDir(m_Root.path()).mkpath("out");
        m_Content = fixtureBytes(300000, 11);
        writeBytes(served("dir/file.bin"), m_Content);
        writeBytes(served("dir/a b#c?d%e.bin"), m_Content.left(1000));
        writeBytes(served("dir/empty.bin"), QByteArray());
        writeBytes(served("dir/small.bin"), m_Content.left(SMALL_SIZE));
        for (const char* name : {"held-cancel.bin", "held-sibling.bin", "held-destroyed.bin"})
            writeBytes(served(QString("dir/") + name), m_Content);
        // Many times what the network stack may buffer per reply: the body only arrives whole
        // when reading resumes every time the buffer was drained.
        writeBytes(served("dir/large.bin"), fixtureBytes(3 * 1024 * 1024 + 5, 12));
        m_Server = std::make_unique<FaultServer>(m_Root.path() + "/srv");
        QVERIFY(m_Server->isRunning());
    }

    void init()
    {
        m_Manager = std::make_unique<RequestRecorder>();
        m_Manager->setProxy(QNetworkProxy::NoProxy);
        g_downloadBaseUrl = m_Server->baseUrl();
        QVERIFY(m_Server->clear());
        QFile::remove(local("file.bin"));
    }

    void cleanup()
    {
        m_Manager.reset();
        QVERIFY(drainEvents());
    }

    void wholeFile_data()
    {
        QTest::addColumn<QString>("rel");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<QString>("fault");
        QTest::newRow("size known") << "dir/file.bin" << qint64(300000) << "";
        QTest::newRow("size unknown, length announced") << "dir/file.bin" << qint64(-1) << "";
        QTest::newRow("size unknown, no length") << "dir/file.bin" << qint64(-1) << "nolength";
        QTest::newRow("empty file") << "dir/empty.bin" << qint64(0) << "";
        QTest::newRow("name needing escapes") << "dir/a b#c?d%e.bin" << qint64(1000) << "";
        QTest::newRow("large file") << "dir/large.bin" << qint64(3 * 1024 * 1024 + 5) << "";
        QTest::newRow("large file, no length") << "dir/large.bin" << qint64(-1) << "nolength";
    }

    void wholeFile()
    {
        QFETCH(QString, rel);
        QFETCH(qint64, expected);
        QFETCH(QString, fault);
        const QString path = QString::fromLatin1(QUrl::toPercentEncoding(urlPath(rel), "/"));
        if (!fault.isEmpty())
            QVERIFY(m_Server->fault(path, fault, 1));
        auto task = makeTask(rel, expected);
        QSignalSpy messages(task.get(), &TaskSpecification::message);
        QSignalSpy finished(task.get(), &TaskSpecification::finished);
        QList<qreal> progress;
        connect(task.get(), &TaskSpecification::updateProgress, [&](qreal p) { progress << p; });
        task->execute();
        QVERIFY(waitDone(*task, WAIT_MS));
        QCOMPARE(int(task->state()), int(Finished));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(texts(messages), QStringList({"Downloading " + rel, "Downloading " + rel + " finished"}));
        QCOMPARE(task->progress(), 0.8);
        QCOMPARE(readBytes(local("file.bin")).size(), readBytes(served(rel)).size());
        QCOMPARE(readBytes(local("file.bin")), readBytes(served(rel)));
        // One request of ours; under load Qt 5 may send it once more by itself after the server
        // closes a connection, which is harmless as long as the file is exact. Ours are counted as
        // they are made: one more that the server has not read yet is seen all the same.
        const int requests = m_Server->count(path);
        QVERIFY2(requests == 1 || requests == 2, qPrintable(QString::number(requests)));
        QCOMPARE(m_Manager->requests(path), 1);
        for (qreal p : progress)
            QVERIFY(p >= 0 && p <= 0.8);
        if (fault == "nolength")  // nothing to measure against: no progress until the end
            QCOMPARE(progress, QList<qreal>{0.8});
        quint64 r = 0, t = 0, d = 0;
        bool active = false;
        task->getDownloadProgress(&r, &t, &d, &active);
        QCOMPARE(r, quint64(readBytes(served(rel)).size()));
        QVERIFY(!active);  // a finished download neither counts stalls nor reports itself active
    }

    // Hashed while written, also across a dropped attempt: the digest is of the file as it was
    // left, and its stamp is the file's state on disk.
    void writtenDigestIsOfTheFileAsLeft_data()
    {
        QTest::addColumn<QString>("rel");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("arg");
        QTest::newRow("small file") << "dir/small.bin" << qint64(SMALL_SIZE) << ""
                                    << "";
        QTest::newRow("empty file") << "dir/empty.bin" << qint64(0) << ""
                                    << "";
        QTest::newRow("large file, no length") << "dir/large.bin" << qint64(-1) << "nolength"
                                               << "";
        QTest::newRow("after an attempt cut off mid-body") << "dir/large.bin" << qint64(3 * 1024 * 1024 + 5) << "close"
                                                           << "1000000";
    }

    void writtenDigestIsOfTheFileAsLeft()
    {
        QFETCH(QString, rel);
        QFETCH(qint64, expected);
        QFETCH(QString, fault);
        QFETCH(QString, arg);
        if (!fault.isEmpty())
            QVERIFY(m_Server->fault(urlPath(rel), fault, 1, arg));
        auto task = makeTask(rel, expected);
        task->digestWhileWriting();
        QSignalSpy messages(task.get(), &TaskSpecification::message);
        QString hex;
        FileStamp stamp;
        QVERIFY(!task->writtenDigest(&hex, &stamp));
        task->execute();
        QVERIFY(waitDone(*task, WAIT_MS));
        QCOMPARE(int(task->state()), int(Finished));
        QCOMPARE(texts(messages).last(), "Downloading " + rel + " finished");
        QVERIFY(task->writtenDigest(&hex, &stamp));
        const QByteArray content = readBytes(served(rel));
        QCOMPARE(readBytes(local("file.bin")), content);
        QCOMPARE(hex, QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha512).toHex()));
        QVERIFY(stamp.sameFileState(fileStampOf(local("file.bin"))));
    }

    void expectedSizeWinsOverAnnouncedLength()
    {
        // The server announces 300000 bytes; the caller's 400000 stays the total.
        auto task = makeTask("dir/file.bin", 400000);
        task->execute();
        quint64 r = 0, t = 0, d = 0;
        bool active = false;
        (void)QTest::qWaitFor([&] { return task->progress() > 0 || task->state() != Running; }, WAIT_MS);
        task->getDownloadProgress(&r, &t, &d, &active);
        QCOMPARE(t, quint64(400000));
        QVERIFY(waitDone(*task, WAIT_MS));
        QCOMPARE(int(task->state()), int(Finished));
    }

    void failingStatusFiveTimes_data()
    {
        QTest::addColumn<int>("code");
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
        QTest::newRow("301 redirect is not followed") << 301;
        QTest::newRow("302 redirect is not followed") << 302;
    }

    void failingStatusFiveTimes()
    {
        QFETCH(int, code);
        const QString rel = "dir/file.bin";
        QVERIFY(m_Server->fault(urlPath(rel), "status", 5, QString::number(code)));
        auto task = makeTask(rel, 300000);
        QSignalSpy messages(task.get(), &TaskSpecification::message);
        QSignalSpy errors(task.get(), &TaskSpecification::error);
        QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
        task->execute();
        QVERIFY(waitDone(*task, WAIT_MS));
        QCOMPARE(int(task->state()), int(Failed));
        QCOMPARE(canceled.size(), 1);
        QStringList expected{"Downloading " + rel};
        for (int i = 0; i < 5; ++i)
            expected << QString("%1 returned %2").arg(rel).arg(code);
        expected << "Unable to download " + rel;
        QCOMPARE(texts(messages), expected);
        QCOMPARE(errors.size(), 0);  // the last failure is a message, not an error
        QCOMPARE(m_Server->count(urlPath(rel)), 5);
        QCOMPARE(m_Manager->requests(urlPath(rel)), 5);
        QVERIFY(!QFile::exists(local("file.bin")));
        QCOMPARE(task->progress(), 0.0);
    }

    void transientFaultsAreRetried_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("times");
        QTest::addColumn<QString>("arg");
        QTest::newRow("503 four times") << "status" << 4 << "503";
        QTest::newRow("closed mid-body twice") << "close" << 2 << "100000";
    }

    void transientFaultsAreRetried()
    {
        QFETCH(QString, kind);
        QFETCH(int, times);
        QFETCH(QString, arg);
        const QString rel = "dir/file.bin";
        QVERIFY(m_Server->fault(urlPath(rel), kind, times, arg));
        auto task = makeTask(rel, 300000);
        QSignalSpy messages(task.get(), &TaskSpecification::message);
        task->execute();
        QVERIFY(waitDone(*task, WAIT_MS));
        QCOMPARE(int(task->state()), int(Finished));
        // The network stack itself may send a request again after an early close (a fault can be
        // used up without our retry seeing it), and under load it may end a cut-off reply as if
        // it were complete, which the length check turns into one more retry of our own.
        QVERIFY(task->retryCount() <= times + 1);
        QVERIFY(m_Server->count(urlPath(rel)) >= times + 1);
        QCOMPARE(readBytes(local("file.bin")).size(), m_Content.size());
        QCOMPARE(readBytes(local("file.bin")), m_Content);
        QCOMPARE(messages.size(), 2 + task->retryCount());  // one reason per failed attempt
    }

    void stallRestartsAtSixteenthPoll()
    {
        const QString rel = "dir/file.bin";
        QVERIFY(m_Server->fault(urlPath(rel), "stall", 1, "50000"));
        auto task = makeTask(rel, 300000, 1.0);
        QSignalSpy messages(task.get(), &TaskSpecification::message);
        task->execute();
        // Wait until the first 50000 bytes are written and nothing more can come.
        (void)QTest::qWaitFor([&] { return task->progress() >= 50000.0 / 300000.0 - 1e-9; }, WAIT_MS);
        QCOMPARE(task->progress(), 50000.0 / 300000.0);
        quint64 r = 0, t = 0, d = 0;
        for (int poll = 1; poll <= 15; ++poll) {
            bool active = false;
            r = t = d = 0;
            task->getDownloadProgress(&r, &t, &d, &active);
            QVERIFY2(active, qPrintable(QString("poll %1").arg(poll)));
            QCOMPARE(r, quint64(50000));
            QCOMPARE(t, quint64(300000));
            QCOMPARE(d, poll == 1 ? quint64(50000) : quint64(0));
        }
        // No second attempt yet: decided from the requests as made, since one just sent may not
        // have reached the server.
        QCOMPARE(m_Server->count(urlPath(rel)), 1);
        QCOMPARE(m_Manager->requests(urlPath(rel)), 1);
        bool active = false;
        task->getDownloadProgress(&r, &t, &d, &active);
        QVERIFY(!active);
        QVERIFY(texts(messages).contains("file " + rel + " timed out"));
        QVERIFY(waitDone(*task, WAIT_MS));
        QCOMPARE(int(task->state()), int(Finished));
        QCOMPARE(m_Server->count(urlPath(rel)), 2);
        QCOMPARE(m_Manager->requests(urlPath(rel)), 2);
        QCOMPARE(readBytes(local("file.bin")).size(), m_Content.size());
        QCOMPARE(readBytes(local("file.bin")), m_Content);
    }

    // Runs the task to its end while polling it like the engine does (but every 20 ms), so
    // that an attempt the network stack stops feeding ends through the stall time-out.
    static void runWithPolls(DownloadTaskSpecification& task, qint64 cap)
    {
        task.execute();
        for (int poll = 0; poll < 1000 && task.state() == Running; ++poll) {
            QTest::qWait(20);
            quint64 r = 0, t = 0, d = 0;
            bool active = false;
            task.getDownloadProgress(&r, &t, &d, &active);
            QVERIFY(r <= quint64(cap));
        }
    }

    // A body longer than allowed is never written past the cap; every attempt ends (cut at the
    // cap, or, when the network stack stops handing over data after a dropped attempt, by the
    // stall time-out) and the task fails after five.
    void oversizedBodyIsCut_data()
    {
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QString>("kind");
        QTest::newRow("endless body, size known") << qint64(300000) << qint64(0) << "endless";
        QTest::newRow("endless body, size limit")
            << qint64(-1) << DownloadTaskSpecification::SIGNATURE_SIZE_LIMIT << "endless";
        QTest::newRow("endless unframed body, size limit")
            << qint64(-1) << DownloadTaskSpecification::SIGNATURE_SIZE_LIMIT << "endless-close";
        QTest::newRow("file longer than expected") << qint64(299999) << qint64(0) << "";
    }

    void oversizedBodyIsCut()
    {
        QFETCH(qint64, expected);
        QFETCH(qint64, limit);
        QFETCH(QString, kind);
        const QString rel = "dir/file.bin";
        if (!kind.isEmpty())
            QVERIFY(m_Server->fault(urlPath(rel), kind, 5));
        auto task = makeTask(rel, expected);
        if (limit > 0)
            task->setSizeLimit(limit);
        const qint64 cap = expected >= 0 ? expected : limit;
        QSignalSpy messages(task.get(), &TaskSpecification::message);
        qreal maxProgress = 0;
        connect(task.get(), &TaskSpecification::updateProgress, [&](qreal p) { maxProgress = qMax(maxProgress, p); });
        runWithPolls(*task, cap);
        QCOMPARE(int(task->state()), int(Failed));
        const QString larger = QString("%1 is larger than %2 bytes").arg(rel).arg(cap);
        const QStringList reasons = texts(messages).mid(1, 5);
        QVERIFY(reasons.contains(larger));
        for (const QString& reason : reasons)
            QVERIFY2(reason == larger || reason == "file " + rel + " timed out", qPrintable(reason));
        QCOMPARE(texts(messages).last(), "Unable to download " + rel);
        QVERIFY(!QFile::exists(local("file.bin")));
        QVERIFY(maxProgress <= 0.8);
    }

    void cancelWhileRunningRemovesPartialFile()
    {
        const QString rel = "dir/file.bin";
        QVERIFY(m_Server->fault(urlPath(rel), "stall", 1, "50000"));
        auto task = makeTask(rel, 300000);
        QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
        task->execute();
        (void)QTest::qWaitFor([&] { return task->progress() > 0; }, WAIT_MS);
        QVERIFY(QFile::exists(local("file.bin")));
        task->cancel();
        QCOMPARE(int(task->state()), int(Cancelled));
        QCOMPARE(canceled.size(), 1);
        QVERIFY(!QFile::exists(local("file.bin")));
        QVERIFY(task->cancelRequested());
    }

    // Whoever hears the first progress report cancels. The report comes from inside the reply's
    // readyRead: the reply must outlive that emission (Qt's code after it still uses the reply)
    // and go with the event loop's next turn.
    void cancelFromInsideAProgressReport()
    {
        const QString rel = "dir/large.bin";
        auto task = makeTask(rel, 3 * 1024 * 1024 + 5);
        QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
        int replies = -1;
        bool replyOutlivedCancel = false;
        connect(task.get(), &TaskSpecification::updateProgress, task.get(), [&](qreal p) {
            if (p <= 0 || task->state() != Running)
                return;
            const auto inFlight = m_Manager->findChildren<QNetworkReply*>();
            replies = inFlight.size();
            const QPointer<QNetworkReply> reply = inFlight.value(0);
            task->cancel();
            replyOutlivedCancel = !reply.isNull();
        });
        task->execute();
        QVERIFY(QTest::qWaitFor([&] { return task->state() != Running; }, WAIT_MS));
        QCOMPARE(replies, 1);
        QVERIFY(replyOutlivedCancel);
        QVERIFY(drainEvents());
        QCOMPARE(int(task->state()), int(Cancelled));
        QCOMPARE(canceled.size(), 1);
        QVERIFY(!QFile::exists(local("file.bin")));
        QCOMPARE(m_Manager->findChildren<QNetworkReply*>().size(), 0);
    }

    // What can go wrong with the local file only at the end of the reply. The first attempt
    // fails with its own reason, the file is removed, and the second attempt brings it whole.
    void fileFaultAtTheEndIsRetried_data()
    {
        QTest::addColumn<QString>("fileFault");
        QTest::addColumn<QString>("reason");
        // A full disk shows only in the final flush: the body fits the write buffer.
        QTest::newRow("final flush fails") << "full disk" << qt_error_string(ENOSPC);
        QTest::newRow("file removed before the end")
            << "vanish" << QString("Downloaded file %1 disappeared").arg(local("file.bin"));
    }

    void fileFaultAtTheEndIsRetried()
    {
        QFETCH(QString, fileFault);
        QFETCH(QString, reason);
        const QString rel = "dir/small.bin";
        if (fileFault == "full disk" && !QFileInfo::exists("/dev/full"))
            QSKIP("/dev/full is needed for a failing flush");
        auto task = makeTask(rel, SMALL_SIZE);
        armFileFault(*task, fileFault);
        QSignalSpy messages(task.get(), &TaskSpecification::message);
        task->execute();
        QVERIFY(waitDone(*task, WAIT_MS));
        QCOMPARE(texts(messages), QStringList({"Downloading " + rel, reason, "Downloading " + rel + " finished"}));
        QCOMPARE(int(task->state()), int(Finished));
        QVERIFY(m_Server->count(urlPath(rel)) >= 2);  // Qt may resend a request by itself, never fewer
        QVERIFY(!QFileInfo(local("file.bin")).isSymLink());
        QCOMPARE(readBytes(local("file.bin")), m_Content.left(SMALL_SIZE));
    }

    // A failure found inside one of the reply's signals never starts the next request from
    // within that signal: the retry waits for the event loop. The failing reply is scripted,
    // which also makes the states exact that a real exchange gives only by chance (a reply
    // ended without an error although its body is short); the retry goes to the real server.
    void retryFromReplySignalWaitsForEventLoop_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("bodySize");
        QTest::addColumn<qint64>("announced");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("readFails");
        QTest::addColumn<QString>("fileFault");
        QTest::addColumn<QString>("reason");
        const QString rel = "dir/small.bin";
        const qint64 size = SMALL_SIZE;
        const int ok = QNetworkReply::NoError;
        QTest::newRow("status 404") << 404 << 0 << qint64(-1) << ok << false << "" << rel + " returned 404";
        QTest::newRow("read fails") << 200 << SMALL_SIZE << size << ok << true << ""
                                    << "scripted read failure";
        QTest::newRow("body larger than expected") << 200 << SMALL_SIZE + 1 << size + 1 << ok << false << ""
                                                   << QString("%1 is larger than %2 bytes").arg(rel).arg(SMALL_SIZE);
        QTest::newRow("network error at the end")
            << 200 << SMALL_SIZE / 2 << size << int(QNetworkReply::RemoteHostClosedError) << false << ""
            << QString("scripted error %1").arg(int(QNetworkReply::RemoteHostClosedError));
        QTest::newRow("body shorter than announced, no error")
            << 200 << SMALL_SIZE / 2 << size << ok << false << ""
            << QString("%1 has %2 bytes instead of %3").arg(rel).arg(SMALL_SIZE / 2).arg(SMALL_SIZE);
        QTest::newRow("final flush fails")
            << 200 << SMALL_SIZE << size << ok << false << "full disk" << qt_error_string(ENOSPC);
        QTest::newRow("file removed before the end")
            << 200 << SMALL_SIZE << size << ok << false << "vanish"
            << QString("Downloaded file %1 disappeared").arg(local("file.bin"));
    }

    void retryFromReplySignalWaitsForEventLoop()
    {
        QFETCH(int, status);
        QFETCH(int, bodySize);
        QFETCH(qint64, announced);
        QFETCH(int, error);
        QFETCH(bool, readFails);
        QFETCH(QString, fileFault);
        QFETCH(QString, reason);
        if (fileFault == "full disk" && !QFileInfo::exists("/dev/full"))
            QSKIP("/dev/full is needed for a failing flush");
        const QString rel = "dir/small.bin";
        ScriptedNetworkManager manager;
        manager.setProxy(QNetworkProxy::NoProxy);
        ReplyScript script;
        script.status = status;
        script.body = fixtureBytes(bodySize, 5);
        script.announcedLength = announced;
        script.error = QNetworkReply::NetworkError(error);
        script.readFails = readFails;
        manager.scripts << script;
        DownloadTaskSpecification task(&manager, rel, VERSION, local("file.bin"), SMALL_SIZE, nullptr, 0.8);
        armFileFault(task, fileFault);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QVERIFY(waitDone(task, WAIT_MS));
        QCOMPARE(texts(messages), QStringList({"Downloading " + rel, reason, "Downloading " + rel + " finished"}));
        QCOMPARE(manager.madeInsideReplySignal, QList<bool>({false, false}));
        QCOMPARE(int(task.state()), int(Finished));
        QVERIFY(!QFileInfo(local("file.bin")).isSymLink());
        QCOMPARE(readBytes(local("file.bin")), m_Content.left(SMALL_SIZE));
    }

    // A failing status is known from the headers, and the retry it calls for waits for the event
    // loop. Meanwhile the rest of the answer can arrive and the network thread queue the reply's
    // end. When the retry drops the attempt, nothing of that reply may reach it any more: Qt would
    // report a second error for it and complain. The loop runs as the application's does (a
    // test's wait loop deletes deferred objects between passes and would hide the case).
    void droppedReplyGetsNoReportsQueuedBeforeTheDrop()
    {
        const QString rel = "dir/small.bin";
        QVERIFY(m_Server->fault(urlPath(rel), "held-status", 1, "503"));
        auto task = makeTask(rel, SMALL_SIZE);
        bool released = false;
        QueuedCallHold hold(task.get(), [&] {
            released = m_Server->release(urlPath(rel), 10);
            // Time for the network thread to read the body and queue the reply's end. Should it
            // take longer, the case is not provoked and the test passes without having shown
            // anything; it never fails for that reason.
            QThread::msleep(200);
        });
        LogCapture log;
        QEventLoop loop;
        connect(task.get(), &TaskSpecification::finished, &loop, &QEventLoop::quit);
        connect(task.get(), &TaskSpecification::canceled, &loop, &QEventLoop::quit);
        QTimer::singleShot(WAIT_MS, &loop, &QEventLoop::quit);
        task->execute();
        loop.exec();
        QVERIFY(drainEvents());
        const QStringList lines = log.lines();
        QVERIFY(hold.ran());
        QVERIFY(released);
        QCOMPARE(int(task->state()), int(Finished));
        QCOMPARE(readBytes(local("file.bin")), m_Content.left(SMALL_SIZE));
        for (const QString& line : lines)
            QVERIFY2(!line.contains("QNetworkReply"), qPrintable(line));
    }

    // A retry waiting for the event loop belongs to its attempt: when that attempt ended in
    // the meantime (cancel, sibling failure, reset, or a reset and a new run), it does nothing.
    void deferredRetryOfAnEndedAttemptIsDropped_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("requests");
        QTest::newRow("cancel") << "cancel" << int(Cancelled) << 1;
        QTest::newRow("sibling failed") << "sibling" << int(Failed) << 1;
        QTest::newRow("reset") << "reset" << int(Idle) << 1;
        QTest::newRow("reset and run again") << "rerun" << int(Finished) << 2;
    }

    void deferredRetryOfAnEndedAttemptIsDropped()
    {
        QFETCH(QString, how);
        QFETCH(int, state);
        QFETCH(int, requests);
        const QString rel = "dir/small.bin";
        ScriptedNetworkManager manager;
        manager.setProxy(QNetworkProxy::NoProxy);
        ReplyScript notFound;
        notFound.status = 404;
        manager.scripts << notFound;
        DownloadTaskSpecification task(&manager, rel, VERSION, local("file.bin"), SMALL_SIZE, nullptr, 0.8);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QCOMPARE(manager.madeInsideReplySignal.size(), 1);
        // The reply's status arrives; the retry it calls for is now waiting in the event loop.
        QCoreApplication::sendPostedEvents(manager.findChild<ScriptedReply*>(), QEvent::MetaCall);
        if (how == "cancel") {
            task.cancel();
        } else if (how == "sibling") {
            DownloadTaskSpecification other(&manager, rel, VERSION, local("other.bin"), 1, nullptr, 0.1);
            task.onOtherTaskCancelled(&other);
        } else {
            task.reset();
            if (how == "rerun")
                task.execute();
        }
        QVERIFY(drainEvents());
        if (how == "rerun")
            QVERIFY(waitDone(task, WAIT_MS));
        QCOMPARE(int(task.state()), state);
        QCOMPARE(manager.madeInsideReplySignal.size(), requests);
        QVERIFY(!texts(messages).contains(rel + " returned 404"));
        QCOMPARE(task.retryCount(), 0);
        QCOMPARE(QFile::exists(local("file.bin")), how == "rerun");
    }

    // Dropping an attempt stops its transfer at once, not at the reply's deferred deletion: the
    // server sees the connection closed while this thread runs no event loop. A partial file
    // goes with it, also when the task itself is destroyed.
    void droppedAttemptClosesConnectionAtOnce_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("state");
        QTest::newRow("cancel") << "cancel" << int(Cancelled);
        QTest::newRow("sibling failed") << "sibling" << int(Failed);
        QTest::newRow("task destroyed") << "destroyed" << -1;
    }

    void droppedAttemptClosesConnectionAtOnce()
    {
        QFETCH(QString, how);
        QFETCH(int, state);
        const QString rel = "dir/held-" + how + ".bin";
        QVERIFY(m_Server->fault(urlPath(rel), "stall", 1, "50000"));
        auto task = makeTask(rel, 300000);
        task->execute();
        QTRY_VERIFY_WITH_TIMEOUT(task->progress() >= 0.8 * 50000 / 300000 - 1e-9, WAIT_MS);
        QVERIFY(QFile::exists(local("file.bin")));
        QCOMPARE(m_Server->closedConnections(urlPath(rel), 0), 0);
        if (how == "cancel") {
            task->cancel();
        } else if (how == "sibling") {
            DownloadTaskSpecification other(m_Manager.get(), rel, VERSION, local("other.bin"), 1, nullptr, 0.1);
            task->onOtherTaskCancelled(&other);
        } else {
            task.reset();
        }
        if (task)
            QCOMPARE(int(task->state()), state);
        QVERIFY(!QFile::exists(local("file.bin")));
        QCOMPARE(m_Server->closedConnections(urlPath(rel), 10), 1);
    }

    void cancelWhileIdleOnlySetsFlag()
    {
        auto task = makeTask("dir/file.bin", 300000);
        QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
        task->cancel();
        QVERIFY(task->cancelRequested());
        QCOMPARE(int(task->state()), int(Idle));
        QCOMPARE(canceled.size(), 0);
        quint64 r = 0, t = 0, d = 0;
        bool active = false;
        task->getDownloadProgress(&r, &t, &d, &active);
        QVERIFY(!active);
    }

    void siblingFailureAbortsTransfer()
    {
        const QString rel = "dir/file.bin";
        QVERIFY(m_Server->fault(urlPath(rel), "stall", 1, "50000"));
        auto task = makeTask(rel, 300000);
        QSignalSpy messages(task.get(), &TaskSpecification::message);
        task->execute();
        (void)QTest::qWaitFor([&] { return task->progress() > 0; }, WAIT_MS);
        TaskSpecification* sibling = task.get() + 1;  // any other task; only its identity matters
        task->onOtherTaskCancelled(reinterpret_cast<TaskSpecification*>(sibling));
        QCOMPARE(int(task->state()), int(Failed));
        QCOMPARE(texts(messages).last(), "Abort downloading " + rel);
        QVERIFY(!QFile::exists(local("file.bin")));
    }

    void resetRestoresFullRetryBudget()
    {
        const QString rel = "dir/file.bin";
        QVERIFY(m_Server->fault(urlPath(rel), "status", 5, "404"));
        auto task = makeTask(rel, 300000);
        task->execute();
        QVERIFY(waitDone(*task, WAIT_MS));
        QCOMPARE(int(task->state()), int(Failed));
        task->reset();
        QCOMPARE(int(task->state()), int(Idle));
        QVERIFY(m_Server->fault(urlPath(rel), "status", 4, "404"));
        task->execute();
        QVERIFY(waitDone(*task, WAIT_MS));
        QCOMPARE(int(task->state()), int(Finished));
        QCOMPARE(m_Server->count(urlPath(rel)), 10);
        QCOMPARE(m_Manager->requests(urlPath(rel)), 10);
    }

    void unwritableLocalFileFailsWithoutRequest()
    {
        DownloadTaskSpecification task(m_Manager.get(), "dir/file.bin", VERSION, m_Root.path() + "/no/such/dir/f", 10,
                                       nullptr, 1.0);
        QSignalSpy errors(&task, &TaskSpecification::error);
        task.execute();
        QCOMPARE(int(task.state()), int(Failed));
        QCOMPARE(texts(errors), QStringList{"Unable to create file " + m_Root.path() + "/no/such/dir/f for saving"});
        // A request made all the same would be on its way still: the server alone cannot tell.
        QCOMPARE(m_Server->count(urlPath("dir/file.bin")), 0);
        QCOMPARE(m_Manager->requests(urlPath("dir/file.bin")), 0);
    }

    void credentialsNeverLogged()
    {
        g_downloadBaseUrl = QString("http://agent:s3cretpw@127.0.0.1:%1/").arg(m_Server->port());
        const QString rel = "dir/file.bin";
        QVERIFY(m_Server->fault(urlPath(rel), "status", 5, "404"));
        LogCapture log;
        auto task = makeTask(rel, 300000);
        QSignalSpy messages(task.get(), &TaskSpecification::message);
        task->execute();
        QVERIFY(waitDone(*task, WAIT_MS));
        QCOMPARE(int(task->state()), int(Failed));
        const QString all = log.lines().join('\n') + '\n' + texts(messages).join('\n');
        QVERIFY(all.contains("Requesting download of"));
        QVERIFY2(!all.contains("s3cretpw"), qPrintable(all));
    }
};

QTEST_GUILESS_MAIN(TestDownloadTaskSpecification)
#include "tst_downloadtaskspecification.moc"

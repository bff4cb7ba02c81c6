// The patch and unpack tasks on real files: gzip streams made by gzip, containers made by the
// engine's container writer and by hand, ensemble patches made by the tests' patch writer.

#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "rollbackdata.h"

#include "containertestutil.h"
#include "ensemblewriter.h"

#include "ensemble.h"
#include "patchcrc.h"
#include "preprocessedlzma.h"

#include "eventdrain.h"
#include "fileutil.h"
#include "qtfiles.h"
#include "taskwait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/resource.h>

using testsupport::drainEvents;
using testsupport::fixtureBytes;
using testsupport::readBytes;
using testsupport::texts;
using testsupport::waitDone;
using testsupport::writeBytes;

namespace {

// Collects every debug line while it lives, from any thread.
class QtLogCapture
{
public:
    // Empties the shared line list under the lock before installing the handler, so lines() sees
    // only messages logged during this capture's lifetime. The handler replaces the previous one
    // instead of forwarding to it, so captured messages don't reach the previous handler while the
    // capture lives.
    QtLogCapture()
    {
        QMutexLocker lock(&s_Mutex);
        s_Lines.clear();
        m_Old = qInstallMessageHandler(&QtLogCapture::handler);
    }
    // Restores whatever handler was installed before. The collected lines stay in the static list
    // until the next capture clears them.
    ~QtLogCapture() { qInstallMessageHandler(m_Old); }
    // The lines that start with one of the prefixes, in order.
    QStringList lines(const QStringList& prefixes) const
    {
        // The break after the first matching prefix keeps a line that matches several prefixes
        // from being added twice, and the outer loop keeps the order in which the lines were
        // logged.
        QMutexLocker lock(&s_Mutex);
        QStringList out;
        for (const QString& l : qAsConst(s_Lines))
            for (const QString& p : prefixes)
                if (l.startsWith(p)) {
                    out << l;
                    break;
                }
        return out;
    }

private:
    // Installed for the whole process, so it may be called from worker threads while the test
    // thread reads the list, which is why it takes the lock. Message type and context are dropped;
    // only the text is kept.
    static void handler(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        QMutexLocker lock(&s_Mutex);
        s_Lines << text;
    }
    static QMutex s_Mutex;
    static QStringList s_Lines;
    QtMessageHandler m_Old;
};
QMutex QtLogCapture::s_Mutex;
QStringList QtLogCapture::s_Lines;

// The size goes through int, the length type of QByteArray.
QByteArray toQt(const std::vector<uint8_t>& b)
{
    return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
}

std::vector<uint8_t> fromQt(const QByteArray& b)
{
    return std::vector<uint8_t>(b.begin(), b.end());
}

// Content that compresses somewhat and spans several 16384-byte reads.
QByteArray payload()
{
    // Each line is 28 or 29 bytes depending on whether i % 97 has one or two digits, so the text
    // alone is at least 2000 * 28 = 56000 bytes. The fixture bytes are appended after the text.
    QByteArray b;
    for (int i = 0; i < 2000; ++i)
        b += "line " + QByteArray::number(i % 97) + " of the unpacked file\n";
    return b + fixtureBytes(20000, 4);
}

QByteArray gzipOf(const QString& dir, const QByteArray& data)
{
    // -c sends the compressed stream to standard output, which goes to the .gz file. -n leaves the
    // original name and timestamp out of the gzip header, so the stream does not depend on the
    // file name or time. A timeout of 60 s or a non-zero exit yields an empty array, which
    // initTestCase rejects through its size check.
    const QString plain = dir + "/gzip-input";
    writeBytes(plain, data);
    QProcess p;
    p.setStandardOutputFile(plain + ".gz");
    p.start("gzip", {"-c", "-n", plain});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QByteArray();
    return readBytes(plain + ".gz");
}

QByteArray plainContainer(const QByteArray& file)
{
    // The container's CRC is computed over the unpacked file, not over the compressed block. The
    // block holds the file's bytes as they are, marked PREPROCESS_PLAIN.
    const auto bytes = fromQt(file);
    return toQt(containertest::container(binpatch::kPreprocessedLzmaMagic,
                                         binpatch::PatchCrc(bytes.data(), bytes.size()), binpatch::PREPROCESS_PLAIN,
                                         containertest::lzma2Block(bytes)));
}

// A container in the dis-and-diff form: one program assembling to the file's first half, then
// the sub-patch to the whole file.
QByteArray disAndDiffContainer(const QByteArray& file)
{
    // Half is the first size / 2 bytes, rounded down. For example, a 10-byte file gives a 5-byte
    // half, which the single AddCopy reproduces. The bsdiff patch then turns those 5 bytes into
    // all 10. The CRC, like in plainContainer, covers the whole file.
    const auto bytes = fromQt(file);
    const std::vector<uint8_t> half(bytes.begin(), bytes.begin() + bytes.size() / 2);
    binpatch::EncodedProgram program;
    program.AddCopy(uint32_t(half.size()), half.data());
    const auto body =
        ensembletest::flatSet({containertest::programSource(&program), ensembletest::bsdiffPatch(half, bytes)});
    return toQt(containertest::container(binpatch::kPreprocessedLzmaMagic,
                                         binpatch::PatchCrc(bytes.data(), bytes.size()),
                                         binpatch::PREPROCESS_DIS_AND_DIFF, containertest::lzma2Block(body)));
}

QStringList describe(const RollbackDataList& list)
{
    QStringList out;
    for (const RollbackData& r : list)
        out << QString("%1 %2").arg(r.op).arg(r.path);
    return out;
}

enum Kind { Zip, Lzma2, Patch };

// One task of the kind over source (or old file, patch file) -> target.
std::unique_ptr<SlowFileOpSpecification> makeTask(Kind kind, RollbackDataList* list, const QString& source,
                                                  const QString& second, const QString& target)
{
    // Patch leaves the switch and falls through to the final return. Zip and Lzma2 ignore the
    // second path. Every task gets 0.8 as its last argument, and successRecordsTheTarget expects
    // this same value as the final progress.
    switch (kind) {
    case Zip:
        return std::make_unique<FileUnpackTaskSpecification_zip>(list, source, target, nullptr, 0.8);
    case Lzma2:
        return std::make_unique<FileUnpackTaskSpecification_lzma2>(list, source, target, nullptr, 0.8);
    case Patch:
        break;
    }
    return std::make_unique<FileTaskSpecification_patch>(list, source, second, target, nullptr, 0.8);
}

QString failureText(Kind kind, const QString& source, const QString& target)
{
    // For a patch task, source is the old file and target the new one; the patch file's name does
    // not appear in the message.
    const char* format = kind == Zip ? "Could not unzip '%1' to '%2'"
        : kind == Lzma2              ? "Could not unpack '%1' to '%2'"
                                     : "Could not patch '%1' to '%2'";
    return QString(format).arg(source, target);
}

}  // namespace

// Lets Kind be used as a QTest data column and read back with QFETCH.
Q_DECLARE_METATYPE(Kind)

class TestPatchUnpack : public QObject
{
    Q_OBJECT

private:
    // Holds every row's directory for the whole run; the directory tree is removed when the test
    // object is destroyed.
    QTemporaryDir m_Root;
    QString m_Dir;
    // Counts rows so that init gives each row a fresh directory, and files left by one row never
    // meet the next.
    int m_Case = 0;
    // These inputs are built once in initTestCase and only read afterwards.
    QByteArray m_Payload;
    QByteArray m_Gzip;
    QByteArray m_OldFile, m_NewFile, m_Patch;

    QString path(const QString& name) const { return m_Dir + "/" + name; }

    // Writes the inputs of a task of the kind that turns m_Payload (or m_NewFile) into a target.
    void writeInputs(Kind kind, QString* source, QString* second, QByteArray* expected)
    {
        switch (kind) {
        case Zip:
            *source = path("in.gz");
            writeBytes(*source, m_Gzip);
            *expected = m_Payload;
            break;
        case Lzma2:
            *source = path("in._lzma2_");
            writeBytes(*source, plainContainer(m_Payload));
            *expected = m_Payload;
            break;
        case Patch:
            *source = path("old");
            *second = path("patch");
            writeBytes(*source, m_OldFile);
            writeBytes(*second, m_Patch);
            *expected = m_NewFile;
            break;
        }
    }

    static void addKindRows(const char* what)
    {
        // One row per kind, each named by its kind followed by the shared description.
        QTest::newRow(qPrintable(QString("gzip: %1").arg(what))) << Zip;
        QTest::newRow(qPrintable(QString("lzma2: %1").arg(what))) << Lzma2;
        QTest::newRow(qPrintable(QString("patch: %1").arg(what))) << Patch;
    }

private slots:
    void initTestCase()
    {
        // QSKIP here skips every test function, since the gzip input for the Zip rows comes from
        // the gzip tool.
        if (!testsupport::haveTool("gzip"))
            QSKIP("gzip is needed");
        QVERIFY(m_Root.isValid());
        m_Payload = payload();
        m_Gzip = gzipOf(m_Root.path(), m_Payload);
        QVERIFY(m_Gzip.size() > 100);
        m_OldFile = fixtureBytes(30000, 21);
        m_NewFile = m_OldFile;
        // The new file differs from the old one in two places: 50 bytes at offset 1000 become 80
        // bytes of 'n', and 8 bytes are appended. The patch therefore has to handle both a change
        // in the middle and growth at the end.
        m_NewFile.replace(1000, 50, QByteArray(80, 'n'));
        m_NewFile += "appended";
        std::string error;
        // Built with empty options. On failure the error text is shown by QVERIFY2.
        m_Patch = toQt(ensembletest::makeEnsemblePatch(fromQt(m_OldFile), fromQt(m_NewFile), {}, &error));
        QVERIFY2(!m_Patch.isEmpty(), error.c_str());
    }

    void init()
    {
        // Runs before every row, so each row works in its own caseN directory.
        m_Dir = m_Root.path() + QString("/case%1").arg(++m_Case);
        QVERIFY(QDir().mkpath(m_Dir));
    }

    // Runs after every row, after the row's own checks; the row fails if drainEvents reports
    // false.
    void cleanup() { QVERIFY(drainEvents()); }

    void successRecordsTheTarget_data()
    {
        // Six rows: every kind both with and without a rollback list.
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("withList");
        for (bool withList : {true, false}) {
            const char* suffix = withList ? "with list" : "without list";
            QTest::newRow(qPrintable(QString("gzip %1").arg(suffix))) << Zip << withList;
            QTest::newRow(qPrintable(QString("lzma2 %1").arg(suffix))) << Lzma2 << withList;
            QTest::newRow(qPrintable(QString("patch %1").arg(suffix))) << Patch << withList;
        }
    }

    void successRecordsTheTarget()
    {
        QFETCH(Kind, kind);
        QFETCH(bool, withList);
        QString source, second;
        QByteArray expected;
        writeInputs(kind, &source, &second, &expected);
        // The target lies in a subdirectory, which is created first.
        const QString target = path("sub/out");
        QVERIFY(QDir().mkpath(path("sub")));
        RollbackDataList list;
        auto task = makeTask(kind, withList ? &list : nullptr, source, second, target);
        QSignalSpy msgs(task.get(), &TaskSpecification::message);
        QSignalSpy progress(task.get(), &TaskSpecification::updateProgress);
        task->execute();
        QVERIFY(waitDone(*task));
        QCOMPARE(task->state(), Finished);
        QVERIFY(msgs.isEmpty());
        // The last progress value reported must equal the 0.8 passed to makeTask.
        QCOMPARE(progress.last().first().toReal(), 0.8);
        QCOMPARE(readBytes(target), expected);
        // Without a list, describe sees the local list, which no task touched, and gives an empty
        // result.
        QCOMPARE(describe(list), withList ? QStringList{"1 " + target} : QStringList());
        // The source must survive; unpacking or patching only reads its inputs.
        QVERIFY(QFileInfo::exists(source));
    }

    void gzip_data()
    {
        QTest::addColumn<QString>("source");  // "gzip", "plain", "empty", "missing", "directory"
        // The gzip format has a 10-byte header and an 8-byte trailer (CRC-32 and size). Cut 6
        // therefore stops inside the header, 10 stops right after it, -8 drops the whole trailer
        // and -1 only its last byte.
        QTest::addColumn<int>("cut");  // gzip only: 0 whole, n > 0 the first n bytes, -n all but the last n
        QTest::addColumn<bool>("ok");
        QTest::newRow("gzip stream") << "gzip" << 0 << true;
        QTest::newRow("not gzip: copied through") << "plain" << 0 << true;
        QTest::newRow("source of 0 bytes") << "empty" << 0 << true;
        QTest::newRow("missing source") << "missing" << 0 << false;
        QTest::newRow("source is a directory") << "directory" << 0 << false;
        QTest::newRow("cut inside the header") << "gzip" << 6 << false;
        QTest::newRow("cut after the header") << "gzip" << 10 << false;
        QTest::newRow("cut in the middle") << "gzip" << -2000 << false;
        QTest::newRow("cut before the trailer") << "gzip" << -8 << false;
        QTest::newRow("cut inside the trailer") << "gzip" << -1 << false;
    }

    void gzip()
    {
        QFETCH(QString, source);
        QFETCH(int, cut);
        QFETCH(bool, ok);
        const QString src = path("in.gz"), dst = path("out");
        QByteArray expected;
        if (source == "gzip") {
            QByteArray bytes = m_Gzip;
            if (cut != 0)
                bytes.truncate(cut > 0 ? cut : bytes.size() + cut);
            writeBytes(src, bytes);
            expected = m_Payload;
        } else if (source == "plain") {
            writeBytes(src, m_Payload);
            expected = m_Payload;
        } else if (source == "empty") {
            writeBytes(src, QByteArray());
        } else if (source == "directory") {
            QVERIFY(QDir().mkpath(src));
        }
        RollbackDataList list;
        FileUnpackTaskSpecification_zip task(&list, src, dst, nullptr, 0.8);
        QSignalSpy msgs(&task, &TaskSpecification::message);
        task.execute();
        QVERIFY(waitDone(task));
        QCOMPARE(task.state(), ok ? Finished : Failed);
        QCOMPARE(texts(msgs), ok ? QStringList() : QStringList{failureText(Zip, src, dst)});
        // On failure no target may be left behind, and nothing is recorded for rollback.
        QCOMPARE(QFileInfo::exists(dst), ok);
        if (ok)
            QCOMPARE(readBytes(dst), expected);
        QCOMPARE(list.size(), ok ? 1 : 0);
    }

    // A full disk may show only when the last buffered bytes go out. The unpacked bytes here
    // fit the target's write buffer, and a file-size limit below their size stands in for the
    // full disk: every write is accepted, and only the final flush fails.
    void gzipWriteFailingAtTheEnd()
    {
        const QString src = path("small.gz"), dst = path("out");
        // The source is written before the limit is lowered, since the limit applies to every
        // write of the process.
        writeBytes(src, gzipOf(m_Dir, m_Payload.left(8000)));
        rlimit old{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct LimitGuard
        {
            rlimit old;
            // Initialised when guard is built, before setrlimit. Ignoring SIGXFSZ makes a write
            // past the limit fail with an error instead of ending the process. The destructor
            // restores limit and handler on every exit, including an early return from a failed
            // QCOMPARE.
            void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
            ~LimitGuard()
            {
                setrlimit(RLIMIT_FSIZE, &old);
                std::signal(SIGXFSZ, oldHandler);
            }
        } guard{old};
        rlimit small = old;
        // Only the soft limit drops to 4096 bytes; the hard limit keeps its old value, so the
        // destructor can raise the soft limit again.
        small.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        FileUnpackTaskSpecification_zip task(nullptr, src, dst, nullptr, 0.8);
        QSignalSpy msgs(&task, &TaskSpecification::message);
        task.execute();
        QVERIFY(waitDone(task));
        QCOMPARE(task.state(), Failed);
        QCOMPARE(texts(msgs), QStringList{failureText(Zip, src, dst)});
        QVERIFY(!QFileInfo::exists(dst));
    }

    // A write into a device creates no file: nothing may be recorded for rollback.
    void targetThatIsNoFile_data()
    {
        QTest::addColumn<Kind>("kind");
        addKindRows("device behind the target name");
    }

    void targetThatIsNoFile()
    {
        QFETCH(Kind, kind);
        if (!QFileInfo("/dev/null").exists())
            QSKIP("/dev/null is needed");
        QString source, second;
        QByteArray expected;
        writeInputs(kind, &source, &second, &expected);
        const QString target = path("null");
        // The target name is a symbolic link to the device, so opening it for writing reaches
        // /dev/null.
        QVERIFY(QFile::link("/dev/null", target));
        RollbackDataList list;
        auto task = makeTask(kind, &list, source, second, target);
        QSignalSpy msgs(task.get(), &TaskSpecification::message);
        task->execute();
        QVERIFY(waitDone(*task));
        QCOMPARE(task->state(), Failed);
        QCOMPARE(texts(msgs), QStringList{failureText(kind, source, target)});
        QVERIFY(list.isEmpty());
        // The task must neither delete nor replace the device behind the link.
        QVERIFY(QFileInfo("/dev/null").exists());
    }

    void targetIsAnInput_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("how");  // "same name", "link to the input", "patch file"
        QTest::newRow("gzip: same name") << Zip << "same name";
        QTest::newRow("gzip: link to the input") << Zip << "link to the input";
        QTest::newRow("lzma2: same name") << Lzma2 << "same name";
        QTest::newRow("lzma2: link to the input") << Lzma2 << "link to the input";
        // For a patch, "same name" makes the target the old file, and "patch file" makes it the
        // patch file.
        QTest::newRow("patch: old file") << Patch << "same name";
        QTest::newRow("patch: patch file") << Patch << "patch file";
    }

    void targetIsAnInput()
    {
        QFETCH(Kind, kind);
        QFETCH(QString, how);
        QString source, second;
        QByteArray expected;
        writeInputs(kind, &source, &second, &expected);
        // Only the "patch file" row targets the second input; every other row targets source,
        // directly or through a link.
        const QString input = how == "patch file" ? second : source;
        const QByteArray before = readBytes(input);
        QString target = input;
        if (how == "link to the input") {
            target = path("link");
            QVERIFY(QFile::link(input, target));
        }
        RollbackDataList list;
        auto task = makeTask(kind, &list, source, second, target);
        QSignalSpy msgs(task.get(), &TaskSpecification::message);
        task->execute();
        QVERIFY(waitDone(*task));
        QCOMPARE(task->state(), Failed);
        QCOMPARE(texts(msgs), QStringList{failureText(kind, source, target)});
        // The targeted input must keep its bytes, and nothing may be recorded for rollback.
        QCOMPARE(readBytes(input), before);
        QVERIFY(list.isEmpty());
    }

    // The engine and zlib get the same bytes for a name as QFile, whatever the locale's encoding.
    void namesInTheLocaleEncoding_data()
    {
        QTest::addColumn<Kind>("kind");
        addKindRows("names outside ASCII");
    }

    void namesInTheLocaleEncoding()
    {
        QFETCH(Kind, kind);
        struct CodecGuard
        {
            // Captures the codec in force when the guard is built, so the codec is restored on any
            // exit from this function.
            QTextCodec* old = QTextCodec::codecForLocale();
            ~CodecGuard() { QTextCodec::setCodecForLocale(old); }
        } guard;
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
        QString source, second;
        QByteArray expected;
        writeInputs(kind, &source, &second, &expected);
        // A suffix of characters outside ASCII, added to every input and to the target, so each
        // name passes through the Latin-1 codec.
        const QString suffix = QString::fromUtf8("-\xc3\xa9\xc3\xbc");
        QVERIFY(QFile::rename(source, source + suffix));
        if (!second.isEmpty())
            QVERIFY(QFile::rename(second, second + suffix));
        const QString target = path("out") + suffix;
        // An empty second stays empty for Zip and Lzma2, because those kinds have no second input.
        auto task = makeTask(kind, nullptr, source + suffix, second.isEmpty() ? second : second + suffix, target);
        task->execute();
        QVERIFY(waitDone(*task));
        QCOMPARE(task->state(), Finished);
        QCOMPARE(readBytes(target), expected);
        // Names in this encoding are only reachable while it is in force.
        QVERIFY(QDir(m_Dir).removeRecursively());
    }

    void lzma2Container_data()
    {
        QTest::addColumn<QString>("container");  // "plain", "dis-and-diff", "corrupt", "missing"
        // With -1, setPlainOnly is not called. 1 << 20 is 1048576 bytes, above the payload's size,
        // while 1000 is far below it (the text part alone is at least 56000 bytes).
        QTest::addColumn<qint64>("plainLimit");  // -1: any container
        QTest::addColumn<bool>("ok");
        QTest::newRow("plain") << "plain" << qint64(-1) << true;
        QTest::newRow("dis-and-diff") << "dis-and-diff" << qint64(-1) << true;
        QTest::newRow("corrupt") << "corrupt" << qint64(-1) << false;
        QTest::newRow("missing") << "missing" << qint64(-1) << false;
        QTest::newRow("plain only: plain within the limit") << "plain" << qint64(1 << 20) << true;
        QTest::newRow("plain only: dis-and-diff refused") << "dis-and-diff" << qint64(1 << 20) << false;
        QTest::newRow("plain only: above the limit") << "plain" << qint64(1000) << false;
    }

    void lzma2Container()
    {
        QFETCH(QString, container);
        QFETCH(qint64, plainLimit);
        QFETCH(bool, ok);
        const QString src = path("in._lzma2_"), dst = path("out");
        if (container == "plain") {
            writeBytes(src, plainContainer(m_Payload));
        } else if (container == "dis-and-diff") {
            writeBytes(src, disAndDiffContainer(m_Payload));
        } else if (container == "corrupt") {
            QByteArray c = plainContainer(m_Payload);
            // XOR with 0x55 always changes the middle byte, since 0x55 is not zero.
            c[c.size() / 2] = char(c[c.size() / 2] ^ 0x55);
            writeBytes(src, c);
        }
        FileUnpackTaskSpecification_lzma2 task(nullptr, src, dst, nullptr, 0.8);
        if (plainLimit >= 0)
            task.setPlainOnly(plainLimit);
        QSignalSpy msgs(&task, &TaskSpecification::message);
        task.execute();
        QVERIFY(waitDone(task));
        QCOMPARE(task.state(), ok ? Finished : Failed);
        QCOMPARE(texts(msgs), ok ? QStringList() : QStringList{failureText(Lzma2, src, dst)});
        QCOMPARE(QFileInfo::exists(dst), ok);
        if (ok)
            QCOMPARE(readBytes(dst), m_Payload);
    }

    void lzma2FromTheEngineWriter()
    {
        const QString plain = path("plain"), packed = path("plain._lzma2_"), dst = path("out");
        writeBytes(plain, m_Payload);
        // The paths are turned into bytes with QFile::encodeName, the same encoding QFile uses, so
        // the writer and the task open the same files.
        QVERIFY(binpatch::CompressPreprocessedLzma(QFile::encodeName(plain).constData(),
                                                   QFile::encodeName(packed).constData(), true));
        // Round trip: the task must unpack what the engine's own writer produced.
        FileUnpackTaskSpecification_lzma2 task(nullptr, packed, dst, nullptr, 0.8);
        task.execute();
        QVERIFY(waitDone(task));
        QCOMPARE(task.state(), Finished);
        QCOMPARE(readBytes(dst), m_Payload);
    }

    void patch_data()
    {
        QTest::addColumn<QString>("patch");  // "good", "not a patch", "wrong version", "cut header", "missing"
        QTest::addColumn<bool>("wrongOld");
        // The number the task logs after "ApplyEnsemblePatch status ="; ok is status == 1.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("statusText");  // the line after the status line, "" for none
        QTest::newRow("applies") << "good" << false << 1 << "";
        QTest::newRow("not a patch") << "not a patch" << false << 5 << "Not a binpatch patch";
        QTest::newRow("wrong version") << "wrong version" << false << 6 << "Wrong version patch";
        QTest::newRow("header cut short") << "cut header" << false << 7 << "Corrupt patch";
        QTest::newRow("wrong old file") << "good" << true << 8 << "";
        QTest::newRow("missing patch file") << "missing" << false << 3 << "";
    }

    void patch()
    {
        QFETCH(QString, patch);
        QFETCH(bool, wrongOld);
        QFETCH(int, status);
        QFETCH(QString, statusText);
        const QString oldPath = path("old"), patchPath = path("patch"), newPath = path("new");
        // For the wrong-old row, the old file is replaced by other fixture bytes, while the patch
        // stays the good one.
        writeBytes(oldPath, wrongOld ? fixtureBytes(30000, 22) : m_OldFile);
        if (patch == "good") {
            writeBytes(patchPath, m_Patch);
        } else if (patch == "not a patch") {
            writeBytes(patchPath, m_Payload);
        } else if (patch == "wrong version") {
            ensembletest::EnsembleDraft draft;
            std::string error;
            QVERIFY(ensembletest::draftPatch(fromQt(m_OldFile), fromQt(m_NewFile), {}, &draft, &error));
            // Everything is valid except the version, which is one above the current one.
            draft.version = binpatch::kEnsembleVersion + 1;
            writeBytes(patchPath, toQt(ensembletest::serialize(draft)));
        } else if (patch == "cut header") {
            // The header holds only the magic and version varints; everything after them is
            // missing.
            binpatch::ByteSink header;
            header.WriteVarint(binpatch::kEnsembleMagic);
            header.WriteVarint(binpatch::kEnsembleVersion);
            writeBytes(patchPath, QByteArray(reinterpret_cast<const char*>(header.data()), int(header.length())));
        }
        // Must exist before execute so that messages logged by the task, on any thread, are
        // captured.
        QtLogCapture log;
        const bool ok = status == 1;
        FileTaskSpecification_patch task(nullptr, oldPath, patchPath, newPath, nullptr, 0.8);
        QSignalSpy msgs(&task, &TaskSpecification::message);
        task.execute();
        QVERIFY(waitDone(task));
        QCOMPARE(task.state(), ok ? Finished : Failed);
        QCOMPARE(texts(msgs), ok ? QStringList() : QStringList{failureText(Patch, oldPath, newPath)});
        // Expected order: the status line with the three paths, the optional detail line, then the
        // result line.
        QStringList expected{
            QString("ApplyEnsemblePatch status = %1 %2 %3 %4").arg(status).arg(oldPath, patchPath, newPath)};
        if (!statusText.isEmpty())
            expected << statusText;
        expected << QString("Patch result %1").arg(ok ? "true" : "false");
        // Lines with the other prefixes are collected too, so any "Stream error" or "Disassembly"
        // line, or a detail line the row does not expect, makes the comparison fail.
        QCOMPARE(log.lines({"ApplyEnsemblePatch", "Not a", "Wrong version", "Corrupt", "Stream error", "Disassembly",
                            "Patch result"}),
                 expected);
        QCOMPARE(QFileInfo::exists(newPath), ok);
        if (ok)
            QCOMPARE(readBytes(newPath), m_NewFile);
    }
};

// Runs the tests under a QCoreApplication, without a GUI. The .moc include that follows is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestPatchUnpack)
#include "tst_patchunpack.moc"

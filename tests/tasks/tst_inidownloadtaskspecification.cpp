// The product-ini stage against the local fault server: packed ini and signature fetched,
// unpacked and verified, files of an interrupted session used again, and every way it fails.

#include "configuration.h"
#include "downloadtaskspecification.h"
#include "globals.h"
#include "inidownloadtaskspecification.h"

#include "containertestutil.h"
#include "ensemblewriter.h"

#include "patchcrc.h"
#include "preprocessedlzma.h"

#include "eventdrain.h"
#include "faultserver.h"
#include "fileutil.h"
#include "qtfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using testsupport::drainEvents;
using testsupport::readBytes;
using testsupport::texts;
using testsupport::writeBytes;

namespace {

// Names the version directory on the server and goes into m_version, so the served paths and
// urlPath agree.
constexpr int VERSION = 4711;
// How long runStage waits for the stage to leave Running.
constexpr int WAIT_MS = 60000;

// Returns the exit code. It returns -1 when the process has not finished within 60 s, which also
// covers a program that fails to start.
int run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return -1;
    // Merged output is printed only on failure, to show why a signer or key tool refused.
    if (p.exitCode() != 0)
        qWarning().noquote() << program << args.join(' ') << "->" << p.readAll();
    return p.exitCode();
}

QString signtool()
{
    return qEnvironmentVariable("UPDATE_BINARY_DIR") + "/src/update_signtool";
}

// PSS over the SHA-1 digest, salt 8, written to file + ".sig", as the publisher signs.
bool opensslSign(const QString& privateDer, const QString& file)
{
    // pkeyutl signs its input as an already computed digest, so the SHA-1 of the file is written
    // out first.
    writeBytes(file + ".sha1", QCryptographicHash::hash(readBytes(file), QCryptographicHash::Sha1));
    const bool ok = run("openssl",
                        {"pkeyutl", "-sign", "-inkey", privateDer, "-keyform", "DER", "-pkeyopt",
                         "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:8", "-pkeyopt", "digest:sha1", "-in",
                         file + ".sha1", "-out", file + ".sig"}) == 0;
    // The digest file is removed whether or not signing succeeded.
    QFile::remove(file + ".sha1");
    return ok;
}

// Packs a valid container of the dis-and-diff kind. A program source copies the first half of the
// bytes, a bsdiff patch turns that half into the whole, and the checksum is over the whole. The
// stage must refuse to unpack it.
QByteArray disAndDiffContainer(const QByteArray& file)
{
    const std::vector<uint8_t> bytes(file.begin(), file.end());
    // For an odd size the half rounds down, and the bsdiff patch supplies the rest.
    const std::vector<uint8_t> half(bytes.begin(), bytes.begin() + bytes.size() / 2);
    binpatch::EncodedProgram program;
    program.AddCopy(uint32_t(half.size()), half.data());
    const auto body =
        ensembletest::flatSet({containertest::programSource(&program), ensembletest::bsdiffPatch(half, bytes)});
    const auto c =
        containertest::container(binpatch::kPreprocessedLzmaMagic, binpatch::PatchCrc(bytes.data(), bytes.size()),
                                 binpatch::PREPROCESS_DIS_AND_DIFF, containertest::lzma2Block(body));
    return QByteArray(reinterpret_cast<const char*>(c.data()), int(c.size()));
}

// Two hundred lines, each "file<i>=", 128 copies of one of six letters, "::" and i. For example, i
// = 7 gives 128 'b's. The text is large and compresses well.
QByteArray productIni()
{
    QByteArray ini = "[bin]\n";
    for (int i = 0; i < 200; ++i)
        ini +=
            "file" + QByteArray::number(i) + "=" + QByteArray(128, 'a' + i % 6) + "::" + QByteArray::number(i) + "\n";
    return ini;
}

}  // namespace

class TestIniDownloadTaskSpecification : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    // Serves the srv directory. It lives for the whole test case, so files published by earlier
    // tests stay on it unless a test removes them.
    std::unique_ptr<FaultServer> m_Server;
    // Records on the client side which paths were requested. It is made anew in each init.
    std::unique_ptr<RequestRecorder> m_Manager;
    QString m_BuiltinKey;  // private half of the key compiled into the updater
    QString m_OtherKey;  // a key the updater does not know
    QString m_Work;
    // Numbers the work directories, so every test starts with an empty one.
    int m_Case = 0;
    // Shared by all tests. init resets the fields that tests change.
    Configuration m_Config;
    QByteArray m_Ini;

    // Server-side file path of name. It lies under the version directory, matching urlPath.
    QString served(const QString& name) const
    {
        return m_Root.path() + "/srv/" + QString::number(VERSION) + "/" + name;
    }
    static QString urlPath(const QString& name) { return "/" + QString::number(VERSION) + "/" + name; }
    QString work(const QString& name) const { return m_Work + "/" + name; }
    // The name depends only on m_clientUpdate: 1 gives the client ini and 0 the updater's own.
    QString iniName() const { return IniDownloadTaskSpecification::productIniName(m_Config.m_clientUpdate); }

    // Signs path with "signtool", "openssl" or "other" (signtool with the unknown key).
    bool sign(const QString& path, const QString& signer) const
    {
        if (signer == "openssl")
            return opensslSign(m_BuiltinKey, path);
        return run(signtool(), {"sign", signer == "other" ? m_OtherKey : m_BuiltinKey, path}) == 0;
    }

    // Puts the packed ini and its signature on the server.
    void publish(const QByteArray& ini, const QString& signer, const QString& packing = "plain")
    {
        // The plain ini is signed under publish/ and is never served. Only its signature and the
        // packed form go on the server.
        const QString plain = m_Root.path() + "/publish/" + iniName();
        writeBytes(plain, ini);
        QVERIFY(sign(plain, signer));
        // QFile::copy does not overwrite, so a signature from an earlier publish is removed first.
        QFile::remove(served(iniName() + ".sig"));
        QVERIFY(QFile::copy(plain + ".sig", served(iniName() + ".sig")));
        const QString packed = served(iniName() + "._lzma2_");
        // The engine makes its output new; a test that publishes again replaces the file.
        QFile::remove(packed);
        if (packing == "dis-and-diff") {
            writeBytes(packed, disAndDiffContainer(ini));
        } else {
            QVERIFY(binpatch::CompressPreprocessedLzma(QFile::encodeName(plain).constData(),
                                                       QFile::encodeName(packed).constData(), false));
        }
    }

    // Collects what the stage emits. finished and canceled count how many times each signal
    // arrived.
    struct Run
    {
        std::unique_ptr<IniDownloadTaskSpecification> task;
        QStringList messages;
        QStringList errors;
        int finished = 0;
        int canceled = 0;
    };

    std::unique_ptr<Run> runStage()
    {
        auto r = std::make_unique<Run>();
        // fresh expects progress() to end at this 0.1.
        r->task = std::make_unique<IniDownloadTaskSpecification>(m_Manager.get(), &m_Config, nullptr, 0.1);
        // The lambdas capture the raw Run, which stays put when the unique_ptr is returned. The
        // task is a member of that Run, so it cannot emit after the Run is gone.
        Run* raw = r.get();
        connect(r->task.get(), &TaskSpecification::message, this, [raw](const QString& m) { raw->messages << m; });
        connect(r->task.get(), &TaskSpecification::error, this, [raw](const QString& m) { raw->errors << m; });
        connect(r->task.get(), &TaskSpecification::finished, this, [raw] { ++raw->finished; });
        connect(r->task.get(), &TaskSpecification::canceled, this, [raw] { ++raw->canceled; });
        r->task->execute();
        IniDownloadTaskSpecification* task = r->task.get();
        (void)QTest::qWaitFor([task] { return task->state() != Running; }, WAIT_MS);
        // Whatever the end still sends arrives before the test looks.
        drainEvents();
        return r;
    }

    // "<class> <weight>" of each subtask in the order they run.
    static QStringList subtasks(const ComposedTaskSpecification& task)
    {
        QStringList out;
        for (const TaskSpecification* t : task.allTasks())
            out << QString("%1 %2").arg(t->metaObject()->className()).arg(t->weight());
        return out;
    }

    QStringList downloadMessages(const QString& name) const
    {
        // The two messages each successful download is expected to give, in order.
        return {"Downloading " + name, "Downloading " + name + " finished"};
    }

    QStringList failedCheckMessages() const
    {
        // The pair expected when verification fails. The path is the unpacked ini in the work
        // directory.
        return {"Signature check failed for " + work(iniName()), "Could not verify the product ini file. Aborting"};
    }

private slots:
    void initTestCase()
    {
        if (!testsupport::haveTool("python3") || !testsupport::haveTool("openssl"))
            QSKIP("python3 and openssl are needed");
        m_BuiltinKey = qEnvironmentVariable("UPDATE_BINARY_DIR") + "/signing/private.der";
        if (!QFile::exists(m_BuiltinKey))
            QSKIP("the built-in key's private half is not in this build directory");
        QVERIFY(QFile::exists(signtool()));
        QVERIFY(m_Root.isValid());
        m_OtherKey = m_Root.path() + "/other-private.der";
        // Only the private half is used here: a signature the updater must reject.
        QCOMPARE(run(signtool(), {"makekey", m_OtherKey, m_Root.path() + "/other-public.der"}), 0);
        QVERIFY(QDir().mkpath(m_Root.path() + "/srv/" + QString::number(VERSION)));
        m_Server = std::make_unique<FaultServer>(m_Root.path() + "/srv");
        QVERIFY(m_Server->isRunning());
        m_Ini = productIni();
    }

    void init()
    {
        m_Manager = std::make_unique<RequestRecorder>();
        m_Manager->setProxy(QNetworkProxy::NoProxy);
        // The stage builds its download URLs from this global, so it is pointed at the local
        // server before each test.
        g_downloadBaseUrl = m_Server->baseUrl();
        QVERIFY(m_Server->clear());
        m_Work = m_Root.path() + QString("/work%1").arg(++m_Case);
        QVERIFY(QDir().mkpath(m_Work));
        // fresh changes m_clientUpdate, so it is set back for every test.
        m_Config.m_clientUpdate = 1;
        m_Config.m_version = VERSION;
        m_Config.m_tempDir = m_Work;
    }

    void cleanup()
    {
        // The manager is deleted and pending events drained before the next test makes a new one.
        m_Manager.reset();
        QVERIFY(drainEvents());
    }

    void names()
    {
        QCOMPARE(IniDownloadTaskSpecification::productIniName(1), QString("qf3_client_linux_x86.ini"));
        QCOMPARE(IniDownloadTaskSpecification::productIniName(0), QString("update_linux_x86.ini"));
    }

    void fresh_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("signer");
        QTest::newRow("step two, signed by the signing tool") << 1 << "signtool";
        QTest::newRow("step one, signed by openssl") << 0 << "openssl";
    }

    void fresh()
    {
        QFETCH(int, kind);
        QFETCH(QString, signer);
        m_Config.m_clientUpdate = kind;
        // The expected names come from iniName alone, so this value must not change which files
        // are fetched.
        m_Config.m_clientType = "ignored_linux_x86";
        publish(m_Ini, signer);
        auto r = runStage();
        QCOMPARE(r->task->state(), Finished);
        QCOMPARE(r->finished, 1);
        QCOMPARE(r->canceled, 0);
        QCOMPARE(subtasks(*r->task),
                 (QStringList{"DownloadTaskSpecification 0.3333", "FileUnpackTaskSpecification_lzma2 0.1667",
                              "DownloadTaskSpecification 0.3333", "CheckSignatureTaskSpecification 0.1667"}));
        QCOMPARE(r->messages,
                 QStringList{"Download / check product ini"} + downloadMessages(iniName() + "._lzma2_") +
                     downloadMessages(iniName() + ".sig"));
        QVERIFY(r->errors.isEmpty());
        QCOMPARE(readBytes(work(iniName())), m_Ini);
        QCOMPARE(readBytes(work(iniName() + ".sig")), readBytes(served(iniName() + ".sig")));
        QCOMPARE(readBytes(work(iniName() + "._lzma2_")), readBytes(served(iniName() + "._lzma2_")));
        QCOMPARE(r->task->progress(), 0.1);
    }

    void reused_data()
    {
        QTest::addColumn<bool>("iniPresent");
        QTest::addColumn<bool>("sigPresent");
        QTest::addColumn<QStringList>("subtasks");
        // With both files there, nothing is downloaded and the check carries the whole weight.
        QTest::newRow("both present: only the check")
            << true << true << QStringList{"CheckSignatureTaskSpecification 1"};
        QTest::newRow("signature missing")
            << true << false
            << QStringList{"DownloadTaskSpecification 0.3333", "CheckSignatureTaskSpecification 0.6667"};
        // Without the ini, only the packed file is fetched and unpacked. The signature already
        // there is used as is.
        QTest::newRow("ini missing") << false << true
                                     << QStringList{"DownloadTaskSpecification 0.3333",
                                                    "FileUnpackTaskSpecification_lzma2 0.1667",
                                                    "CheckSignatureTaskSpecification 0.5"};
    }

    void reused()
    {
        QFETCH(bool, iniPresent);
        QFETCH(bool, sigPresent);
        QFETCH(QStringList, subtasks);
        publish(m_Ini, "signtool");
        // Files in the work directory stand for what an interrupted session left.
        if (iniPresent)
            writeBytes(work(iniName()), m_Ini);
        if (sigPresent)
            QVERIFY(QFile::copy(served(iniName() + ".sig"), work(iniName() + ".sig")));
        auto r = runStage();
        QCOMPARE(r->task->state(), Finished);
        QCOMPARE(this->subtasks(*r->task), subtasks);
        // What was asked for is known as it was asked; the server may not have read it yet.
        QCOMPARE(m_Server->count(urlPath(iniName() + "._lzma2_")), iniPresent ? 0 : 1);
        QCOMPARE(m_Server->count(urlPath(iniName() + ".sig")), sigPresent ? 0 : 1);
        QCOMPARE(m_Manager->requests(urlPath(iniName() + "._lzma2_")), iniPresent ? 0 : 1);
        QCOMPARE(m_Manager->requests(urlPath(iniName() + ".sig")), sigPresent ? 0 : 1);
        QCOMPARE(readBytes(work(iniName())), m_Ini);
    }

    // A file torn by an interrupted session fails the check once; it is removed with its
    // companions, and the next run fetches everything again and passes.
    void reusedTornIsFetchedAgainNextRun()
    {
        publish(m_Ini, "signtool");
        // Half of the ini with the genuine signature, so the check must fail.
        writeBytes(work(iniName()), m_Ini.left(m_Ini.size() / 2));
        QVERIFY(QFile::copy(served(iniName() + ".sig"), work(iniName() + ".sig")));
        // A leftover packed file must be removed together with the other two.
        writeBytes(work(iniName() + "._lzma2_"), "left over");
        auto first = runStage();
        QCOMPARE(first->task->state(), Failed);
        QCOMPARE(first->canceled, 1);
        // No download messages appear: both files were taken as present.
        QCOMPARE(first->messages, QStringList{"Download / check product ini"} + failedCheckMessages());
        for (const QString& suffix : QStringList{"", ".sig", "._lzma2_"})
            QVERIFY2(!QFile::exists(work(iniName() + suffix)), qPrintable(suffix));

        auto second = runStage();
        QCOMPARE(second->task->state(), Finished);
        QCOMPARE(m_Server->count(urlPath(iniName() + "._lzma2_")), 1);
        QCOMPARE(m_Server->count(urlPath(iniName() + ".sig")), 1);
        QCOMPARE(m_Manager->requests(urlPath(iniName() + "._lzma2_")), 1);
        QCOMPARE(m_Manager->requests(urlPath(iniName() + ".sig")), 1);
        QCOMPARE(readBytes(work(iniName())), m_Ini);
    }

    void badSignature_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("signed by another key") << "other";
        QTest::newRow("ini changed after signing") << "changed";
    }

    void badSignature()
    {
        QFETCH(QString, how);
        if (how == "other") {
            // Signed with the key the updater does not know.
            publish(m_Ini, "other");
        } else {
            publish(m_Ini, "signtool");
            const QByteArray originalSignature = readBytes(served(iniName() + ".sig"));
            QByteArray changed = m_Ini;
            // The changed ini is published with a fresh signature. That signature is then
            // overwritten with the original one, so the packed file holds the changed text and
            // .sig belongs to the unchanged text.
            changed[10] = 'X';
            publish(changed, "signtool");
            writeBytes(served(iniName() + ".sig"), originalSignature);
        }
        auto r = runStage();
        QCOMPARE(r->task->state(), Failed);
        QCOMPARE(r->finished, 0);
        QCOMPARE(r->canceled, 1);
        QCOMPARE(r->messages,
                 QStringList{"Download / check product ini"} + downloadMessages(iniName() + "._lzma2_") +
                     downloadMessages(iniName() + ".sig") + failedCheckMessages());
        for (const QString& suffix : QStringList{"", ".sig", "._lzma2_"})
            QVERIFY2(!QFile::exists(work(iniName() + suffix)), qPrintable(suffix));
    }

    void oversizedSignature()
    {
        publish(m_Ini, "signtool");
        // One byte over the limit.
        writeBytes(served(iniName() + ".sig"), QByteArray(DownloadTaskSpecification::SIGNATURE_SIZE_LIMIT + 1, 's'));
        auto r = runStage();
        QCOMPARE(r->task->state(), Failed);
        QCOMPARE(r->canceled, 1);
        const QString sig = iniName() + ".sig";
        QStringList expected = QStringList{"Download / check product ini"} + downloadMessages(iniName() + "._lzma2_");
        expected << "Downloading " + sig;
        // Five attempts, each refused for size, before the download gives up. missingOnServer also
        // sees five requests.
        for (int i = 0; i < 5; ++i)
            expected
                << QString("%1 is larger than %2 bytes").arg(sig).arg(DownloadTaskSpecification::SIGNATURE_SIZE_LIMIT);
        expected << "Unable to download " + sig;
        QCOMPARE(r->messages, expected);
        QVERIFY(!QFile::exists(work(sig)));
        // The signature check is never started.
        QCOMPARE(r->task->allTasks().last()->state(), Idle);
    }

    // Before its signature is checked the packed ini is only unpacked as a plainly stored file.
    void disAndDiffPackedIniRefused()
    {
        // The dis-and-diff container replaces the packed file. The signature is still that of the
        // plain ini.
        publish(m_Ini, "signtool", "dis-and-diff");
        auto r = runStage();
        QCOMPARE(r->task->state(), Failed);
        QCOMPARE(r->canceled, 1);
        QCOMPARE(r->messages,
                 QStringList{"Download / check product ini"} + downloadMessages(iniName() + "._lzma2_") +
                     QStringList{
                         QString("Could not unpack '%1' to '%2'").arg(work(iniName() + "._lzma2_"), work(iniName()))});
        QVERIFY(!QFile::exists(work(iniName())));
        // The stage stops at the unpack, so the signature is never requested.
        QCOMPARE(m_Server->count(urlPath(iniName() + ".sig")), 0);
        QCOMPARE(m_Manager->requests(urlPath(iniName() + ".sig")), 0);
    }

    void missingOnServer()
    {
        // Earlier tests left files on the shared server, so they are removed here.
        QFile::remove(served(iniName() + "._lzma2_"));
        QFile::remove(served(iniName() + ".sig"));
        auto r = runStage();
        QCOMPARE(r->task->state(), Failed);
        QCOMPARE(r->messages.last(), "Unable to download " + iniName() + "._lzma2_");
        // Each failed download is attempted five times.
        QCOMPARE(m_Server->count(urlPath(iniName() + "._lzma2_")), 5);
        QCOMPARE(m_Server->count(urlPath(iniName() + ".sig")), 0);
        QCOMPARE(m_Manager->requests(urlPath(iniName() + "._lzma2_")), 5);
        QCOMPARE(m_Manager->requests(urlPath(iniName() + ".sig")), 0);
    }
};

QTEST_GUILESS_MAIN(TestIniDownloadTaskSpecification)
#include "tst_inidownloadtaskspecification.moc"

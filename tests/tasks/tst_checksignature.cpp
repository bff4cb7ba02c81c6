/*
 * Tests the signature and digest checks against openssl and sha512sum as outside references.
 * initTestCase makes an openssl key pair. Later tests use it to check the program's RSA routines
 * in both directions: openssl signs and the program verifies, then the program signs and openssl
 * verifies. CheckSigFunc is driven synchronously through run(). An empty digest makes it verify
 * the .sig file, and a non-empty one compares a SHA-512 digest. Its handling of links, FIFOs and
 * handed-over digests is probed, and CheckSignatureTaskSpecification is then run through the event
 * loop. Tests share m_Dir and the key paths that initTestCase sets, so it must run first.
 */
#include "builtinpublickey.h"
#include "checksigfunc.h"
#include "checksignaturetaskspecification.h"
#include "composedtaskspecification.h"
#include "filestamp.h"
#include "rsacrypt.h"

#include "eventdrain.h"
#include "fileutil.h"
#include "qtfiles.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::drainEvents;
using testsupport::readBytes;
using testsupport::writeBytes;

namespace {

// Shared by signing and verifying so both use the same PSS parameters. pkeyutl treats its input as
// an already computed digest, so callers feed it the 20-byte SHA-1 of the file rather than the
// file itself.
const QStringList PSS_OPTS = {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:8",
                              "-pkeyopt", "digest:sha1"};

// Runs openssl with the arguments; returns its exit code (-1 when it did not run).
int openssl(const QStringList& args)
{
    QProcess p;
    // Merging stderr into stdout lets the warning below show openssl's error text along with its
    // output.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("openssl", args);
    // A process that fails to start or runs past 60 seconds counts as not run, so tests comparing
    // the result with 0 fail.
    if (!p.waitForFinished(60000))
        return -1;
    if (p.exitCode() != 0)
        qWarning().noquote() << "openssl" << args.join(' ') << "->" << p.readAll();
    return p.exitCode();
}

// Signs file with the DER private key the way the publisher does: PSS over the SHA-1 digest,
// salt 8, written to file + ".sig".
bool opensslSign(const QString& privateDer, const QString& file)
{
    // pkeyutl gets the digest from a side file; each call overwrites file + ".sha1" with the
    // digest of the file's current bytes.
    writeBytes(file + ".sha1", QCryptographicHash::hash(readBytes(file), QCryptographicHash::Sha1));
    return openssl(QStringList{"pkeyutl", "-sign", "-inkey", privateDer, "-keyform", "DER"} + PSS_OPTS +
                   QStringList{"-in", file + ".sha1", "-out", file + ".sig"}) == 0;
}

// Counterpart of opensslSign. The digest is recomputed from the file as it is now, so bytes
// changed after signing make openssl exit non-zero and this return false.
bool opensslVerify(const QString& publicDer, const QString& file)
{
    writeBytes(file + ".sha1", QCryptographicHash::hash(readBytes(file), QCryptographicHash::Sha1));
    return openssl(QStringList{"pkeyutl", "-verify", "-pubin", "-inkey", publicDer, "-keyform", "DER"} + PSS_OPTS +
                   QStringList{"-in", file + ".sha1", "-sigfile", file + ".sig"}) == 0;
}

// Verifies with the program's own RSA routines instead of openssl. opensslSignature shows it
// throws crypt_exception for a signature of the wrong length rather than returning false.
bool verifyWithKeyFile(const QString& publicDer, const QString& file)
{
    RsaKey key;
    rsaImportKeyFromFile(key, publicDer.toStdString());
    const QByteArray data = readBytes(file);
    const QByteArray sig = readBytes(file + ".sig");
    return rsaVerifySha1Pss(key, reinterpret_cast<const unsigned char*>(data.constData()), data.size(),
                            reinterpret_cast<const unsigned char*>(sig.constData()), sig.size());
}

// Returns an empty string when the built-in key's private half is absent, and callers skip on
// that. With UPDATE_BINARY_DIR unset, the path becomes "/signing/private.der".
QString builtinPrivateKey()
{
    const QString path = qEnvironmentVariable("UPDATE_BINARY_DIR") + "/signing/private.der";
    return QFile::exists(path) ? path : QString();
}

QString sha512Hex(const QByteArray& data)
{
    // 64 digest bytes become 128 lowercase hex characters, the form the checks compare against.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

// Runs a CheckSigFunc on this thread and collects its messages.
bool runCheck(const QString& file, const QString& sha512, QStringList* messages = nullptr)
{
    // Calls run() directly, so the check completes on the test thread without an event loop.
    // Passing no list drops the messages, since the lambda tests the captured pointer.
    CheckSigFunc func(file, sha512);
    QObject::connect(&func, &ASyncFunc::message, [messages](const QString& m) {
        if (messages)
            messages->append(m);
    });
    return func.run();
}

}  // namespace

// Groups all the check tests; each uses files under one temporary directory that lasts for the
// whole run.
class TestCheckSignature : public QObject
{
    Q_OBJECT

private:
    // Removed with its contents when the test object is destroyed; rows reuse file names inside
    // it, so some tests clear leftovers first.
    QTemporaryDir m_Dir;
    QString m_PrivateDer;  // openssl-made key pair, independent of the built-in one
    QString m_PublicDer;

    QString path(const QString& name) const { return m_Dir.filePath(name); }

private slots:
    void initTestCase()
    {
        // Every test needs the key pair made below, so the whole class is skipped without openssl.
        if (!testsupport::haveTool("openssl"))
            QSKIP("openssl is needed");
        QVERIFY(m_Dir.isValid());
        m_PrivateDer = path("key.der");
        m_PublicDer = path("pub.der");
        // The private key is exported in traditional PKCS#1 DER form rather than PKCS#8, and the
        // public half as a PKCS#1 RSAPublicKey, the forms the program imports.
        QCOMPARE(openssl({"genrsa", "-out", path("key.pem"), "1024"}), 0);
        QCOMPARE(openssl({"rsa", "-in", path("key.pem"), "-traditional", "-outform", "DER", "-out", m_PrivateDer}), 0);
        QCOMPARE(openssl({"rsa", "-in", path("key.pem"), "-RSAPublicKey_out", "-outform", "DER", "-out", m_PublicDer}),
                 0);
        // For a 1024-bit key with the default exponent 65537 the DER is a 3-byte SEQUENCE header,
        // a 132-byte modulus INTEGER (129 bytes with a leading zero) and a 5-byte exponent
        // INTEGER: 3 + 132 + 5 = 140.
        QCOMPARE(QFileInfo(m_PublicDer).size(), qint64(140));
    }

    void opensslSignature_data()
    {
        // Byte 4999 is the last of the 5000 data bytes, so the two tamper rows change both ends of
        // the signed data.
        QTest::addColumn<int>("tamper");  // -1: none, else the byte of the data to change
        QTest::addColumn<int>("sigLength");  // -1: as made, else truncated or padded to this length
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("throws");
        QTest::newRow("valid") << -1 << -1 << true << false;
        QTest::newRow("first byte changed") << 0 << -1 << false << false;
        QTest::newRow("last byte changed") << 4999 << -1 << false << false;
        // A 1024-bit key's signature is 128 bytes, so 127, 129 and 0 are off by one each way or
        // empty; these rows expect an exception rather than a false result.
        QTest::newRow("signature 127 bytes") << -1 << 127 << false << true;
        QTest::newRow("signature 129 bytes") << -1 << 129 << false << true;
        QTest::newRow("signature empty") << -1 << 0 << false << true;
    }

    void opensslSignature()
    {
        QFETCH(int, tamper);
        QFETCH(int, sigLength);
        QFETCH(bool, valid);
        QFETCH(bool, throws);
        const QString file = path("signed.ini");
        // The vector from randomBytes lives until the end of this full expression, long enough for
        // the string to copy its 5000 bytes.
        QByteArray data = QByteArray::fromStdString(
            std::string(reinterpret_cast<const char*>(testsupport::randomBytes(5000, 7).data()), 5000));
        writeBytes(file, data);
        // The signature is made before any tampering, so a changed byte leaves it stale.
        QVERIFY(opensslSign(m_PrivateDer, file));
        QCOMPARE(QFileInfo(file + ".sig").size(), qint64(128));
        if (tamper >= 0) {
            // Flipping the lowest bit gives a one-bit change at the chosen index.
            data[tamper] = char(data[tamper] ^ 0x01);
            writeBytes(file, data);
        }
        if (sigLength >= 0) {
            QByteArray sig = readBytes(file + ".sig");
            // Shortens the 128-byte signature or extends it to the row's length.
            sig.resize(sigLength);
            writeBytes(file + ".sig", sig);
        }
        bool result = false;
        bool threw = false;
        try {
            result = verifyWithKeyFile(m_PublicDer, file);
        } catch (const crypt_exception& e) {
            threw = true;
            // The message names the failing routine followed by ": ", the same prefix form
            // cryptCheck gives.
            QVERIFY2(QByteArray(e.what()).startsWith("rsa_verify_hash: "), e.what());
        }
        // Both values are compared: a row that throws must also leave result false, and a row that
        // merely fails must not throw.
        QCOMPARE(threw, throws);
        QCOMPARE(result, valid);
    }

    // Reverse direction: the program signs with the openssl-made private key and openssl must
    // accept it, then reject it once one character changes and the length stays the same.
    void toolSignatureVerifiesWithOpenssl()
    {
        const QString file = path("tool.ini");
        writeBytes(file, "[bin]\nupdate=abc::3\n");
        RsaKey key;
        rsaImportKeyFromFile(key, m_PrivateDer.toStdString());
        const std::vector<unsigned char> data = readFileBytes(file.toStdString());
        unsigned char sig[512];
        // The length is in and out: the buffer's capacity on entry, the bytes written on return,
        // 128 here for a 1024-bit key.
        unsigned long length = sizeof sig;
        rsaSignSha1Pss(key, data.data(), data.size(), sig, &length);
        QCOMPARE(length, 128ul);
        writeFileBytes((file + ".sig").toStdString(), sig, length);
        QVERIFY(opensslVerify(m_PublicDer, file));
        writeBytes(file, "[bin]\nupdate=abd::3\n");
        QVERIFY(!opensslVerify(m_PublicDer, file));
    }

    // The 140-byte public file shows rsaMakeKey makes 1024-bit keys in the same layout as
    // openssl's.
    void madeKeyExportsAndImports()
    {
        RsaKey key;
        rsaMakeKey(key);
        const QString priv = path("made.der");
        const QString pub = path("made.pub.der");
        rsaExportKeyToFile(key, RsaKeyType::Private, priv.toStdString());
        rsaExportKeyToFile(key, RsaKeyType::Public, pub.toStdString());
        QCOMPARE(QFileInfo(pub).size(), qint64(140));
        // openssl reads both files and agrees they are one pair.
        QCOMPARE(openssl({"rsa", "-in", priv, "-inform", "DER", "-RSAPublicKey_out", "-outform", "DER", "-out",
                          path("made.check.der")}),
                 0);
        // Byte equality with openssl's derived public key proves that the two exported files hold
        // the same pair and use the same encoding.
        QCOMPARE(readBytes(path("made.check.der")), readBytes(pub));
        // Re-importing the public file and exporting it again gives the same bytes.
        RsaKey again;
        rsaImportKeyFromFile(again, pub.toStdString());
        rsaExportKeyToFile(again, RsaKeyType::Public, path("made.again.der").toStdString());
        QCOMPARE(readBytes(path("made.again.der")), readBytes(pub));
        // A signature by the made key verifies with openssl.
        writeBytes(path("m.ini"), "content");
        const std::vector<unsigned char> data = readFileBytes(path("m.ini").toStdString());
        unsigned char sig[256];
        unsigned long length = sizeof sig;
        rsaSignSha1Pss(key, data.data(), data.size(), sig, &length);
        writeFileBytes(path("m.ini.sig").toStdString(), sig, length);
        QVERIFY(opensslVerify(pub, path("m.ini")));
    }

    // The exact texts checked here are what callers see: the open errors end with the path as
    // given.
    void offeredRoutineErrors()
    {
        RsaKey key;
        QVERIFY_EXCEPTION_THROWN(rsaImportKeyFromFile(key, path("missing.der").toStdString()), crypt_exception);
        try {
            readFileBytes(path("missing.bin").toStdString());
            QFAIL("no exception");
        } catch (const crypt_exception& e) {
            QCOMPARE(QString(e.what()), "Cannot open file for reading: " + path("missing.bin"));
        }
        try {
            // The directory does not exist, so the open fails before the null buffer could be
            // used.
            writeFileBytes(path("no/such/dir/f").toStdString(), nullptr, 0);
            QFAIL("no exception");
        } catch (const crypt_exception& e) {
            QCOMPARE(QString(e.what()), "Cannot open file for writing: " + path("no/such/dir/f"));
        }
        try {
            cryptCheck(1, "rsa_import");  // any status but CRYPT_OK (0)
            QFAIL("no exception");
        } catch (const crypt_exception& e) {
            QVERIFY(QByteArray(e.what()).startsWith("rsa_import: "));
            // sizeof counts the terminating NUL, so size must exceed 12 prefix characters + 1,
            // leaving at least two characters of error text after the prefix.
            QVERIFY(QByteArray(e.what()).size() > int(sizeof "rsa_import: "));
        }
        // 5000 bytes round-trip through readFileBytes unchanged.
        QByteArray big(5000, 'x');
        writeBytes(path("big.bin"), big);
        const std::vector<unsigned char> back = readFileBytes(path("big.bin").toStdString());
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(back.data()), int(back.size())), big);
    }

    void cryptInitTwice()
    {
        // The second call must neither throw nor leave the routines unusable.
        cryptInit();
        cryptInit();
        // Still usable after the repeated start: a fresh pair signs and verifies.
        RsaKey key;
        rsaMakeKey(key);
        // The array holds four bytes including the NUL; only the three letters are signed and
        // verified.
        const unsigned char data[] = "abc";
        unsigned char sig[256];
        unsigned long length = sizeof sig;
        rsaSignSha1Pss(key, data, 3, sig, &length);
        QVERIFY(rsaVerifySha1Pss(key, data, 3, sig, length));
    }

    void builtinKeyIsZeroPadded()
    {
        QVERIFY(BUILTIN_PUBLIC_KEY_DER_LENGTH > 0);
        QVERIFY(BUILTIN_PUBLIC_KEY_DER_LENGTH < BUILTIN_PUBLIC_KEY_SIZE);
        // The DER bytes fill the start of the fixed-size array, and every byte after
        // BUILTIN_PUBLIC_KEY_DER_LENGTH must be zero.
        for (size_t i = BUILTIN_PUBLIC_KEY_DER_LENGTH; i < BUILTIN_PUBLIC_KEY_SIZE; ++i)
            QCOMPARE(int(BUILTIN_PUBLIC_KEY[i]), 0);
        // The whole padded array imports as the key.
        RsaKey key;
        // The full array size is passed, trailing zeros included, so the import must accept
        // padding after the DER.
        rsaImportKey(key, BUILTIN_PUBLIC_KEY, BUILTIN_PUBLIC_KEY_SIZE);
        QVERIFY(key.isSet());
    }

    void checkRsa_data()
    {
        // The built-in signer needs the private half from the build directory; the other signer
        // uses the openssl pair, whose public half the check does not use.
        QTest::addColumn<QString>("signer");  // "builtin", "other" (a key that is not built in), "none"
        QTest::addColumn<bool>("tamper");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("expectedMessage");
        QTest::newRow("signed by built-in key") << "builtin" << false << true << "";
        QTest::newRow("changed after signing") << "builtin" << true << false << "";
        QTest::newRow("signed by another key") << "other" << false << false << "";
        // %1 becomes the checked file's path; the other rows expect no message at all.
        QTest::newRow("no .sig") << "none" << false << false << "Could not open file %1.sig for reading";
    }

    void checkRsa()
    {
        QFETCH(QString, signer);
        QFETCH(bool, tamper);
        QFETCH(bool, valid);
        QFETCH(QString, expectedMessage);
        const QString builtin = builtinPrivateKey();
        // Only the built-in row needs that key, so the other rows still run without it.
        if (signer == "builtin" && builtin.isEmpty())
            QSKIP("the built-in key's private half is not in this build directory");
        const QString file = path("product.ini");
        // Every row uses the same file name, so a .sig left by an earlier row would otherwise
        // defeat the "no .sig" row.
        QFile::remove(file + ".sig");
        writeBytes(file, "[bin]\nupdate=" + QByteArray(128, 'a') + "::123\n");
        if (signer != "none")
            QVERIFY(opensslSign(signer == "builtin" ? builtin : m_PrivateDer, file));
        if (tamper)
            writeBytes(file, "[bin]\nupdate=" + QByteArray(128, 'b') + "::123\n");
        QStringList messages;
        // An empty digest makes the check verify the .sig file instead of comparing a SHA-512
        // digest.
        QCOMPARE(runCheck(file, QString(), &messages), valid);
        if (!expectedMessage.isEmpty())
            QCOMPARE(messages, QStringList{expectedMessage.arg(file)});
        else
            QVERIFY(messages.isEmpty());
    }

    void checkSha512_data()
    {
        // %U and %T are placeholders too: the upper-case digest and its first 127 of 128
        // characters.
        QTest::addColumn<QString>("expected");  // %1 is replaced by the file's real digest
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("match");
        QTest::addColumn<QString>("message");
        QTest::newRow("lower case") << "%1" << true << true << "";
        QTest::newRow("upper case") << "%U" << true << true << "";
        QTest::newRow("other digest") << QString(128, 'a') << true << false << "";
        QTest::newRow("truncated digest") << "%T" << true << false << "";
        // absent.bin is never written, so the check cannot open it.
        QTest::newRow("missing file") << "%1" << false << false << "Could not open file %1 for reading";
    }

    void checkSha512()
    {
        QFETCH(QString, expected);
        QFETCH(bool, exists);
        QFETCH(bool, match);
        QFETCH(QString, message);
        const QString file = path(exists ? "data.bin" : "absent.bin");
        // 700000 bytes are hashed here even when the file is not written, so the missing-file row
        // still gets a well-formed digest.
        const std::vector<uint8_t> bytes = testsupport::randomBytes(700000, 3);
        const QByteArray data(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
        if (exists)
            writeBytes(file, data);
        const QString digest = sha512Hex(data);
        if (expected == "%1")
            expected = digest;
        else if (expected == "%U")
            expected = digest.toUpper();
        else if (expected == "%T")
            expected = digest.left(127);
        QStringList messages;
        QCOMPARE(runCheck(file, expected, &messages), match);
        QCOMPARE(messages, message.isEmpty() ? QStringList() : QStringList{message.arg(file)});
    }

    // The check reads a file the run wrote itself: a link at its name (or at its signature's) was
    // put there by someone else, so the check fails even where the link leads to the right bytes.
    // The planner reads installed files, which may be links, through them.
    void linkAtTheCheckedName_data()
    {
        QTest::addColumn<QString>("kind");  // "digest" or "signature"
        QTest::addColumn<QString>("at");  // what stands at the checked name: "link", "sig link", "fifo"
        QTest::addColumn<bool>("follow");  // read as an installed file
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("message");  // %1: the checked name
        QTest::newRow("digest: link to the right bytes")
            << "digest"
            << "link" << false << false << "Could not open file %1 for reading";
        QTest::newRow("digest: link to the right bytes, installed file") << "digest"
                                                                         << "link" << true << true << "";
        QTest::newRow("digest: FIFO fails at once") << "digest"
                                                    << "fifo" << false << false << "Could not open file %1 for reading";
        QTest::newRow("signature: link to a signed file")
            << "signature"
            << "link" << false << false << "Could not open file %1 for reading";
        QTest::newRow("signature: .sig a link to its signature")
            << "signature"
            << "sig link" << false << false << "Could not open file %1.sig for reading";
    }

    void linkAtTheCheckedName()
    {
        QFETCH(QString, kind);
        QFETCH(QString, at);
        QFETCH(bool, follow);
        QFETCH(bool, valid);
        QFETCH(QString, message);
        // A fresh directory for each row keeps the link or FIFO of one row from being found by the
        // next.
        QTemporaryDir dir;
        const QString real = dir.filePath("real.ini"), name = dir.filePath("checked.ini");
        const QByteArray data = "[bin]\nupdate=" + QByteArray(128, 'c') + "::123\n";
        writeBytes(real, data);
        if (kind == "signature") {
            const QString builtin = builtinPrivateKey();
            if (builtin.isEmpty())
                QSKIP("the built-in key's private half is not in this build directory");
            QVERIFY(opensslSign(builtin, real));
        }
        if (at == "fifo") {
            // A blocking open for reading would wait for a writer; the row expects an immediate
            // failure message instead.
            QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
        } else if (at == "link") {
            QVERIFY(QFile::link(real, name));
            // Only the data file is a link in this row; its .sig is a regular copy.
            if (kind == "signature")
                QVERIFY(QFile::copy(real + ".sig", name + ".sig"));
        } else {
            // The "sig link" row inverts that: the data is a regular copy and only the .sig is a
            // link.
            QVERIFY(QFile::copy(real, name));
            QVERIFY(QFile::link(real + ".sig", name + ".sig"));
        }
        // Digest rows hand over the real digest; signature rows pass an empty one so the .sig path
        // is taken.
        CheckSigFunc func(name, kind == "digest" ? sha512Hex(data) : QString());
        if (follow)
            func.followLinks();
        QStringList messages;
        QObject::connect(&func, &ASyncFunc::message, [&messages](const QString& m) { messages << m; });
        QCOMPARE(func.run(), valid);
        QCOMPARE(messages, message.isEmpty() ? QStringList() : QStringList{message.arg(name)});
    }

    // A download hands the check the digest of what it wrote and the stamp of the file it left;
    // the check takes that digest only while the file is still in that state.
    void writtenDigestOnlyForTheFileAsWritten_data()
    {
        QTest::addColumn<QString>("written");  // the digest handed over: "right" or "wrong"
        QTest::addColumn<QString>("change");  // what happens to the file after it was stamped
        QTest::addColumn<bool>("match");
        QTest::newRow("as written") << "right"
                                    << "" << true;
        // Shows that the handed-over digest is what is compared, not a second reading.
        QTest::newRow("as written, wrong digest handed over") << "wrong"
                                                              << "" << false;
        QTest::newRow("one byte changed since") << "right"
                                                << "flip" << false;
        QTest::newRow("same bytes written again since, wrong digest handed over") << "wrong"
                                                                                  << "rewrite" << true;
        QTest::newRow("removed since") << "right"
                                       << "remove" << false;
    }

    void writtenDigestOnlyForTheFileAsWritten()
    {
        QFETCH(QString, written);
        QFETCH(QString, change);
        QFETCH(bool, match);
        const QString file = path("written.bin");
        const QByteArray data = testsupport::fixtureBytes(90000, 8);
        // The file is written through a raw descriptor because sealWrittenFile stamps the
        // still-open descriptor; it is closed only after stamping.
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, data.constData(), size_t(data.size())), ssize_t(data.size()));
        const FileStamp stamp = sealWrittenFile(fd);
        ::close(fd);
        QVERIFY(stamp.valid);
        if (change == "flip") {
            QByteArray changed = data;
            // A one-bit change at byte 500 keeps the size, so only content differs from the
            // stamped state.
            changed[500] = char(changed[500] ^ 1);
            writeBytes(file, changed);
        } else if (change == "rewrite") {
            // The bytes are identical, yet the row expects the wrong handed-over digest to be
            // ignored: rewriting breaks the stamp, so the check reads the file again and it
            // matches.
            writeBytes(file, data);
        } else if (change == "remove") {
            QVERIFY(QFile::remove(file));
        }
        // The constructor gets the true digest. Rows where the stamp still holds use the
        // handed-over digest instead, which is why "as written, wrong digest" fails.
        CheckSigFunc func(file, sha512Hex(data));
        func.setWrittenDigest(written == "right" ? sha512Hex(data) : QString(128, 'b'), stamp);
        QStringList messages;
        QObject::connect(&func, &ASyncFunc::message, [&messages](const QString& m) { messages << m; });
        QCOMPARE(func.run(), match);
        QCOMPARE(messages,
                 change == "remove" ? QStringList{"Could not open file " + file + " for reading"} : QStringList());
    }

    // A file past 2 GiB (sparse, so it costs no disk) hashes to what sha512sum says.
    void sha512OfFileBeyondTwoGiB()
    {
        if (!testsupport::haveTool("sha512sum"))
            QSKIP("sha512sum is needed");
        const QString file = path("huge.bin");
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // 2 << 30 is 2147483648, so the file is 2147487745 bytes with "tail" at offset
            // 2147483659, past the 32-bit signed range.
            QVERIFY(f.resize((qint64(2) << 30) + 4097));
            QVERIFY(f.seek((qint64(2) << 30) + 11));
            QVERIFY(f.write("tail", 4) == 4);
        }
        QProcess p;
        p.start("sha512sum", {file});
        QVERIFY(p.waitForFinished(300000));
        // sha512sum prints the hex digest, spaces and the file name; the text before the first
        // space is the digest.
        const QString reference = QString::fromLatin1(p.readAllStandardOutput()).section(' ', 0, 0);
        QCOMPARE(reference.size(), 128);
        QVERIFY(runCheck(file, reference));
        // Removed at once so the large file does not stay in the directory for later tests.
        QFile::remove(file);
    }

    void taskResult_data()
    {
        QTest::addColumn<bool>("matches");
        QTest::addColumn<bool>("cancelOnFailure");
        QTest::addColumn<int>("state");
        QTest::newRow("match") << true << true << int(Finished);
        // A mismatch fails the task only when cancelOnFailure is set; otherwise it still finishes,
        // though checkDone reports false.
        QTest::newRow("mismatch, cancel on failure") << false << true << int(Failed);
        QTest::newRow("mismatch, no cancel on failure") << false << false << int(Finished);
    }

    void taskResult()
    {
        QFETCH(bool, matches);
        QFETCH(bool, cancelOnFailure);
        QFETCH(int, state);
        const QString file = path("task.bin");
        writeBytes(file, "payload");
        const QString digest = matches ? sha512Hex("payload") : sha512Hex("other");
        // The last argument, 0.5, is the progress value the test expects once the task finishes.
        CheckSignatureTaskSpecification task(file, digest, cancelOnFailure, nullptr, 0.5);
        QSignalSpy done(&task, &CheckSignatureTaskSpecification::checkDone);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        // The result is delivered through the event loop, so nothing is observable until queued
        // events are processed.
        QVERIFY(drainEvents());
        QCOMPARE(int(task.state()), state);
        QCOMPARE(done.size(), 1);
        QCOMPARE(done.at(0).at(0).toBool(), matches);
        // checkDone carries the task itself, so a receiver can tell which check finished;
        // value<>() needs the metatype declared below.
        QCOMPARE(done.at(0).at(1).value<CheckSignatureTaskSpecification*>(), &task);
        if (matches) {
            QCOMPARE(messages.size(), 0);
        } else {
            QCOMPARE(messages.size(), 1);
            // Only a mismatch reports a message, naming the checked file.
            QCOMPARE(messages.at(0).at(0).toString(), "Signature check failed for " + file);
        }
        if (state == Finished)
            QCOMPARE(task.progress(), 0.5);
    }

    // A result that arrives after reset must change nothing: no checkDone, no finished, and the
    // state stays Idle.
    void resultAfterResetIsIgnored()
    {
        const QString file = path("late.bin");
        writeBytes(file, "x");
        CheckSignatureTaskSpecification task(file, sha512Hex("x"), true, nullptr, 1.0);
        QSignalSpy done(&task, &CheckSignatureTaskSpecification::checkDone);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        task.execute();
        task.reset();  // waits for the pool; the queued result arrives while Idle
        QVERIFY(drainEvents());
        QCOMPARE(int(task.state()), int(Idle));
        QCOMPARE(done.size(), 0);
        QCOMPARE(finished.size(), 0);
    }
};

// Lets QSignalSpy store the task pointer in a QVariant and value<>() read it back; the macro must
// be at global scope.
Q_DECLARE_METATYPE(CheckSignatureTaskSpecification*)

QTEST_GUILESS_MAIN(TestCheckSignature)
#include "tst_checksignature.moc"

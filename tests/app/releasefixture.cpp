/*
 * Builds one product release on disk for a test file server. The add methods only append to three
 * lists, and nothing touches the disk until publish(), so every addition must come first.
 * publish() then writes each file under <root>/<version>/<remoteDir>/ and records its digest line
 * in a QSettings ini. It packs that ini in the LZMA2 container and signs a SHA-1 digest of the
 * plain ini with openssl. The URL helpers build their paths from the same version and ini name, so
 * they match what publish() wrote; gzip and openssl run as child processes through runTool.
 */
#include "releasefixture.h"

#include "globals.h"
#include "preprocessedlzma.h"

#include "qtfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QtTest>

using testsupport::readBytes;
using testsupport::writeBytes;

namespace {

// Runs program to its end for at most 60000 ms. It fails on a timeout, a start error, a crash or a
// nonzero exit code, and logs the program's stderr. out is filled with stdout only on success and
// stays untouched on failure.
bool runTool(const QString& program, const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning().noquote() << program << args.join(' ') << "failed:" << p.readAllStandardError();
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return true;
}

}  // namespace

ReleaseFixture::ReleaseFixture(const QString& serverRoot, int version, int productKind)
    : m_Root(serverRoot)
    , m_Version(version)
    , m_ProductKind(productKind)
{
}

void ReleaseFixture::addPlain(const QString& remoteDir, const QString& name, const QByteArray& content)
{
    // The two false flags are packed and gzip: the file is served as it is and listed as
    // "<sha512>::<size>".
    m_Files.append({remoteDir, name, content, false, false});
}

void ReleaseFixture::addPacked(const QString& remoteDir, const QString& name, const QByteArray& content, bool gzip)
{
    m_Files.append({remoteDir, name, content, true, gzip});
}

void ReleaseFixture::addDelete(const QString& path, int value)
{
    m_Deletes.append({path, value});
}

void ReleaseFixture::addCommand(const QString& group, const QString& command, const QStringList& items)
{
    m_Commands.append({group, command, items});
}

QString ReleaseFixture::iniName() const
{
    // Kind 1 puts "qf3_" before defaultClientType(1). Every other kind uses defaultClientType
    // unprefixed, and both end in ".ini".
    return (m_ProductKind == 1 ? "qf3_" : "") + defaultClientType(m_ProductKind) + ".ini";
}

QString ReleaseFixture::versionDir() const
{
    return QString("%1/%2").arg(m_Root).arg(m_Version);
}

QString ReleaseFixture::iniUrlPath() const
{
    // Only the packed ini is served, e.g. version 5 gives "/5/<iniName>._lzma2_". The plain ini
    // publish() writes next to it has no URL here.
    return QString("/%1/%2._lzma2_").arg(m_Version).arg(iniName());
}

QString ReleaseFixture::sigUrlPath() const
{
    return QString("/%1/%2.sig").arg(m_Version).arg(iniName());
}

QString ReleaseFixture::fileUrlPath(const QString& remoteDir, const QString& key) const
{
    // The two-argument arg() fills %2 and %3 in one pass, so a '%' inside remoteDir is not
    // replaced again. Example: version 3, "bin", "a.gz" gives "/3/bin/a.gz".
    return QString("/%1/%2/%3").arg(m_Version).arg(remoteDir, key);
}

QString ReleaseFixture::packedKey(const QString& name, bool gzip)
{
    // For example, "lib.so" becomes "lib.so.gz" with gzip and "lib.so._lzma2_" without it.
    // publish() uses the same key as the served file name and as the ini key.
    return name + (gzip ? ".gz" : "._lzma2_");
}

QString ReleaseFixture::sha512(const QByteArray& data)
{
    // Lowercase hex, 128 characters, as publish() writes it into every digest field.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

QString ReleaseFixture::signingKey()
{
    // With UPDATE_BINARY_DIR unset, the path becomes "/signing/private.der".
    const QString path = qEnvironmentVariable("UPDATE_BINARY_DIR") + "/signing/private.der";
    return QFile::exists(path) ? path : QString();
}

bool ReleaseFixture::publish()
{
    const QString dir = versionDir();
    QDir().mkpath(dir);
    const QString iniPath = dir + "/" + iniName();
    // The ini is deleted first, so QSettings starts empty and no key from an earlier publish()
    // survives.
    QFile::remove(iniPath);
    {
        // The block ends the QSettings before the ini file is read again for compressing and
        // hashing.
        QSettings ini(iniPath, QSettings::IniFormat);
        for (const Entry& e : qAsConst(m_Files)) {
            const QString served = dir + "/" + e.remoteDir + "/";
            // Each file is listed in the group named after its remote directory. A plain file is
            // keyed by its name, a packed one by packedKey().
            ini.beginGroup(e.remoteDir);
            if (!e.packed) {
                writeBytes(served + e.name, e.content);
                ini.setValue(e.name, QString("%1::%2").arg(sha512(e.content)).arg(e.content.size()));
            } else {
                const QString key = packedKey(e.name, e.gzip);
                // The content goes to a "<name>.plain" file first, because both packers read from
                // a file.
                const QString plain = served + e.name + ".plain";
                writeBytes(plain, e.content);
                QByteArray packed;
                if (e.gzip) {
                    // -c sends the packed bytes to stdout. -n leaves the name and timestamp out of
                    // the gzip header, so equal content packs to equal bytes.
                    if (!runTool("gzip", {"-c", "-n", plain}, &packed))
                        return false;
                } else {
                    // The engine makes its output new: what an earlier publication left goes.
                    QFile::remove(served + key);
                    if (!binpatch::CompressPreprocessedLzma(QFile::encodeName(plain).constData(),
                                                            QFile::encodeName(served + key).constData(), false))
                        return false;
                    // The packed file is read back, so both packers end with the bytes in packed
                    // for hashing.
                    packed = readBytes(served + key);
                }
                QFile::remove(plain);
                writeBytes(served + key, packed);
                // The value is "<packed sha512>::<packed size>::<plain sha512>::<plain
                // size>::<name>". The name is the file the packed key unpacks into.
                ini.setValue(key,
                             QString("%1::%2::%3::%4::%5")
                                 .arg(sha512(packed))
                                 .arg(packed.size())
                                 .arg(sha512(e.content))
                                 .arg(e.content.size())
                                 .arg(e.name));
            }
            ini.endGroup();
        }
        for (const auto& d : qAsConst(m_Deletes))
            ini.setValue("delete/" + d.first, d.second);
        for (const Command& c : qAsConst(m_Commands))
            ini.setValue(c.group + "/" + c.command, c.items);
        // sync() writes the file now, and status() reports a write or format error. On an error
        // publish() stops before compressing.
        ini.sync();
        if (ini.status() != QSettings::NoError)
            return false;
    }

    // The old packed ini goes first, just as before packing a file.
    QFile::remove(iniPath + "._lzma2_");
    if (!binpatch::CompressPreprocessedLzma(QFile::encodeName(iniPath).constData(),
                                            QFile::encodeName(iniPath + "._lzma2_").constData(), false))
        return false;
    const QString key = signingKey();
    // Without a key the plain and packed ini are already written, but no signature is, and
    // publish() fails.
    if (key.isEmpty()) {
        qWarning() << "no signing key in this build";
        return false;
    }
    // The signature covers a SHA-1 digest of the plain ini, not of the packed bytes. openssl
    // pkeyutl signs that digest with RSA-PSS, salt length 8.
    writeBytes(iniPath + ".sha1", QCryptographicHash::hash(readBytes(iniPath), QCryptographicHash::Sha1));
    const bool signedOk =
        runTool("openssl",
                {"pkeyutl", "-sign", "-inkey", key, "-keyform", "DER", "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt",
                 "rsa_pss_saltlen:8", "-pkeyopt", "digest:sha1", "-in", iniPath + ".sha1", "-out", iniPath + ".sig"});
    // The digest file is removed whether signing worked or not. Only signedOk decides the result.
    QFile::remove(iniPath + ".sha1");
    // The server offers the packed ini and its signature only; the plain ini stays for tests
    // that lay it into a work directory themselves.
    return signedOk;
}

/*
 * Verifies one file: by its SHA-512 digest when an expected one is given, otherwise by an RSA-PSS
 * signature over SHA-1, read from the .sig file beside it and checked with the built-in public
 * key. Both paths open files without following a final link unless followLinks() was called. A
 * digest recorded when the file was written replaces a fresh read while the file's stamp still
 * matches.
 */
#include "checksigfunc.h"

#include "booltext.h"
#include "builtinpublickey.h"
#include "rsacrypt.h"
#include "sha512digest.h"

#include <QDebug>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CheckSigFunc::CheckSigFunc(const QString& file, const QString& expectedSha512)
    : m_FileName(file)
    , m_Sha512(expectedSha512)
{
}

void CheckSigFunc::setWrittenDigest(const QString& sha512, const FileStamp& stamp)
{
    m_WrittenSha512 = sha512;
    m_WrittenStamp = stamp;
}

bool CheckSigFunc::run()
{
    if (m_Sha512.isEmpty())
        return checkRSA();
    return checkSHA512();
}

bool CheckSigFunc::readFile(const QString& path, QByteArray& out)
{
    // O_NOFOLLOW makes the open fail on a link at the name; O_NONBLOCK keeps the open of a FIFO
    // from blocking before fstat can reject it.
    const int noFollow = m_FollowLinks ? 0 : O_NOFOLLOW | O_NONBLOCK;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | noFollow);
    struct stat st;
    // Without following links only a regular file is accepted, so a device, FIFO or directory at
    // the name fails like a missing file.
    const bool regular = fd >= 0 && (m_FollowLinks || (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)));
    QFile file;
    // Once QFile has taken the descriptor it closes it; only when that hand-over never happened is
    // it closed here.
    if (!regular || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        emit message(QString("Could not open file %1 for reading").arg(path));
        return false;
    }
    const qint64 size = file.size();
    out = file.read(size);
    // A read shorter than the size seen at open, for example from a file truncated meanwhile,
    // counts as a failure.
    if (out.size() != size) {
        emit message(QString("could not read file %1 correctly").arg(path));
        return false;
    }
    file.close();
    return true;
}

bool CheckSigFunc::checkSHA512()
{
    QString computed;
    // A file still exactly as its download left it needs no second reading: its bytes were
    // hashed on their way in.
    const bool asWritten = !m_WrittenSha512.isEmpty() && fileStampOf(m_FileName).sameFileState(m_WrittenStamp);
    if (asWritten) {
        computed = m_WrittenSha512;
    } else {
        switch (sha512OfFile(m_FileName, &computed, m_FollowLinks ? LinkAtPath::Follow : LinkAtPath::Refuse)) {
        case DigestResult::OpenFailed:
            emit message(QString("Could not open file %1 for reading").arg(m_FileName));
            return false;
        case DigestResult::ReadFailed:
            emit message(QString("could not read file %1 correctly").arg(m_FileName));
            return false;
        case DigestResult::Ok:
            break;
        }
    }
    // Hex case does not matter: a digest written in upper case matches the same digest in lower
    // case.
    const bool match = m_Sha512.compare(computed, Qt::CaseInsensitive) == 0;
    qDebug() << "SHA512 check:" << m_Sha512 << computed << "=>" << boolText(match);
    return match;
}

bool CheckSigFunc::checkRSA()
{
    QByteArray data;
    if (!readFile(m_FileName, data)) {
        qDebug() << "RSA check failed, could not read" << m_FileName;
        return false;
    }
    const QString sigName = m_FileName + ".sig";
    QByteArray signature;
    if (!readFile(sigName, signature)) {
        qDebug() << "RSA check failed, could not read" << sigName;
        return false;
    }
    // A malformed key or signature raises crypt_exception, which the handler below turns into a
    // failed check.
    try {
        RsaKey key;
        rsaImportKey(key, BUILTIN_PUBLIC_KEY, BUILTIN_PUBLIC_KEY_SIZE);
        const bool valid = rsaVerifySha1Pss(key, reinterpret_cast<const unsigned char*>(data.constData()),
                                            static_cast<unsigned long>(data.size()),
                                            reinterpret_cast<const unsigned char*>(signature.constData()),
                                            static_cast<unsigned long>(signature.size()));
        qDebug() << "RSA check" << boolText(valid);
        return valid;
    } catch (const crypt_exception&) {
        qDebug() << "RSA check failed, caught exception";
        return false;
    }
}

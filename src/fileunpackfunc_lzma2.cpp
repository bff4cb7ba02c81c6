/*
 * Unpacks an LZMA2 container into the target on a worker. It refuses when the target is one of its
 * inputs and fails unless the result is a regular file.
 */
#include "fileunpackfunc_lzma2.h"

#include "preprocessedlzma.h"
#include "preprocessedlzma_plain.h"

#include <QDebug>
#include <QFile>

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString& src, const QString& dst)
    : SlowFileOpFunc(src, dst)
{
}

bool FileUnpackFunc_lzma2::run()
{
    if (targetIsAnInput())
        return false;
    return unpackFile(m_SourcePath, m_TargetPath) && targetIsRegularFile();
}

bool FileUnpackFunc_lzma2::unpackFile(const QString& source, const QString& target)
{
    // The engine opens by bytes; they must be the bytes QFile would use for the same names.
    const QByteArray sourceName = QFile::encodeName(source);
    const QByteArray targetName = QFile::encodeName(target);
    // The default of -1 takes the preprocessed route for any container; zero or more accepts only
    // a plain container of at most that many bytes.
    const bool ok = m_PlainLimit < 0
        ? binpatch::UnpackPreprocessedLzma(sourceName.constData(), targetName.constData())
        : binpatch::UnpackPlainLzma(sourceName.constData(), targetName.constData(), uint64_t(m_PlainLimit));
    qDebug() << "unpackFile" << source << target << (ok ? "true" : "false");
    return ok;
}

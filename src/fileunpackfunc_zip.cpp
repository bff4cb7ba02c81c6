#include "fileunpackfunc_zip.h"

#include <QFile>
#include <QFileInfo>

#include <vector>

#include <zlib.h>

namespace {

constexpr int BUFFER_SIZE = 16384;

}  // namespace

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString& src, const QString& dst)
    : SlowFileOpFunc(src, dst)
{
}

bool FileUnpackFunc_Zip::run()
{
    // The target is the source itself: removing it would lose the source.
    if (targetIsAnInput())
        return false;
    const bool ok = unpackFile(m_TargetPath, m_SourcePath) && targetIsRegularFile();
    // What a failed unpack left is removed; a device or directory named as target stays.
    const QFileInfo target(m_TargetPath);
    if (!ok && (target.isSymLink() || target.isFile()))
        QFile::remove(m_TargetPath);
    return ok;
}

bool FileUnpackFunc_Zip::unpackFile(const QString& target, const QString& source)
{
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    gzFile in = gzopen(QFile::encodeName(source).constData(), "rb");
    if (!in)
        return false;
    gzrewind(in);
    std::vector<char> buffer(BUFFER_SIZE);
    for (;;) {
        const int n = gzread(in, buffer.data(), BUFFER_SIZE);
        if (n == 0) {
            // zlib reports a stream that ends early (a cut-off download) only here: gzread
            // just returns 0 as at a proper end.
            const bool complete = gzclose(in) == Z_OK;
            // A full disk may only show when the last buffered bytes go out.
            const bool flushed = out.flush();
            out.close();
            return complete && flushed && out.error() == QFileDevice::NoError;
        }
        if (n < 0 || out.write(buffer.data(), n) != n) {
            gzclose(in);
            return false;
        }
    }
}

#include "fileunpackfunc_zip.h"

#include "writewholefile.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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
    return unpackFile(m_TargetPath, m_SourcePath) && targetIsRegularFile();
}

bool FileUnpackFunc_Zip::unpackFile(const QString& target, const QString& source)
{
    gzFile in = gzopen(QFile::encodeName(source).constData(), "rb");
    if (!in)
        return false;
    // The target is made new by this write, private until it is put in place: the staging name
    // lies in a directory others may write, and whatever stands there (a link to a file of
    // theirs or of the runner's) is never opened.
    const QByteArray targetName = QFile::encodeName(target);
    const int out = ::open(targetName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        qDebug() << "Cannot create" << target << std::strerror(errno);
        gzclose(in);
        return false;
    }
    struct stat made = {};
    bool ok = ::fstat(out, &made) == 0;
    std::vector<char> buffer(BUFFER_SIZE);
    while (ok) {
        const int n = gzread(in, buffer.data(), BUFFER_SIZE);
        if (n == 0)
            break;
        ok = n > 0 && binpatch::writeAll(out, reinterpret_cast<const uint8_t*>(buffer.data()), size_t(n));
    }
    // zlib reports a stream that ends early (a cut-off download) only here: gzread just returns 0
    // as at a proper end.
    if (gzclose(in) != Z_OK)
        ok = false;
    if (::close(out) != 0)
        ok = false;
    if (!ok) {
        // What this write left goes, and only that: the name may hold something else by now.
        struct stat now;
        if (::lstat(targetName.constData(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
            ::unlink(targetName.constData());
    }
    return ok;
}

/*
 * Computes the SHA-512 of a file by reading it through a POSIX descriptor in 256 KiB blocks into
 * an OpenSSL digest context, then hex-encodes the result. Fd and the unique_ptr with MdCtxFree
 * release the descriptor and the context on every return path.
 */
#include "sha512digest.h"

#include <QFile>

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Large enough that the per-read overhead vanishes against hashing, small enough to stay in L2.
constexpr size_t BLOCK_SIZE = 256 * 1024;

struct MdCtxFree
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Fd
{
public:
    explicit Fd(int fd)
        : m_Fd(fd)
    {
    }
    ~Fd()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_Fd; }

private:
    int m_Fd;
};

}  // namespace

DigestResult sha512OfFile(const QString& path, QString* hexOut, LinkAtPath link)
{
    // O_NOFOLLOW makes the open fail when the final path component is a link; O_NONBLOCK keeps a
    // FIFO from blocking the open while it waits for a writer.
    const int noFollow = link == LinkAtPath::Refuse ? O_NOFOLLOW | O_NONBLOCK : 0;
    Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | noFollow));
    if (fd.get() < 0)
        return DigestResult::OpenFailed;
    struct stat st;
    // fstat looks at the opened descriptor, so the object checked is the one that will be read.
    if (link == LinkAtPath::Refuse && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        return DigestResult::OpenFailed;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1)
        return DigestResult::ReadFailed;

    std::vector<unsigned char> buffer(BLOCK_SIZE);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // read returns 0 only at end of file; EINTR is retried, and other errors end with
        // ReadFailed.
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return DigestResult::ReadFailed;
        }
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), size_t(n)) != 1)
            return DigestResult::ReadFailed;
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return DigestResult::ReadFailed;
    if (hexOut)
        *hexOut = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
    return DigestResult::Ok;
}

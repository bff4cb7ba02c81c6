#include "streamdigest.h"

#include <QRunnable>
#include <QThreadPool>

#include <openssl/evp.h>

// The hash context of one stream. Only the one job in flight touches it; the pool's queue and
// the queued report hand it from thread to thread.
struct StreamDigestState
{
    StreamDigestState()
        : ctx(EVP_MD_CTX_new())
    {
        ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1;
    }
    ~StreamDigestState() { EVP_MD_CTX_free(ctx); }
    StreamDigestState(const StreamDigestState&) = delete;
    StreamDigestState& operator=(const StreamDigestState&) = delete;

    EVP_MD_CTX* ctx;
    bool ok;
};

namespace {

// Carries one job's report to the GUI thread. Made on the GUI thread, emitted and deleted on the
// pool thread once the report has left, as the work objects of asynchronous tasks are.
class DigestReport : public QObject
{
    Q_OBJECT

signals:
    void hashed(quint64 stream, bool last, QString hex);
};

class DigestJob : public QRunnable
{
public:
    DigestJob(std::shared_ptr<StreamDigestState> state, QList<QByteArray> chunks, bool last, quint64 stream,
              DigestReport* report)
        : m_State(std::move(state))
        , m_Chunks(std::move(chunks))
        , m_Last(last)
        , m_Stream(stream)
        , m_Report(report)
    {
        setAutoDelete(true);
    }
    ~DigestJob() override { delete m_Report; }

    void run() override
    {
        for (const QByteArray& chunk : qAsConst(m_Chunks)) {
            if (m_State->ok)
                m_State->ok = EVP_DigestUpdate(m_State->ctx, chunk.constData(), size_t(chunk.size())) == 1;
        }
        // Drop the chunks here, not on the GUI thread.
        m_Chunks.clear();
        QString hex;
        if (m_Last && m_State->ok) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            if (EVP_DigestFinal_ex(m_State->ctx, digest, &length) == 1)
                hex = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
        }
        emit m_Report->hashed(m_Stream, m_Last, hex);
    }

private:
    std::shared_ptr<StreamDigestState> m_State;
    QList<QByteArray> m_Chunks;
    bool m_Last;
    quint64 m_Stream;
    DigestReport* m_Report;
};

}  // namespace

StreamDigest::StreamDigest(QObject* parent)
    : QObject(parent)
    , m_PendingBytes(0)
    , m_Stream(0)
    , m_Busy(false)
    , m_Closed(false)
    , m_Failed(false)
    , m_Done(false)
{
    restart();
}

StreamDigest::~StreamDigest() = default;

void StreamDigest::restart()
{
    ++m_Stream;
    // Made with the stream's first job: a download that is restarted before it got far costs
    // no hash context.
    m_State.reset();
    m_Pending.clear();
    m_PendingBytes = 0;
    m_Busy = false;
    m_Closed = false;
    m_Failed = false;
    m_Done = false;
    m_Hex.clear();
}

void StreamDigest::add(const QByteArray& chunk)
{
    if (m_Failed || m_Closed || chunk.isEmpty())
        return;
    m_Pending.append(chunk);
    m_PendingBytes += chunk.size();
    if (m_PendingBytes > MAX_PENDING) {
        m_Failed = true;
        m_Pending.clear();
        m_PendingBytes = 0;
        return;
    }
    if (!m_Busy && m_PendingBytes >= JOB_BYTES)
        startJob();
}

void StreamDigest::close()
{
    if (m_Failed || m_Closed)
        return;
    m_Closed = true;
    if (!m_State && m_PendingBytes <= INLINE_BYTES) {
        StreamDigestState state;
        for (const QByteArray& chunk : qAsConst(m_Pending))
            state.ok = state.ok && EVP_DigestUpdate(state.ctx, chunk.constData(), size_t(chunk.size())) == 1;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!state.ok || EVP_DigestFinal_ex(state.ctx, digest, &length) != 1) {
            m_Failed = true;
            emit done();
            return;
        }
        m_Pending.clear();
        m_PendingBytes = 0;
        m_Hex = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
        m_Done = true;
        emit done();
        return;
    }
    if (!m_Busy)
        startJob();
}

void StreamDigest::startJob()
{
    if (!m_State) {
        m_State = std::make_shared<StreamDigestState>();
        if (!m_State->ok) {
            m_Failed = true;
            m_Pending.clear();
            m_PendingBytes = 0;
            if (m_Closed)
                emit done();
            return;
        }
    }
    m_Busy = true;
    auto* report = new DigestReport;
    connect(report, &DigestReport::hashed, this, &StreamDigest::onJobDone, Qt::QueuedConnection);
    QList<QByteArray> chunks;
    chunks.swap(m_Pending);
    m_PendingBytes = 0;
    QThreadPool::globalInstance()->start(new DigestJob(m_State, std::move(chunks), m_Closed, m_Stream, report));
}

void StreamDigest::onJobDone(quint64 stream, bool last, QString hex)
{
    if (stream != m_Stream || m_Failed)
        return;
    m_Busy = false;
    if (last) {
        if (hex.isEmpty()) {
            m_Failed = true;
            emit done();
            return;
        }
        m_Hex = hex;
        m_Done = true;
        emit done();
        return;
    }
    // Enough chunks came meanwhile, or a close() after this job had started: the next job takes
    // them and, when closed, finishes the digest.
    if (m_Closed || m_PendingBytes >= JOB_BYTES)
        startJob();
}

#include "streamdigest.moc"

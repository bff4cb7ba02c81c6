#include "downloadtaskspecification.h"

#include "booltext.h"
#include "globals.h"
#include "streamdigest.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopedValueRollback>

namespace {

// The most taken from the reply at once: one write to the file, one piece for the digest. Large
// enough that a small file goes in one write, small enough to stay in the cache between the copy
// out of the reply, the write and the hashing.
constexpr qint64 CHUNK_SIZE = 256 * 1024;

// Bytes the network stack may hold for one reply before it stops reading the socket and waits
// for us to drain. Left unbounded, its thread reads far ahead of the file writes: the buffered
// body grows to many megabytes of freshly allocated memory, and copying it out of memory that
// has long left the cache costs more than writing the file. A small bound keeps the data in
// the cache and the memory per download flat, and still lets the network thread keep the
// socket busy while we write.
constexpr qint64 REPLY_BUFFER_SIZE = 256 * 1024;

}  // namespace

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager* manager, const QString& relUrl, int version,
                                                     const QString& localFile, qint64 expectedSize, QObject* parent,
                                                     qreal weight)
    : TaskSpecification(parent, weight)
    , m_Manager(manager)
    , m_Reply(nullptr)
    , m_StallCount(0)
    , m_RelUrl(relUrl)
    , m_Version(version)
    , m_File(localFile)
    , m_RetryCount(0)
    , m_LastReported(0)
    , m_Total(expectedSize)
    , m_ExpectedSize(expectedSize)
    , m_Received(0)
    , m_SizeLimit(PRODUCT_INI_SIZE_LIMIT)
    , m_Attempt(0)
    , m_Digest(nullptr)
    , m_AwaitingDigest(false)
    , m_InReplySignal(0)
{
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    if (m_Reply)
        dropReply();
    // A download that never completed leaves nothing behind.
    if (m_File.isOpen()) {
        m_File.close();
        m_File.remove();
    }
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_RelUrl;
    emit message(QString("Downloading %1").arg(m_RelUrl));
    m_TaskState = Running;
    startDownload();
}

void DownloadTaskSpecification::startDownload()
{
    ++m_Attempt;
    if (m_Digest)
        m_Digest->restart();
    m_WrittenStamp = FileStamp();
    // Unbuffered: every chunk goes to the file in one write, with no copy into a file buffer.
    if (!m_File.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        emit error(QString("Unable to create file %1 for saving").arg(m_File.fileName()));
        fail();
        return;
    }
    m_Url = fileServerUrl(m_Version, m_RelUrl);
    QNetworkRequest request(m_Url);
    qDebug() << "Requesting download of" << m_Url.toDisplayString(QUrl::RemoveUserInfo);
    m_Reply = m_Manager->get(request);
    if (!m_Reply) {
        m_File.close();
        m_File.remove();
        emit error("Download failed to initialize");
        fail();
        return;
    }
    if (m_Reply->isRunning()) {
        m_Reply->setReadBufferSize(REPLY_BUFFER_SIZE);
        connect(m_Reply, &QNetworkReply::downloadProgress, this, &DownloadTaskSpecification::onDownloadProgress);
        connect(m_Reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
        connect(m_Reply, &QNetworkReply::finished, this, &DownloadTaskSpecification::onDownloadFinished);
        connect(m_Reply, &QNetworkReply::metaDataChanged, this, &DownloadTaskSpecification::onMetaDataChanged);
    } else {
        retry(withoutCredentials(m_Reply->errorString()));
    }
}

void DownloadTaskSpecification::reset()
{
    abortDownload();
    m_RetryCount = 0;
    TaskSpecification::reset();
}

void DownloadTaskSpecification::getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active)
{
    *received = quint64(m_Received);
    *total = m_Total < 0 ? 0 : quint64(m_Total);
    *delta = quint64(m_Received - m_LastReported);
    m_LastReported = m_Received;
    if (m_TaskState != Running || !m_Reply)
        return;
    const int stalled = m_StallCount++;
    if (stalled < STALL_POLLS)
        *active = true;
    else
        retry(QString("file %1 timed out").arg(m_RelUrl));
}

void DownloadTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (m_TaskState != Running)
        return;
    abortDownload();
    markCancelled();
}

void DownloadTaskSpecification::onOtherTaskCancelledImpl(TaskSpecification*)
{
    if (m_Reply) {
        emit message(QString("Abort downloading %1").arg(m_RelUrl));
        abortDownload();
    }
    fail();
}

void DownloadTaskSpecification::downloadFinished()
{
    qDebug() << "Download finished:" << m_RelUrl << m_File.fileName() << boolText(m_File.isOpen())
             << boolText(m_File.exists());
    // Something else removed the file between its close and now: fetch it again.
    if (!m_File.exists()) {
        retryLater(QString("Downloaded file %1 disappeared").arg(m_File.fileName()));
        return;
    }
    if (m_Digest && !m_Digest->isDone() && !m_Digest->failed()) {
        m_AwaitingDigest = true;
        return;
    }
    finishDownload();
}

void DownloadTaskSpecification::finishDownload()
{
    emit message(QString("Downloading %1 finished").arg(m_RelUrl));
    finish();
}

void DownloadTaskSpecification::onDigestDone()
{
    if (!m_AwaitingDigest || m_TaskState != Running)
        return;
    m_AwaitingDigest = false;
    finishDownload();
}

void DownloadTaskSpecification::digestWhileWriting()
{
    if (m_Digest)
        return;
    m_Digest = new StreamDigest(this);
    connect(m_Digest, &StreamDigest::done, this, &DownloadTaskSpecification::onDigestDone);
}

bool DownloadTaskSpecification::writtenDigest(QString* hex, FileStamp* stamp) const
{
    if (!m_Digest || !m_Digest->isDone() || !m_WrittenStamp.valid)
        return false;
    *hex = m_Digest->hex();
    *stamp = m_WrittenStamp;
    return true;
}

void DownloadTaskSpecification::onDownloadProgress(qint64, qint64 bytesTotal)
{
    if (bytesTotal > 0 && m_Total == -1)
        m_Total = bytesTotal;
}

void DownloadTaskSpecification::onReadyRead()
{
    const QScopedValueRollback<int> inSignal(m_InReplySignal, m_InReplySignal + 1);
    readAvailable();
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!m_Reply)
        return;
    const QVariant status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isNull())
        return;
    const int code = status.toInt();
    if (code != 200)
        retryLater(QString("%1 returned %2").arg(m_RelUrl).arg(code));
}

bool DownloadTaskSpecification::readAvailable()
{
    if (!m_Reply)
        return true;
    const qint64 limit = sizeLimit();
    do {
        m_StallCount = 0;
        const qint64 available = m_Reply->bytesAvailable();
        if (available == 0)
            return true;
        // A fresh array for each chunk: the digest's pool job keeps it while it hashes.
        QByteArray chunk(int(qMin(available, CHUNK_SIZE)), Qt::Uninitialized);
        const qint64 n = m_Reply->read(chunk.data(), chunk.size());
        if (n == 0)
            return true;
        if (n < 0) {
            retryLater(withoutCredentials(m_Reply->errorString()));
            return false;
        }
        if (n > limit - m_Received) {
            retryLater(QString("%1 is larger than %2 bytes").arg(m_RelUrl).arg(limit));
            return false;
        }
        chunk.truncate(int(n));
        const qint64 written = m_File.write(chunk);
        if (written < 0) {
            retryLater(m_File.errorString());
            return false;
        }
        if (written < n) {
            retryLater(QString("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                           .arg(m_File.fileName())
                           .arg(n)
                           .arg(written));
            return false;
        }
        if (m_Digest)
            m_Digest->add(chunk);
        m_Received += written;
        if (m_Total > 0)
            setProgress(qMin(qreal(m_Received) / qreal(m_Total), qreal(1.0)));
    } while (m_Reply);
    return true;
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!m_Reply)
        return;
    const QScopedValueRollback<int> inSignal(m_InReplySignal, m_InReplySignal + 1);
    if (m_Reply->error() != QNetworkReply::NoError) {
        if (m_Reply->error() == QNetworkReply::AuthenticationRequiredError)
            m_Reply->close();
        retryLater(withoutCredentials(m_Reply->errorString()));
        return;
    }
    if (!readAvailable())
        return;
    // Under load Qt 5 can end a reply whose connection closed mid-body as if it were complete;
    // a body shorter than the length the server announced must not pass as a download.
    const QVariant announced = m_Reply->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && m_Received != announced.toLongLong()) {
        retryLater(QString("%1 has %2 bytes instead of %3").arg(m_RelUrl).arg(m_Received).arg(announced.toLongLong()));
        return;
    }
    disconnect(m_Reply, nullptr, this, nullptr);
    m_Reply->close();
    m_Reply->deleteLater();
    m_Reply = nullptr;
    // A full disk may only show when the last buffered bytes go out.
    const bool flushed = m_File.flush();
    // Stamped through the open file: what the check later finds under this name is only
    // vouched for when it is still this very file, unchanged.
    if (flushed && m_Digest && !m_Digest->failed())
        m_WrittenStamp = sealWrittenFile(m_File.handle());
    m_File.close();
    if (!flushed || m_File.error() != QFileDevice::NoError) {
        // Removing the file clears its error; the reason has to be taken first.
        const QString reason = m_File.errorString();
        m_File.remove();
        retryLater(reason);
        return;
    }
    if (m_Digest)
        m_Digest->close();
    downloadFinished();
}

void DownloadTaskSpecification::onOtherDownloadFinished(QNetworkReply*)
{
    disconnect(m_Manager, nullptr, this, nullptr);
    if (!m_Reply)
        startDownload();
}

void DownloadTaskSpecification::abortDownload()
{
    if (m_Reply)
        dropReply();
    m_StallCount = 0;
    if (m_File.isOpen()) {
        m_File.close();
        m_File.remove();
    }
    m_LastReported = 0;
    m_Total = m_ExpectedSize;
    m_Received = 0;
    m_AwaitingDigest = false;
    m_WrittenStamp = FileStamp();
    if (m_Digest)
        m_Digest->restart();
    setProgress(0);
}

void DownloadTaskSpecification::dropReply()
{
    QNetworkReply* reply = m_Reply;
    m_Reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    // Deleted now rather than at the deferred delete, so that an endless body stops being
    // buffered at once: the reply's destructor ends its request. Not abort(): it reports the
    // reply ended with an error, and what the network thread has already queued for the reply
    // (its end, when the answer was complete by then) would still arrive and report a second
    // one, which Qt refuses with a warning. A deleted reply gets nothing more. Inside one of the
    // reply's own signals it has to outlive the emission, and goes with the deferred delete.
    if (m_InReplySignal > 0)
        reply->deleteLater();
    else
        delete reply;
}

bool DownloadTaskSpecification::retry(const QString& reason)
{
    abortDownload();
    emit message(reason);
    if (m_RetryCount < MAX_RETRIES) {
        ++m_RetryCount;
        startDownload();
        return true;
    }
    emit message(QString("Unable to download %1").arg(m_RelUrl));
    m_File.remove();
    fail();
    return false;
}

void DownloadTaskSpecification::retryLater(const QString& reason)
{
    // Called from the reply's own signals. The network stack does not take an abort or a new
    // request from inside them well (a later request on the manager may never get its data),
    // so take no more data from this reply now and retry once control is back in the event
    // loop. A cancel, reset, failure or retry in between ends or replaces this attempt, and
    // then nothing happens here.
    if (m_Reply)
        disconnect(m_Reply, nullptr, this, nullptr);
    const quint64 attempt = m_Attempt;
    QMetaObject::invokeMethod(
        this,
        [this, attempt, reason] {
            if (m_TaskState == Running && m_Attempt == attempt)
                retry(reason);
        },
        Qt::QueuedConnection);
}

QString DownloadTaskSpecification::withoutCredentials(const QString& text) const
{
    if (m_Url.userInfo().isEmpty())
        return text;
    const QString safe = m_Url.toDisplayString(QUrl::RemoveUserInfo);
    QString result = text;
    for (const QString& form : {m_Url.toString(), QString::fromUtf8(m_Url.toEncoded()), m_Url.toDisplayString()})
        result.replace(form, safe);
    // Whatever form the text used, the password itself never goes out.
    if (!m_Url.password().isEmpty())
        result.replace(m_Url.password(), "***");
    return result;
}

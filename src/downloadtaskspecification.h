#pragma once

#include "filestamp.h"
#include "taskspecification.h"

#include <QFile>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class StreamDigest;

// Fetches one file of the target version with one HTTP GET and streams the body into a local
// file. A failed attempt starts again from byte 0, five attempts in all. The engine's periodic
// getDownloadProgress() poll drives the stall time-out: 15 polls without data restart the
// attempt. A body that grows past its expected size (or, without one, past the size limit)
// is never written further: the attempt is retried.
//
// A failure found inside one of the reply's own signals (status, data, end of the reply, the
// final flush, the file's check) is retried one event-loop turn later: the new request never
// starts from within the old reply's signal handler. The two other retries run at once: the
// stall time-out's, which comes from the engine's poll and so from no reply's signal, and the
// one for a reply that ended inside get(), before any of its signals was connected.
class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    // Ceilings for downloads whose size is not known in advance.
    static constexpr qint64 PRODUCT_INI_SIZE_LIMIT = 32 * 1024 * 1024;
    static constexpr qint64 SIGNATURE_SIZE_LIMIT = 64 * 1024;
    static constexpr int MAX_RETRIES = 4;
    static constexpr int STALL_POLLS = 15;

    DownloadTaskSpecification(QNetworkAccessManager* manager, const QString& relUrl, int version,
                              const QString& localFile, qint64 expectedSize, QObject* parent, qreal weight);
    ~DownloadTaskSpecification() override;

    void execute() override;
    void reset() override;
    void getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active) override;
    void cancel() override;
    void onOtherTaskCancelledImpl(TaskSpecification* other) override;
    virtual void downloadFinished();

    // The most bytes accepted when the expected size is -1 (default PRODUCT_INI_SIZE_LIMIT).
    void setSizeLimit(qint64 limit) { m_SizeLimit = limit; }
    qint64 sizeLimit() const { return m_ExpectedSize >= 0 ? m_ExpectedSize : m_SizeLimit; }

    QString fileName() const { return m_File.fileName(); }
    int retryCount() const { return m_RetryCount; }

    // Hash the body on the pool as it is written, so that the file's check need not read it
    // back. Call before execute(); the download then finishes once its digest is known.
    void digestWhileWriting();
    // The SHA-512 of what the finished download wrote, and the stamp of the file as it was left;
    // false when there is none (not asked for, hashing gave up, or a file system that cannot
    // vouch for the file).
    bool writtenDigest(QString* hex, FileStamp* stamp) const;

public slots:
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();
    void onOtherDownloadFinished(QNetworkReply* reply);
    void onDigestDone();

private:
    void startDownload();
    bool retry(const QString& reason);
    void retryLater(const QString& reason);
    void abortDownload();
    void dropReply();
    bool readAvailable();
    void finishDownload();
    // Error texts of the network stack quote the URL; never pass on credentials from it.
    QString withoutCredentials(const QString& text) const;

    QNetworkAccessManager* m_Manager;
    QNetworkReply* m_Reply;
    int m_StallCount;
    QString m_RelUrl;
    int m_Version;
    QFile m_File;
    int m_RetryCount;
    qint64 m_LastReported;
    qint64 m_Total;
    qint64 m_ExpectedSize;
    qint64 m_Received;
    qint64 m_SizeLimit;
    QUrl m_Url;
    // Counts the attempts started, so that a deferred retry can tell whether its attempt is
    // still the current one.
    quint64 m_Attempt;
    StreamDigest* m_Digest;
    FileStamp m_WrittenStamp;
    bool m_AwaitingDigest;
    // Set while one of the reply's signals runs code of ours that reports (progress, texts):
    // whoever hears the report may drop the attempt, and the reply must outlive its emission.
    int m_InReplySignal;
};

#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

#include <memory>

struct StreamDigestState;

// The SHA-512 digest of a stream of chunks, computed on Qt's global pool while the stream goes
// on: the thread that produces the chunks (the GUI thread, writing a download) pays nothing for
// hashing. The chunks of one stream are hashed in order by one pool job at a time; a job starts
// once JOB_BYTES have gathered, or at close(), and takes all chunks that arrived meanwhile, so a
// small stream costs one job. A stream that ends with at most INLINE_BYTES in all, before any
// job, is hashed at close() on the calling thread instead: starting a job and taking its report
// costs more than hashing that little. Lives on the GUI thread; a job reports back only through a
// queued signal, like the work of an asynchronous task.
//
// When hashing falls behind by more than MAX_PENDING bytes the digest gives up instead of
// holding more of the stream in memory: failed() turns true and nothing more is computed.
class StreamDigest : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 JOB_BYTES = 512 * 1024;
    static constexpr qint64 INLINE_BYTES = 128 * 1024;
    static constexpr qint64 MAX_PENDING = 32 * 1024 * 1024;

    explicit StreamDigest(QObject* parent = nullptr);
    ~StreamDigest() override;

    // Starts a new stream; whatever an earlier stream's jobs still report is ignored.
    void restart();
    void add(const QByteArray& chunk);
    // No more chunks: done() follows once every chunk is hashed, or once hashing failed; for a
    // stream hashed on the calling thread, before close() returns.
    void close();

    bool failed() const { return m_Failed; }
    bool isDone() const { return m_Done; }
    // 128 lower-case hex digits; valid once done.
    QString hex() const { return m_Hex; }

signals:
    void done();

private:
    void startJob();
    void onJobDone(quint64 stream, bool last, QString hex);

    std::shared_ptr<StreamDigestState> m_State;
    QList<QByteArray> m_Pending;
    qint64 m_PendingBytes;
    quint64 m_Stream;
    bool m_Busy;
    bool m_Closed;
    bool m_Failed;
    bool m_Done;
    QString m_Hex;
};

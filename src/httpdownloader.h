#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>

class QNetworkReply;

// Performs one HTTP GET on a thread of its own, with a network manager that lives on that
// thread, and hands the body back by download_available. The body is read on the download
// thread, where the reply lives; the signal reaches receivers on other threads queued.
class HTTPDownloader : public QThread
{
    Q_OBJECT

public:
    // Bodies above this size are refused (an empty body is delivered instead): a version reply is
    // a few hundred bytes, and the server must not be able to make us buffer without bound.
    static constexpr qint64 MAX_BODY_SIZE = 64 * 1024;

    explicit HTTPDownloader(const QNetworkRequest& request);
    ~HTTPDownloader() override;

    // Ends the thread's event loop, and with it the request, and waits for the thread.
    void stop();

signals:
    // The reply body, or an empty byte array on any network or HTTP error.
    void download_available(QByteArray body);

protected:
    void run() override;

public slots:
    virtual void on_downloadFinished(QNetworkReply* reply);

private:
    QNetworkRequest m_request;
};

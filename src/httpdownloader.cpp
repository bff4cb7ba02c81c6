#include "httpdownloader.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

HTTPDownloader::HTTPDownloader(const QNetworkRequest& request)
    : m_request(request)
{
    // A thread still running when the application object goes away would be destroyed while
    // running; stop it while the application is still whole.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &HTTPDownloader::stop);
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

HTTPDownloader::~HTTPDownloader()
{
    stop();
}

void HTTPDownloader::stop()
{
    if (QThread::currentThread() == this)
        return;
    quit();
    wait();
}

void HTTPDownloader::run()
{
    auto manager = std::make_unique<QNetworkAccessManager>();
    // Direct: the reply is read here, on the thread that owns it.
    connect(manager.get(), &QNetworkAccessManager::finished, this, &HTTPDownloader::on_downloadFinished,
            Qt::DirectConnection);
    QNetworkReply* reply = manager->get(m_request);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if (received > MAX_BODY_SIZE || total > MAX_BODY_SIZE)
            reply->abort();
    });
    exec();
    // Deleting the manager deletes a reply that is still running, which aborts it.
    manager.reset();
}

void HTTPDownloader::on_downloadFinished(QNetworkReply* reply)
{
    QByteArray body;
    if (reply->error() == QNetworkReply::NoError && reply->bytesAvailable() <= MAX_BODY_SIZE)
        body = reply->readAll();
    emit download_available(body);
    reply->deleteLater();
    quit();
}

// Starts a version query through the HTTP proxy on 127.0.0.1:<argv[1]> and, once the server has
// logged the request in the file <argv[2]>, quits the event loop while the query is still
// pending; the test checks that the process ends cleanly.
#include "updatechecker.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(QByteArray(argv[1]).toUShort())));
    auto* checker = new UpdateChecker(&app);
    QObject::connect(checker, &UpdateChecker::update_available, [] { std::puts("unexpected result"); });
    checker->check();
    std::puts("request sent");
    std::fflush(stdout);
    const QString serverLog = QString::fromLocal8Bit(argv[2]);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QFileInfo(serverLog).size() > 0)
            QCoreApplication::quit();
    });
    poll.start(10);
    QTimer::singleShot(20000, &app, [] { QCoreApplication::exit(3); });
    return app.exec();
}

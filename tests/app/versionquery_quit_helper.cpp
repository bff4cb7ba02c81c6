// Starts a version query through the HTTP proxy on 127.0.0.1:<argv[1]>, then quits the event
// loop while the query is still pending; the test checks that the process ends cleanly.
#include "updatechecker.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(QByteArray(argv[1]).toUShort())));
    auto* checker = new UpdateChecker(&app);
    QObject::connect(checker, &UpdateChecker::update_available, [] { std::puts("unexpected result"); });
    checker->check();
    std::puts("request sent");
    std::fflush(stdout);
    QTimer::singleShot(1000, &app, &QCoreApplication::quit);
    return app.exec();
}

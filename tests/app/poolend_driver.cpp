// Ends the program's pool work the way the updater does once its event loop has ended, with the
// update log set up as the updater sets it up, for tst_updateengine:
//   DRIVER_POOL=ends    one pool job that logs "pool work done" and ends
//   DRIVER_POOL=stuck   one pool job that never ends
//   DRIVER_WAIT_MS      the bound given for the end (default: the updater's own)
// The end is called with exit code 7. Prints "logfile=<path>" first and "returned" when the end
// came back, on stdout, not through the log.
#include "updateengine.h"
#include "updatelogfile.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThreadPool>

#include <cstdio>

int main(int argc, char* argv[])
{
    UpdateLogFile* log = UpdateLogFile::instance();
    qInstallMessageHandler(logMessageHandler);
    QCoreApplication app(argc, argv);
    std::printf("logfile=%s\n", qPrintable(log->fileName()));
    std::fflush(stdout);

    static QSemaphore never;
    if (qEnvironmentVariable("DRIVER_POOL") == "stuck")
        QThreadPool::globalInstance()->start([] { never.acquire(); });
    else
        QThreadPool::globalInstance()->start([] { qDebug("pool work done"); });
    const int waitMs = qEnvironmentVariableIsSet("DRIVER_WAIT_MS") ? qEnvironmentVariableIntValue("DRIVER_WAIT_MS")
                                                                   : UpdateEngine::POOL_END_WAIT_MS;
    UpdateEngine::endPoolWork(7, waitMs);
    std::printf("returned\n");
    std::fflush(stdout);
    log->close();
    return 0;
}

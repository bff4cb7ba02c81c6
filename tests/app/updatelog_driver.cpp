// Runs the update log the way the updater does (object first, then the handler, then the
// application) and logs what the environment asks for, for tst_updatelogfile:
//   DRIVER_TEXT      one debug line with this text
//   DRIVER_THREADS   pool threads that each log DRIVER_LINES debug lines at the same time
//   DRIVER_FATAL     end with a fatal message
// Prints "logfile=<path>" (empty when no log file is open) on stdout, not through the log.
#include "updatelogfile.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <cstdio>

int main(int argc, char* argv[])
{
    UpdateLogFile* log = UpdateLogFile::instance();
    qInstallMessageHandler(logMessageHandler);
    QCoreApplication app(argc, argv);
    std::printf("logfile=%s\n", qPrintable(log->fileName()));
    std::fflush(stdout);

    const int threads = qEnvironmentVariableIntValue("DRIVER_THREADS");
    const int lines = qEnvironmentVariableIntValue("DRIVER_LINES");
    QThreadPool::globalInstance()->setMaxThreadCount(qMax(threads, 1));
    for (int t = 0; t < threads; ++t) {
        QThreadPool::globalInstance()->start([t, lines] {
            for (int i = 0; i < lines; ++i)
                qDebug("thread %d line %d of a line that is long enough to be torn if writes interleaved", t, i);
        });
    }
    QThreadPool::globalInstance()->waitForDone();

    if (qEnvironmentVariableIsSet("DRIVER_TEXT"))
        qDebug("%s", qPrintable(qEnvironmentVariable("DRIVER_TEXT")));
    if (qEnvironmentVariableIsSet("DRIVER_FATAL"))
        qFatal("the last words");
    log->close();
    qDebug("after close");
    return 0;
}

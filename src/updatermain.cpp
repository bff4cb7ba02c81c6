#include "updatermain.h"

#include "allocatortuning.h"
#include "configuration.h"
#include "globals.h"
#include "mainwindow.h"
#include "protobufhelper.h"
#include "singleinstancechecker.h"
#include "terminationsignalwatcher.h"
#include "updatechecker.h"
#include "updateengine.h"
#include "updatelogfile.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QThreadPool>
#include <QTimer>
#include <QTranslator>

#include <memory>

namespace {
const int START_DELAY_MS = 2000;

// Leftovers of earlier updates: old Qt 4 libraries, "_old_" copies of replaced files here and in
// the plug-in directories, and the "old" directory once it is empty.
void removeLeftovers(const QString& dir)
{
    UpdateEngine::removeQt4Files(dir);
    UpdateEngine::removeOldFiles(dir);
    for (const char* sub : {"/old", "/imageformats", "/accessible", "/sqldrivers"})
        UpdateEngine::removeOldFiles(dir + sub);
    QDir().rmdir(dir + "/old");
    qDebug() << "Removing old files done";
}
}  // namespace

int updaterMain(int argc, char* argv[])
{
    keepFreedMemoryForReuse();
    initProtobuf();
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    UpdateLogFile::instance();
    qInstallMessageHandler(logMessageHandler);

    QApplication app(argc, argv);
    // Until the window is connected, a signal waits in the watcher for the event loop.
    TerminationSignalWatcher terminationSignals;
    const QString dir = applicationDir();
    qDebug() << "Quillfern updater started";
    removeLeftovers(dir);

    // The name is taken before anything else is built, so that of two updaters started together
    // exactly one goes on; the other hands "#" to it and ends.
    auto guard = std::make_unique<SingleInstanceChecker>();
    if (guard->handOverToRunningInstance("#")) {
        qDebug() << "Detected other instance running, aborting";
        return 0;
    }

    const QString locale = QLocale::system().name();
    QTranslator updateTranslator;
    updateTranslator.load(dir + "/translations/update_" + locale);
    app.installTranslator(&updateTranslator);
    QTranslator qtTranslator;
    qtTranslator.load(dir + "/translations/qt_" + locale);
    app.installTranslator(&qtTranslator);

    Configuration config;
    MainWindow window(&config, guard.release());
    QObject::connect(&terminationSignals, &TerminationSignalWatcher::terminationRequested, &window,
                     &MainWindow::onTerminationRequested);

    int exitCode = 1;
    if (!config.parseCommandLineOptions()) {
        qWarning() << "Failed to parse command line options, aborting";
    } else {
        QTimer::singleShot(START_DELAY_MS, &window, &MainWindow::onStartUpdate);
        window.updateHeaderText();
        window.show();
        window.delete_force_update_files();
        exitCode = app.exec();

        // Pool work of the task tree may still run (a fatal error or a quit ends the loop at any
        // time); it reports into the tree and logs, so it ends before the tree and the log go.
        QThreadPool::globalInstance()->waitForDone();
        UpdateLogFile::instance()->close();
        shutdownProtobuf();
    }
    return exitCode;
}

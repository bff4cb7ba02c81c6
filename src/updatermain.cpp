#include "updatermain.h"

#include "allocatortuning.h"
#include "configuration.h"
#include "globals.h"
#include "installationlock.h"
#include "mainwindow.h"
#include "prepostinstalltaskspecification.h"
#include "protobufhelper.h"
#include "singleinstancechecker.h"
#include "terminationsignalwatcher.h"
#include "updatechecker.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "updatelogfile.h"
#include "workdir.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QThreadPool>
#include <QTimer>
#include <QTranslator>

#include <cstdlib>
#include <memory>

namespace {
const int START_DELAY_MS = 2000;
// Step two inherits the lock from step one; an updater that lets go of it before it starts step
// two instead is given this long to end.
const int HAND_OVER_LOCK_WAIT_MS = 10000;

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

// The installation this run works on: the updater's own directory, or, for step two running
// from its work directory, the installation that its session names (empty without a session:
// the engine refuses that run).
QString installationOfThisRun(bool* fromWorkDir)
{
    const QString here = applicationDir();
    *fromWorkDir = isOwnWorkDir(here);
    if (!*fromWorkDir)
        return here;
    QString qf3dir;
    if (UpdateIniData::get(nullptr, nullptr, nullptr, &qf3dir))
        return qf3dir;
    return QString();
}

// The updater that holds the installation is brought to the front where we can reach it: step
// two, running from the work directory that the installation's session names, listens under a
// name made from that path. One in another temporary directory is out of reach.
void bringInstallationHolderToFront(bool fromWorkDir)
{
    QString dir;
    if (fromWorkDir || !UpdateIniData::get(nullptr, nullptr, &dir, nullptr))
        return;
    const bool reached =
        SingleInstanceChecker::sendToRunningInstance("#", SingleInstanceChecker::serverNameFor(dir + "/update"));
    qDebug() << "Brought the updater in" << dir << "to the front" << (reached ? "true" : "false");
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

    // The name is taken before anything else is built, so that of two updaters started together
    // exactly one goes on; the other hands "#" to it and ends.
    auto guard = std::make_unique<SingleInstanceChecker>();
    if (guard->handOverToRunningInstance("#")) {
        qDebug() << "Detected other instance running, aborting";
        return 0;
    }

    // Taken before anything of the installation or its session is touched, and held until the
    // program ends (or hands over to the new updater), so that a second updater of the same
    // installation, started with another temporary or home directory or from step two's work
    // directory, never plans, cleans or replaces beside this one.
    auto lock = std::make_unique<InstallationLock>();
    bool fromWorkDir = false;
    const QString installation = installationOfThisRun(&fromWorkDir);
    // Shown in the window instead of starting the update: this run may not work on the
    // installation.
    QString lockFailure;
    if (!installation.isEmpty() && !lock->takeHandedOver(installation)) {
        switch (lock->acquire(installation, fromWorkDir ? HAND_OVER_LOCK_WAIT_MS : 0)) {
        case InstallationLock::Result::Taken:
            break;
        case InstallationLock::Result::HeldElsewhere:
            qDebug() << "Another updater is working on the installation" << installation << ", ending";
            if (!fromWorkDir) {
                bringInstallationHolderToFront(false);
                return 0;
            }
            // Step two was started to finish this session: that another updater has taken the
            // installation from under it is a failure the user has to hear of.
            lockFailure =
                QCoreApplication::translate("updaterMain", "Another updater is working on the installation %1.")
                    .arg(installation);
            break;
        case InstallationLock::Result::NoLocking:
            qDebug() << "The file system of" << installation
                     << "has no locks, going on without the installation lock:" << lock->failure();
            break;
        case InstallationLock::Result::Unusable:
            qDebug() << "The installation lock of" << installation << "cannot be used:" << lock->failure();
            lockFailure = QCoreApplication::translate("updaterMain",
                                                      "The installation cannot be locked against other updaters (%1).")
                              .arg(lock->failure());
            break;
        }
    }
    // Without the lock the directory may be another updater's to clean.
    if (lockFailure.isEmpty())
        removeLeftovers(dir);

    const QString locale = QLocale::system().name();
    QTranslator updateTranslator;
    updateTranslator.load(dir + "/translations/update_" + locale);
    app.installTranslator(&updateTranslator);
    QTranslator qtTranslator;
    qtTranslator.load(dir + "/translations/qt_" + locale);
    app.installTranslator(&qtTranslator);

    Configuration config;
    MainWindow window(&config, guard.release(), lock.release());
    QObject::connect(&terminationSignals, &TerminationSignalWatcher::terminationRequested, &window,
                     &MainWindow::onTerminationRequested);

    int exitCode = 1;
    if (!config.parseCommandLineOptions()) {
        qWarning() << "Failed to parse command line options, aborting";
    } else {
        if (lockFailure.isEmpty()) {
            QTimer::singleShot(START_DELAY_MS, &window, &MainWindow::onStartUpdate);
        } else {
            QTimer::singleShot(0, &window, [&window, lockFailure] {
                window.onAppendText(lockFailure);
                window.onFatalError(lockFailure);
            });
        }
        window.updateHeaderText();
        window.show();
        window.delete_force_update_files();
        exitCode = app.exec();

        // The tree's pool work ends before the tree and the log go.
        UpdateEngine::endPoolWork(exitCode);
        UpdateLogFile::instance()->close();
        shutdownProtobuf();
    }
    return exitCode;
}

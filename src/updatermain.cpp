#include "updatermain.h"

#include "allocatortuning.h"
#include "configuration.h"
#include "globals.h"
#include "installationlock.h"
#include "mainwindow.h"
#include "protobufhelper.h"
#include "rootonlytree.h"
#include "singleinstancechecker.h"
#include "terminationsignalwatcher.h"
#include "updatechecker.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "updatelogfile.h"
#include "username.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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

// The program-wide things that must be there before the application object: the allocator's
// behaviour, the protocol-buffer library, the meta-type the version query signals with, and the
// update log behind Qt's message handler.
void prepareProcess()
{
    keepFreedMemoryForReuse();
    initProtobuf();
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    UpdateLogFile::instance();
    qInstallMessageHandler(logMessageHandler);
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

// What taking the installation came to.
struct InstallationClaim
{
    // Held until the program ends (or hands over to the new updater); not held where there is
    // nothing to hold or the file system keeps no locks.
    std::unique_ptr<InstallationLock> lock = std::make_unique<InstallationLock>();
    // Why this run may not work on the installation; shown instead of starting the update.
    QString failure;
    // Another updater is at work on the installation: this run ends at once with 0.
    bool endNow = false;
};

// Who else may write a directory or file, as root's refusal names them.
QString otherWriterName(const OtherWriter& other)
{
    switch (other.kind) {
    case OtherWriter::Kind::Owner:
    case OtherWriter::Kind::User:
        return userName(uid_t(other.id));
    case OtherWriter::Kind::Group:
        return QCoreApplication::translate("updaterMain", "the members of group %1").arg(groupName(gid_t(other.id)));
    case OtherWriter::Kind::Everyone:
        return QCoreApplication::translate("updaterMain", "every user");
    case OtherWriter::Kind::None:
    case OtherWriter::Kind::Missing:
    case OtherWriter::Kind::TooDeep:
    case OtherWriter::Kind::UnreadableLink:
    case OtherWriter::Kind::Unreadable:
        break;
    }
    return QString();
}

// The entry that others may write, by its kind where a program opens it by name as a file
// without it being one.
QString otherWriterEntry(const OtherWriter& other)
{
    switch (other.fileType) {
    case S_IFIFO:
        return QCoreApplication::translate("updaterMain", "the FIFO %1").arg(other.path);
    case S_IFSOCK:
        return QCoreApplication::translate("updaterMain", "the socket %1").arg(other.path);
    case S_IFCHR:
    case S_IFBLK:
        return QCoreApplication::translate("updaterMain", "the device %1").arg(other.path);
    default:
        return other.path;
    }
}

QString notRootsAlone(const OtherWriter& other)
{
    switch (other.kind) {
    case OtherWriter::Kind::None:
        return QString();
    case OtherWriter::Kind::Unreadable:
        return QCoreApplication::translate("updaterMain",
                                           "Root updates only a tree that root alone may write, but who may write %1 "
                                           "cannot be read (%2). Nothing in the installation was made or changed.")
            .arg(other.path, QString::fromLocal8Bit(std::strerror(other.error)));
    case OtherWriter::Kind::Missing:
        return QCoreApplication::translate("updaterMain",
                                           "Root updates only a tree that root alone may write, but %1 does not exist "
                                           "and every user may make it. Nothing in the installation was made or "
                                           "changed.")
            .arg(other.path);
    case OtherWriter::Kind::UnreadableLink:
        return QCoreApplication::translate("updaterMain",
                                           "Root updates only a tree that root alone may write, but where the link %1 "
                                           "leads cannot be read in full. Nothing in the installation was made or "
                                           "changed.")
            .arg(other.path);
    case OtherWriter::Kind::TooDeep:
        return QCoreApplication::translate("updaterMain",
                                           "Root updates only a tree that root alone may write, but the tree goes on "
                                           "below %1, deeper than the %2 levels that root's check looks into. Nothing "
                                           "in the installation was made or changed.")
            .arg(other.path)
            .arg(other.id);
    case OtherWriter::Kind::Owner:
    case OtherWriter::Kind::User:
    case OtherWriter::Kind::Group:
    case OtherWriter::Kind::Everyone:
        break;
    }
    if (other.inherited) {
        return QCoreApplication::translate("updaterMain",
                                           "Root updates only a tree that root alone may write, but what is made in %1 "
                                           "may also be written by %2, as its default ACL gives. Nothing in the "
                                           "installation was made or changed.")
            .arg(other.path, otherWriterName(other));
    }
    return QCoreApplication::translate("updaterMain",
                                       "Root updates only a tree that root alone may write, but %1 may also be "
                                       "written by %2. Nothing in the installation was made or changed.")
        .arg(otherWriterEntry(other), otherWriterName(other));
}

// Root updates only installations that root alone may write. In another user's, or in one that
// a group or everyone may write too, it would work with root's rights in a tree that others
// control (their update.ini, their links, the commands it starts) and leave files of root's behind
// that they could no longer replace; one of them runs the update instead. The same holds for every
// directory and file below the top, where the update writes as much or which the client started
// at the end loads, for the way to them, where a writer could swap the whole tree once it has
// been looked at, and for the work directory that the new updater and the install commands are
// started from: step one makes it in the temporary directory, so that directory and the way to it
// must be root's alone; step two runs from it.
QString rootInOthersInstallation(const QString& installation, bool fromWorkDir)
{
    struct stat st;
    if (::geteuid() != 0 || ::stat(QFile::encodeName(installation).constData(), &st) != 0)
        return QString();
    RootOnlyTree check;
    OtherWriter other = check.directory(installation);
    if (other.kind == OtherWriter::Kind::Owner) {
        // A tree that root unpacked from an archive keeps its builder's owner: root's remedy then
        // is as likely to be taking the tree over.
        return QCoreApplication::translate("updaterMain",
                                           "The installation %1 belongs to %2. Run the updater as %2, or give the "
                                           "installation to root alone.")
            .arg(installation, userName(uid_t(other.id)));
    }
    if (other.kind == OtherWriter::Kind::Everyone && !other.inherited) {
        return QCoreApplication::translate("updaterMain",
                                           "The installation %1 may also be written by every user. "
                                           "Run the updater as one of them, not as root.")
            .arg(installation);
    }
    if (other.kind == OtherWriter::Kind::Group && !other.inherited) {
        return QCoreApplication::translate("updaterMain",
                                           "The installation %1 may also be written by the members "
                                           "of group %2. Run the updater as one of them.")
            .arg(installation, groupName(gid_t(other.id)));
    }
    // The lock file is not started or written, and the lock's own rules say whose may be used.
    if (other.kind == OtherWriter::Kind::None)
        other = check.tree(installation, INSTALL_LOCK_FILE_NAME);
    if (other.kind == OtherWriter::Kind::None && fromWorkDir)
        other = check.tree(applicationDir());
    if (other.kind != OtherWriter::Kind::None || fromWorkDir)
        return notRootsAlone(other);
    // Qt's temporary directory is the one TMPDIR names as it is found each time it is asked for:
    // where there is none yet, whoever makes it first decides where root's run works. The path is
    // looked at as it is named, links and all, for each of them can be made to lead elsewhere.
    const QByteArray named = qgetenv("TMPDIR");
    const QString temp = named.isEmpty() ? QStringLiteral("/tmp") : QFile::decodeName(named);
    if (QDir::tempPath().isEmpty()) {
        return QCoreApplication::translate("updaterMain",
                                           "Root updates only a tree that root alone may write, but the temporary "
                                           "directory %1 does not exist. Nothing in the installation was made or "
                                           "changed.")
            .arg(temp);
    }
    return notRootsAlone(check.path(temp));
}

// Takes the installation's lock before anything of the installation or its session is touched,
// so that a second updater of the same installation, started with another temporary or home
// directory or from step two's work directory, never plans, cleans or replaces beside this one.
InstallationClaim takeInstallation(const QString& installation, bool fromWorkDir)
{
    InstallationClaim claim;
    InstallationLock& lock = *claim.lock;
    if (installation.isEmpty())
        return claim;
    claim.failure = rootInOthersInstallation(installation, fromWorkDir);
    if (!claim.failure.isEmpty()) {
        qDebug() << "Not updating" << installation << "as root:" << claim.failure;
        return claim;
    }
    if (lock.takeHandedOver(installation))
        return claim;
    switch (lock.acquire(installation, fromWorkDir ? HAND_OVER_LOCK_WAIT_MS : 0)) {
    case InstallationLock::Result::Taken:
        break;
    case InstallationLock::Result::HeldElsewhere:
        qDebug() << "Another updater is working on the installation" << installation << ", ending";
        if (!fromWorkDir) {
            bringInstallationHolderToFront(false);
            claim.endNow = true;
            break;
        }
        // Step two was started to finish this session: that another updater has taken the
        // installation from under it is a failure the user has to hear of.
        claim.failure = QCoreApplication::translate("updaterMain", "Another updater is working on the installation %1.")
                            .arg(installation);
        break;
    case InstallationLock::Result::NoLocking:
        qDebug() << "The file system of" << installation
                 << "has no locks, going on without the installation lock:" << lock.failure();
        break;
    case InstallationLock::Result::Unusable:
        // Who cannot open the lock for writing may not write the installation either, or
        // something not ours is in the lock's place: either way this run cannot update it.
        qDebug() << "The installation lock of" << installation << "cannot be used:" << lock.failure();
        claim.failure = QCoreApplication::translate("updaterMain", "The installation %1 cannot be updated: %2.")
                            .arg(installation, lock.failure());
        break;
    }
    return claim;
}

// The translations for the system locale; a missing one leaves the texts as they are.
void loadTranslations(QApplication& app, const QString& dir, QTranslator& update, QTranslator& qt)
{
    const QString locale = QLocale::system().name();
    update.load(dir + "/translations/update_" + locale);
    app.installTranslator(&update);
    qt.load(dir + "/translations/qt_" + locale);
    app.installTranslator(&qt);
}

// The program's end after the event loop, with the loop's exit code.
int endProgram(int exitCode)
{
    // Pool work of the task tree may still run (a fatal error or a quit ends the loop at any
    // time); it reports into the tree and logs, so it ends before the tree and the log go.
    UpdateEngine::endPoolWork(exitCode);
    UpdateLogFile::instance()->close();
    shutdownProtobuf();
    return exitCode;
}
}  // namespace

int updaterMain(int argc, char* argv[])
{
    prepareProcess();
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

    bool fromWorkDir = false;
    const QString installation = Configuration::installationOfThisRun(&fromWorkDir);
    InstallationClaim claim = takeInstallation(installation, fromWorkDir);
    if (claim.endNow)
        return 0;
    const bool mayUpdate = claim.failure.isEmpty();
    // Without the lock the directory may be another updater's to clean.
    if (mayUpdate)
        removeLeftovers(dir);

    QTranslator updateTranslator;
    QTranslator qtTranslator;
    loadTranslations(app, dir, updateTranslator, qtTranslator);

    Configuration config;
    config.setInstallation(installation);
    config.setVersionQueryWanted(mayUpdate);
    MainWindow window(&config, guard.release(), claim.lock.release());
    QObject::connect(&terminationSignals, &TerminationSignalWatcher::terminationRequested, &window,
                     &MainWindow::onTerminationRequested);

    if (!config.parseCommandLineOptions()) {
        qWarning() << "Failed to parse command line options, aborting";
        return 1;
    }
    if (mayUpdate)
        QTimer::singleShot(START_DELAY_MS, &window, &MainWindow::onStartUpdate);
    else
        window.refuseUpdate(claim.failure);
    window.updateHeaderText();
    window.show();
    // A run that may not update leaves the client's markers as they are, too.
    if (mayUpdate)
        window.delete_force_update_files();
    return endProgram(app.exec());
}

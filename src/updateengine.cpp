#include "updateengine.h"

#include "asynctaskspecification.h"
#include "configuration.h"
#include "globals.h"
#include "linkguard.h"
#include "maintaskspecification.h"
#include "prepostinstalltaskspecification.h"
#include "rsacrypt.h"
#include "updateinidata.h"
#include "updatelogfile.h"
#include "workdir.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <cstdlib>

namespace {

const int POLL_INTERVAL_MS = 1000;
// A proxy setting without a port means the usual port of HTTP proxies.
const int DEFAULT_PROXY_PORT = 3128;

// Files that earlier updates renamed out of the way with the prefix "_old_".
const char* const OLD_FILE_NAMES[] = {
    "update",         "libQtCore.so.4",  "libQtGui.so.4",  "libQtNetwork.so.4",
    "libQtSql.so.4",  "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5",
    "libQt5Sql.so.5", "libqgif.so",      "libqjpeg.so",    "libqtaccessiblewidgets.so",
    "libsqlite.so"};

const char* const QT4_FILE_NAMES[] = {"libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4", "libQtSql.so.4"};

// True when path is dir itself or lies below it (both compared as canonical paths).
bool isSameOrInside(const QString& path, const QString& dir)
{
    const QString p = QFileInfo(path).canonicalFilePath();
    const QString d = QFileInfo(dir).canonicalFilePath();
    if (p.isEmpty() || d.isEmpty())
        return false;
    return p == d || p.startsWith(d + "/");
}

// True when both name the same existing directory.
bool isSameDir(const QString& a, const QString& b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

}  // namespace

UpdateEngine::UpdateEngine(Configuration* config, QObject* parent)
    : QObject(parent)
    , m_State(PRE_INIT)
    , m_config(config)
    , m_mainTask(nullptr)
    , m_timer(nullptr)
    , m_networkManager(nullptr)
    , m_fatalErrorPending(false)
{
    connect(m_config, &Configuration::message, this, &UpdateEngine::message);
    // The configuration's own fatal errors end the program as well.
    connect(m_config, &Configuration::fatalError, this, [this] { m_fatalErrorPending = true; });
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    m_networkManager = new QNetworkAccessManager(this);
    m_config->readUpdateSection();
    applyProxy();
}

UpdateEngine::~UpdateEngine()
{
    // The window goes (quit after a restart request, a fatal error, a close) while the tree may
    // still run: stop it and let the pool work that points into it end before anything goes.
    releaseTree();
    ASyncTaskSpecification::waitForWorkBelow(this);
    // Trees released earlier may still wait for their deferred deletion; they must go before
    // the network manager, which deletes the replies their downloads still refer to.
    const QList<MainTaskSpecification*> trees =
        findChildren<MainTaskSpecification*>(QString(), Qt::FindDirectChildrenOnly);
    for (MainTaskSpecification* tree : trees)
        delete tree;
}

void UpdateEngine::applyProxy()
{
    const QString proxy = m_config->m_proxy;
    if (proxy.isEmpty()) {
        // Explicitly none, so that a proxy of the system's settings is never used either.
        m_networkManager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    const QUrl url(proxy, QUrl::TolerantMode);
    // Without a host every download would go nowhere and fail without saying why.
    if (!url.isValid() || url.host().isEmpty()) {
        reportFatalError(QString("'%1' is an invalid proxy specification").arg(proxy), true);
        return;
    }
    // Credentials in the setting are not used.
    m_networkManager->setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, url.host(QUrl::FullyDecoded), quint16(url.port(DEFAULT_PROXY_PORT))));
}

void UpdateEngine::reportFatalError(const QString& text, bool queued)
{
    m_fatalErrorPending = true;
    if (queued) {
        // We are built inside the window's constructor, before it connects to us: the report
        // goes through the event loop so that it reaches the window's error handling.
        QMetaObject::invokeMethod(this, "fatalError", Qt::QueuedConnection, Q_ARG(QString, text));
    } else {
        emit fatalError(text);
    }
}

bool UpdateEngine::initialize()
{
    Q_ASSERT_X(m_State == PRE_INIT, "UpdateEngine::initialize", "m_State == PRE_INIT");
    if (m_fatalErrorPending) {
        qDebug() << "initialize"
                 << "refused, a fatal error is pending";
        return false;
    }

    try {
        cryptInit();
    } catch (const crypt_exception& e) {
        reportFatalError(QString::fromLatin1(e.what()), false);
        return false;
    }

    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    qsrand(QDateTime::currentDateTime().toTime_t());
    QT_WARNING_POP

    // Another writer of the installation may have put a link at update.ini, or on the way to it,
    // that leads to a file of the runner's: the session would be written there. Told before
    // anything is read from it or written.
    LinkGuard guard;
    if (!guard.checkFile(updateIniPath())) {
        qDebug() << "Not writing update.ini:" << guard.refusal();
        emit error("Failed to write update.ini. " + guard.refusal());
        return false;
    }

    int version = 0;
    QString dir;
    QString qf3dir;
    const bool haveSession = UpdateIniData::get(&version, nullptr, &dir, &qf3dir);

    // The installation that start-up took the lock of; the session must be for that one.
    const QString installation = m_config->installation();
    // Step two runs from the work directory that step one filled; there only the session that
    // step one handed over may be continued. Anything else would make the installation
    // directory fall back to the work directory and clean it under the running updater.
    const bool fromWorkDir = isOwnWorkDir(applicationDir());
    if (fromWorkDir && refuseFromWorkDir(haveSession, version, qf3dir, installation))
        return false;

    if (haveSession) {
        qDebug() << "Current version =" << version << "/ new version =" << m_config->m_version;
        // Run from the installation, the record may be older than the installation's place (it
        // was moved or copied since) or than its work directory (the numbers are used again once
        // the temporary directory has been emptied, perhaps by another installation's update).
        // The work directory's own record says whose it is.
        const bool workDirIsOurs = fromWorkDir || isSameDir(UpdateIniData::workDirInstallation(dir), installation);
        const bool recordIsOurs = fromWorkDir || isSameDir(qf3dir, installation);
        if (version == m_config->m_version && workDirIsOurs && recordIsOurs) {
            qDebug() << "Continuing previous session";
            emit message(QString("Previous update session for v. %1 found").arg(version));
        } else {
            if (workDirIsOurs) {
                qDebug() << "Cleaning up previous session";
                emit message(QString("Cleanup previous session (v. %1, %2) files...").arg(version).arg(dir));
                removeSessionDir(dir, true);
            } else {
                qDebug() << "Dropping the recorded session of" << qf3dir << "in" << dir
                         << ", which is not this installation's; its work directory stays";
            }
            dir.clear();
            UpdateIniData::removeSession();
        }
    }

    const bool newSession = dir.isEmpty();
    if (!m_config->initalizeStart(dir, installation))
        return false;

    if (newSession &&
        !UpdateIniData::claimWorkDir(m_config->m_version, m_config->m_tempDir, m_config->m_installDir,
                                     m_config->m_clientType)) {
        qDebug() << "Failed to write update.ini in" << m_config->m_tempDir;
        removeSessionDir(m_config->m_tempDir, false);
        emit error("Failed to write update.ini. The updater does not seem to have the required write permissions.");
        return false;
    }

    qDebug() << "initialize"
             << "modifying update.ini" << m_config->m_clientUpdate;
    if (!UpdateIniData::modify(m_config->m_version, m_config->m_tempDir, m_config->m_installDir,
                               m_config->m_clientType)) {
        qDebug() << "Failed to write to update.ini";
        // A work directory made for this start goes with it; a continued session's stays.
        if (newSession)
            removeSessionDir(m_config->m_tempDir, false);
        emit error("Failed to write update.ini. The updater does not seem to have the required write permissions.");
        return false;
    }
    m_State = POST_INIT;
    return true;
}

bool UpdateEngine::refuseFromWorkDir(bool haveSession, int version, const QString& qf3dir, const QString& installation)
{
    const QString here = applicationDir();
    // The record still names the installation that start-up locked.
    const bool usable = haveSession && version == m_config->m_version && !installation.isEmpty() &&
        qf3dir == installation && QFileInfo(installation).isDir() && !isSameOrInside(installation, here) &&
        !isOwnWorkDir(installation);
    if (usable)
        return false;
    qDebug() << "Refusing to run from the work directory" << here << "session" << haveSession << version << qf3dir
             << "installation" << installation;
    reportFatalError(QString("No update session for v. %1 with an existing installation directory was found. "
                             "Please start the update from the client again.")
                         .arg(m_config->m_version),
                     false);
    return true;
}

bool UpdateEngine::removeSessionDir(const QString& dir, bool report)
{
    removeDirContents(dir);
    QDir parent(dir);
    if (!parent.cdUp())
        return false;
    const bool removed = parent.rmdir(QDir(dir).dirName());
    if (report)
        emit message(removed ? QString("Ok") : QString("Failed to remove directory"));
    return removed;
}

bool UpdateEngine::startUpdate()
{
    qDebug() << "Starting update";
    Q_ASSERT_X(m_State == POST_INIT, "UpdateEngine::startUpdate", "m_State == POST_INIT");
    m_mainTask = new MainTaskSpecification(m_networkManager, m_config, this, 1.0);
    connect(m_mainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_mainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(m_mainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(m_mainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(m_mainTask, &TaskSpecification::message, this, &UpdateEngine::message);
    m_State = RUNNING;
    m_timer->start(POLL_INTERVAL_MS);
    m_mainTask->execute();
    return true;
}

bool UpdateEngine::isActive() const
{
    return m_State == POST_INIT || m_State == RUNNING;
}

void UpdateEngine::resetAfterCancel()
{
    Q_ASSERT_X(m_State == CANCELED, "UpdateEngine::resetAfterCancel", "m_State==CANCELED");
    m_State = PRE_INIT;
    releaseTree();
}

void UpdateEngine::releaseTree()
{
    if (!m_mainTask)
        return;
    MainTaskSpecification* tree = m_mainTask;
    m_mainTask = nullptr;
    disconnect(tree, nullptr, this, nullptr);
    if (tree->state() == Running)
        tree->cancel();
    // The planner's and the install commands' work on the pool point into the tree.
    ASyncTaskSpecification::waitForWorkBelow(tree);
    tree->deleteLater();
}

void UpdateEngine::cancelUpdate()
{
    if (m_State != RUNNING || !m_mainTask)
        return;
    m_mainTask->cancel();
}

void UpdateEngine::onTimer()
{
    if (m_State != RUNNING || !m_mainTask)
        return;
    quint64 received = 0;
    quint64 total = 0;
    quint64 delta = 0;
    bool active = false;
    m_mainTask->getDownloadProgress(&received, &total, &delta, &active);
    emit downloadProgress(received, total, delta, active);
}

void UpdateEngine::onTaskFinished()
{
    m_timer->stop();
    cleanup();
    m_State = FINISHED;
    emit message("Update successfully finished");
    releaseTree();
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    m_timer->stop();
    m_State = CANCELED;
    if (m_mainTask && m_mainTask->state() == Cancelled)
        emit message("User aborted update");
    releaseTree();
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    if (m_config->m_clientUpdate == ClientProduct) {
        qDebug() << "Removing temporary files";
        emit message("Remove temporary files...");
        bool removed = true;
        int version = 0;
        QString dir;
        if (UpdateIniData::get(&version, nullptr, &dir, nullptr)) {
            removed = removeSessionDir(dir, false);
            // The record lies in the work directory when step two ran from there, and is gone
            // with it; otherwise it is in the installation, next to the user's settings. Step one
            // left its own record in the installation until now.
            removed = UpdateIniData::removeSession() && removed;
            removed = UpdateIniData::removeHandedOverSession(m_config->m_installDir, dir) && removed;
        }
        emit message(removed ? QString("Temporary files removed.") : QString("Failed to remove temporary files."));
    } else {
        // Nothing goes: the new updater runs from the work directory and continues the session
        // from the copy of the record there, and the record stays in the installation until
        // step two has ended well, so that a step two that fails, is cancelled or never starts
        // leaves a session the next run continues (or removes) instead of an orphaned directory.
        qDebug() << "The session stays recorded in" << updateIniPath() << "for the new updater";
    }
}

void UpdateEngine::removeDirContents(const QString& dir)
{
    // Symbolic links are never listed: neither a link nor what it points to is touched.
    QDir d(dir);
    const QFileInfoList files =
        d.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo& file : files)
        QFile::remove(file.absoluteFilePath());
    const QFileInfoList dirs =
        d.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo& sub : dirs) {
        removeDirContents(sub.absoluteFilePath());
        d.rmdir(sub.fileName());
    }
}

void UpdateEngine::removeOldFiles(const QString& dir)
{
    const QDir d(dir);
    for (const char* name : OLD_FILE_NAMES) {
        const QString path = d.absoluteFilePath(QString("_old_") + name);
        if (QFile::exists(path)) {
            qDebug() << "Remove old file:" << path;
            QFile::remove(path);
        }
    }
}

void UpdateEngine::removeQt4Files(const QString& dir)
{
    const QDir d(dir);
    for (const char* name : QT4_FILE_NAMES) {
        const QString path = d.absoluteFilePath(name);
        if (QFile::exists(path)) {
            qDebug() << "Remove Qt4 file:" << path;
            QFile::remove(path);
        }
    }
}

void UpdateEngine::endPoolWork(int exitCode, int waitMs)
{
    // An install command would keep its work running for as long as the command likes, and
    // nothing takes up its result any more: it is stopped as a cancel stops it.
    PrePostInstallFunc::stopAllCommands();
    if (QThreadPool::globalInstance()->waitForDone(waitMs))
        return;
    // Something does not end even so (a command stuck in the kernel, say). The tree cannot go
    // while it runs, so the process ends without taking anything down.
    qWarning() << "Work on the thread pool still running after" << waitMs << "ms, ending";
    UpdateLogFile::instance()->close();
    std::_Exit(exitCode);
}

#pragma once

#include <QObject>
#include <QString>

class Configuration;
class MainTaskSpecification;
class QNetworkAccessManager;
class QTimer;

// Drives one update session of one run: records the session in the update.ini next to the
// updater (continuing one of this installation for the same version, removing any other, and
// emptying its work directory only when that directory says it is this installation's), builds
// and starts the task tree, polls its downloads once a second, relays its texts and progress,
// and cleans up after success. Everything it reports goes out through its signals; it knows nothing of the window.
class UpdateEngine : public QObject
{
    Q_OBJECT

public:
    enum State { PRE_INIT = 0, POST_INIT = 1, RUNNING = 2, FINISHED = 3, CANCELED = 4 };

    UpdateEngine(Configuration* config, QObject* parent);
    ~UpdateEngine() override;

    bool initialize();
    bool startUpdate();
    bool isActive() const;
    void resetAfterCancel();
    void cleanup();
    void removeDirContents(const QString& dir);

    static void removeOldFiles(const QString& dir);
    static void removeQt4Files(const QString& dir);

    // Far longer than a stopped install command takes to end, its grace before the kill included.
    static constexpr int POOL_END_WAIT_MS = 60000;
    // The end of the program's pool work, once the event loop has ended: work of a task tree may
    // still run (a fatal error or a quit ends the loop at any time), and it reports into the tree
    // and logs, so it must end before the tree and the log go. Running install commands are
    // stopped, then the pool gets at most waitMs to end. Work that does not end even so ends the
    // process with exitCode, the log closed, nothing else taken down.
    static void endPoolWork(int exitCode, int waitMs = POOL_END_WAIT_MS);

    int state() const { return m_State; }
    MainTaskSpecification* mainTask() const { return m_mainTask; }
    QNetworkAccessManager* networkManager() const { return m_networkManager; }

signals:
    void fatalError(QString text);
    void error(QString text);
    void updateProgress(qreal progress);
    void downloadProgress(qulonglong received, qulonglong total, qulonglong delta, bool active);
    void message(QString text);
    void updateFinished();
    void updateCanceled();

public slots:
    void cancelUpdate();
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();

private:
    void applyProxy();
    void reportFatalError(const QString& text, bool queued);
    bool refuseFromWorkDir(bool haveSession, int version, const QString& qf3dir, const QString& installation);
    bool removeSessionDir(const QString& dir, bool report);
    void releaseTree();

    int m_State;
    Configuration* m_config;
    MainTaskSpecification* m_mainTask;
    QTimer* m_timer;
    QNetworkAccessManager* m_networkManager;
    // A fatal error has been reported (or is on its way through the event loop): the program is
    // about to end, and the error box's nested event loop must not let an update start meanwhile.
    bool m_fatalErrorPending;
};

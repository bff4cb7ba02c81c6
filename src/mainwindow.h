#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>

class Configuration;
class InstallationLock;
class QCloseEvent;
class QShowEvent;
class SingleInstanceChecker;
class Ui_MainWindow;
class UpdateEngine;

// The updater's only window and the hub of a run: it builds the update engine, starts the update
// when the configuration is ready, shows the progress, the details and every message box of the
// run, asks before an abort and before a computer restart, leaves the force-update markers for
// the client, and at the end hands over to the client (step two) or the new updater (step one).
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    // guard: the single-instance checker that start-up made and that already holds the name; the
    // window takes it over. Without one the window makes its own. lock: the installation's lock
    // that start-up took; the window takes it over (as a child made after the engine, so it goes
    // only once the engine has stopped the tree) and hands it over to the new updater as it
    // starts it.
    explicit MainWindow(Configuration* config, SingleInstanceChecker* guard = nullptr,
                        InstallationLock* lock = nullptr);
    ~MainWindow() override;

    // The header: version text (when there is one), channel and step, as three blocks of rich
    // text. Built once, after the command line has been read.
    void updateHeaderText();
    // Creates the empty marker file name in the system temporary directory.
    void write_force_update_file(const QString& name);
    // In step one, removes both markers that an earlier restart question left.
    void delete_force_update_files();
    // The whole details text as plain text, as it reads once unfolded. Lines that arrived while
    // the details were folded away are put into the text first.
    QString detailsText();
    // This run may not work on the installation (its lock cannot be used): the reason is shown in
    // the details and an error box, the program then ends with exit code 2, and no update starts
    // in this run, whenever and however the configuration becomes ready.
    void refuseUpdate(const QString& reason);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

public slots:
    void onRebootWithConfirmation();
    void onFatalError(QString text);
    void onStartUpdate();
    void onStartNewUpdater();
    void onAppendText(QString text);
    void onUpdateFinished();
    void onUpdateCanceled();
    // SIGTERM, SIGINT or SIGHUP: the program ends as after a confirmed close, without asking.
    void onTerminationRequested();

private:
    void onEngineError(const QString& text);
    void onConfigurationFatalError(const QString& text);
    void onHandOverFailed(const QString& text);
    void keepPendingLine(const QString& text);
    void appendPendingLines();

    Ui_MainWindow* m_ui;
    Configuration* m_config;
    UpdateEngine* m_engine;
    InstallationLock* m_installationLock;
    // Lines for the details that arrived while they were folded away, each a length word and its
    // text (see keepPendingLine).
    QByteArray m_pendingLines;
    // Why this run may not start an update; empty when it may.
    QString m_refusal;
    bool m_finished;
    bool m_closing;
    bool m_started;
    bool m_rebootPending;
    bool m_askingReboot = false;
};

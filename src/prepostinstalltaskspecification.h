#pragma once

#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

#include <QList>

#include <atomic>
#include <memory>

class Configuration;

// Runs the pre- or post-install commands of the plan one after the other; the first required
// command that fails stops the rest.
class PrePostInstallListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    PrePostInstallListTaskSpecification(QList<PrePostInstallEntry>* list, Configuration* configuration, QObject* parent,
                                        qreal weight);
    ~PrePostInstallListTaskSpecification() override;

    void execute() override;
    void reset() override;

private:
    void makeSubtasksAndStart();

    QList<PrePostInstallEntry>* m_List;
    Configuration* m_Configuration;
};

// One install command, run as a child process from a pool thread.
class PrePostInstallTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    PrePostInstallTaskSpecification(PrePostInstallEntry* entry, Configuration* configuration, QObject* parent,
                                    qreal weight);
    // A command still running when its task goes is stopped, so that nothing outlives the tree.
    ~PrePostInstallTaskSpecification() override;

    ASyncFunc* createFunc() override;
    // Stops a running command; the command then counts as failed, optional or not.
    void cancel() override;

private:
    PrePostInstallEntry* m_Entry;
    Configuration* m_Configuration;
    // Shared with the work object of the current run, which polls it from the pool thread.
    std::shared_ptr<std::atomic<bool>> m_StopRequest;
};

// Starts one command and waits for its end; its output goes to the log line by line.
class PrePostInstallFunc : public ASyncFunc
{
    Q_OBJECT

public:
    PrePostInstallFunc(PrePostInstallEntry* entry, Configuration* configuration,
                       std::shared_ptr<std::atomic<bool>> stopRequest = nullptr);
    ~PrePostInstallFunc() override;

    bool run() override;

    // The program that runs for command: the copy in the work directory when there is one, else
    // the installed one (a current installed command is not downloaded again), else the work
    // directory's path, whose start then fails with the system's reason.
    static QString programPath(const QString& command, const QString& workDir, const QString& installDir);
    // The arguments as the command receives them.
    static QStringList preparedArguments(const QStringList& args);
    // Stops every command of this process as a cancel stops one, and keeps any further one from
    // starting: for the program's end, when nothing will take up their results.
    static void stopAllCommands();

signals:
    void reboot_with_confirmation();

private:
    bool stopRequested() const;
    // What a command that did not succeed counts as: accepted when it is optional.
    bool failureResult() const;

    PrePostInstallEntry* m_Entry;
    Configuration* m_Configuration;
    std::shared_ptr<std::atomic<bool>> m_StopRequest;
};

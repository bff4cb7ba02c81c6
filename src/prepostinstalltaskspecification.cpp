#include "prepostinstalltaskspecification.h"

#include "configuration.h"
#include "globals.h"
#include "installationrights.h"
#include "newfilecopy.h"
#include "replacestaging.h"

#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every command task has the same share of its list, whatever the number of commands.
constexpr qreal COMMAND_WEIGHT = 0.1;

// A command asks for a computer restart with the exit code 1010. Exit statuses on Linux keep
// only the low 8 bits, so that request arrives here as 242; both are taken as the request.
constexpr int RESTART_EXIT_CODE = 1010;
constexpr int RESTART_EXIT_STATUS = RESTART_EXIT_CODE & 0xff;

constexpr int START_TIMEOUT_MS = 30000;
// How often the waiting pool thread looks for a cancel request.
constexpr int STOP_POLL_MS = 100;
// Time a cancelled command gets to end after SIGTERM before it is killed.
constexpr int TERMINATE_GRACE_MS = 3000;
// Longest piece of command output logged as one line; a longer line is logged in pieces, so
// a command that never writes a line break cannot make the updater buffer without limit.
constexpr qint64 MAX_OUTPUT_LINE = 4096;

// The install commands take their options with two hyphen-minus characters in front.
const QString ARGUMENT_PREFIX = QStringLiteral("--");

// Set once the program is ending; polled from the pool threads beside each task's own request.
std::atomic<bool> s_StopAll{false};

// The command runs in a process group of its own, so that a cancel reaches whatever it has
// started as well (a shell script's real work runs in its children). It makes files for the
// installation's users, not for the runner, so it runs with the installation's umask rather than
// the updater's (root's 077 would leave what a post-install command makes unreadable to the
// client's users, a umask of 000 writable by everyone); the updater's own umask stays as it is.
class CommandProcess : public QProcess
{
public:
    explicit CommandProcess(mode_t mask)
        : m_Umask(mask)
    {
    }

protected:
    // Runs in the child between fork and exec: both calls are async-signal-safe.
    void setupChildProcess() override
    {
        ::setpgid(0, 0);
        ::umask(m_Umask);
    }

private:
    mode_t m_Umask;
};

// The umask a package manager runs its scripts with: 022, or 002 where the installation's group
// may write it, so that the group's members can go on replacing what a command made. Root's own
// group 0 is no exception here: where group 0 may write the installation, its members may replace
// whatever is in it anyway, and a file of root's gives them nothing more. An installation whose
// rights cannot be read gets the narrower 022.
mode_t commandUmask(const QString& installDir)
{
    DirectoryRights installation;
    if (installDir.isEmpty() || !installation.read(installDir))
        return S_IWGRP | S_IWOTH;
    return installation.groupMayWrite() ? mode_t(S_IWOTH) : mode_t(S_IWGRP | S_IWOTH);
}

// A command needs its execute bits to start; downloads are stored without them, and a release
// need not give them to an installed command. Such a command runs as an executable copy beside
// itself, so that it finds the release's other files (a script through its own directory, a
// program through an $ORIGIN library path) where they lie; the copy goes when the command has
// ended. The command itself is never changed: the installation keeps its files as released, and
// a downloaded command is installed as it came, even when the updater is killed meanwhile. The
// copy's name is one that no release file may take, so a copy left by a killed run is never
// installed; the next run of the command takes its place, and the replacement's clean-up
// removes any in the installation.
class RunnableCommand
{
public:
    explicit RunnableCommand(const QString& program)
        : m_Path(program)
    {
        struct stat st;
        if (::stat(QFile::encodeName(program).constData(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR))
            return;  // runs as it is: executable already, or its start fails with the system's reason
        const QString copy = commandCopyPathFor(program);
        // Only ever a copy of ours: one that is there was left by a run that ended abruptly.
        removeReplaceFile(copy);
        MadeRights executable;
        executable.mode = executable.modeWithoutGroup = S_IRWXU;
        if (!copyToNewFile(program, copy, &executable)) {
            qDebug() << "Cannot make an executable copy of" << program << "at" << copy;
            return;
        }
        qDebug() << "Running" << program << "as the executable copy" << copy;
        m_Path = copy;
        m_Copy = copy;
    }

    ~RunnableCommand()
    {
        if (!m_Copy.isEmpty() && !removeReplaceFile(m_Copy))
            qDebug() << "Cannot remove the executable copy" << m_Copy;
    }

    RunnableCommand(const RunnableCommand&) = delete;
    RunnableCommand& operator=(const RunnableCommand&) = delete;

    QString path() const { return m_Path; }

private:
    QString m_Path;
    QString m_Copy;  // made here, and removed with this object
};

// Passes the command's output to the log as it arrives, one line per debug line.
class CommandOutputLog
{
public:
    explicit CommandOutputLog(const QString& command)
        : m_Prefix(command + ">")
    {
    }

    // Logs every complete line and every MAX_OUTPUT_LINE bytes of an unfinished one; with
    // atEnd also the unfinished rest.
    void take(QProcess& process, bool atEnd)
    {
        while (process.bytesAvailable() > 0) {
            if (!atEnd && !process.canReadLine() && process.bytesAvailable() < MAX_OUTPUT_LINE)
                return;
            QByteArray line = process.readLine(MAX_OUTPUT_LINE);
            if (line.isEmpty())
                return;
            if (line.endsWith('\n'))
                line.chop(1);
            if (line.endsWith('\r'))
                line.chop(1);
            qDebug().noquote() << m_Prefix << QString::fromLocal8Bit(line);
        }
    }

private:
    QString m_Prefix;
};

void signalCommand(QProcess& process, qint64 group, int signal)
{
    if (group > 0 && ::kill(pid_t(-group), signal) == 0)
        return;
    // No group of that number (it ended, or the child could not make one): the leader alone.
    if (process.state() == QProcess::NotRunning)
        return;
    if (signal == SIGKILL)
        process.kill();
    else
        process.terminate();
}

}  // namespace

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(QList<PrePostInstallEntry>* list,
                                                                         Configuration* configuration, QObject* parent,
                                                                         qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_List(list)
    , m_Configuration(configuration)
{
}

PrePostInstallListTaskSpecification::~PrePostInstallListTaskSpecification() = default;

void PrePostInstallListTaskSpecification::execute()
{
    if (!m_List->isEmpty())
        emit message("Starting install condition");
    makeSubtasksAndStart();
}

void PrePostInstallListTaskSpecification::makeSubtasksAndStart()
{
    // Non-const access: the list stops sharing its entries with the planner's copy, so the
    // pointers handed to the command tasks stay valid whatever happens to that copy.
    for (int i = 0; i < m_List->size(); ++i)
        addSubTask(new PrePostInstallTaskSpecification(&(*m_List)[i], m_Configuration, this, COMMAND_WEIGHT));
    m_TaskState = Running;
    startSubtasks();
}

void PrePostInstallListTaskSpecification::reset()
{
    resetToIdle();
}

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(PrePostInstallEntry* entry,
                                                                 Configuration* configuration, QObject* parent,
                                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_Entry(entry)
    , m_Configuration(configuration)
{
}

PrePostInstallTaskSpecification::~PrePostInstallTaskSpecification()
{
    if (m_StopRequest)
        m_StopRequest->store(true);
}

ASyncFunc* PrePostInstallTaskSpecification::createFunc()
{
    m_StopRequest = std::make_shared<std::atomic<bool>>(false);
    auto* func = new PrePostInstallFunc(m_Entry, m_Configuration, m_StopRequest);
    if (g_mainWindow) {
        // By signature, so that the tasks need not know the window's class; queued, because the
        // request is emitted on the pool thread and the window asks the user on its own thread.
        QObject::connect(func, SIGNAL(reboot_with_confirmation()), g_mainWindow, SLOT(onRebootWithConfirmation()),
                         Qt::QueuedConnection);
    }
    return func;
}

void PrePostInstallTaskSpecification::cancel()
{
    ASyncTaskSpecification::cancel();
    if (m_TaskState == Running && m_StopRequest)
        m_StopRequest->store(true);
}

PrePostInstallFunc::PrePostInstallFunc(PrePostInstallEntry* entry, Configuration* configuration,
                                       std::shared_ptr<std::atomic<bool>> stopRequest)
    : m_Entry(entry)
    , m_Configuration(configuration)
    , m_StopRequest(std::move(stopRequest))
{
}

PrePostInstallFunc::~PrePostInstallFunc() = default;

QString PrePostInstallFunc::programPath(const QString& command, const QString& workDir, const QString& installDir)
{
    const QString downloaded = workDir + QDir::separator() + command;
    if (QFileInfo(downloaded).isFile())
        return downloaded;
    const QString installed = installDir + QDir::separator() + command;
    if (!installDir.isEmpty() && QFileInfo(installed).isFile())
        return installed;
    return downloaded;
}

QStringList PrePostInstallFunc::preparedArguments(const QStringList& args)
{
    QStringList prepared;
    prepared.reserve(args.size());
    for (const QString& arg : args)
        prepared << ARGUMENT_PREFIX + arg;
    return prepared;
}

void PrePostInstallFunc::stopAllCommands()
{
    s_StopAll.store(true);
}

bool PrePostInstallFunc::stopRequested() const
{
    return s_StopAll.load() || (m_StopRequest && m_StopRequest->load());
}

bool PrePostInstallFunc::failureResult() const
{
    return !m_Entry->required;
}

bool PrePostInstallFunc::run()
{
    const QString command = m_Entry->command;
    const QStringList args = preparedArguments(m_Entry->args);
    qDebug() << "Starting" << command << "args" << args;
    qDebug() << "temp dir:" << m_Configuration->m_tempDir;
    emit message(QString("Starting %1").arg(command));

    const QString program = programPath(command, m_Configuration->m_tempDir, m_Configuration->m_installDir);
    // Declared before the process, so that a copy goes only once the command has ended.
    const RunnableCommand runnable(program);

    const mode_t mask = commandUmask(m_Configuration->m_installDir);
    qDebug() << "Running" << command << "with umask" << QString::number(mask, 8).rightJustified(3, '0');
    CommandProcess process(mask);
    process.setProgram(runnable.path());
    process.setArguments(args);
    process.setWorkingDirectory(m_Configuration->m_tempDir);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::MergedChannels);
    CommandOutputLog output(command);
    QObject::connect(&process, &QProcess::readyRead, [&] { output.take(process, false); });

    if (stopRequested()) {
        qDebug() << "Not starting" << command << "after a cancel request";
        return false;
    }
    process.start(QIODevice::ReadOnly);
    qDebug() << "Starting" << command << "state" << process.state();
    if (!process.waitForStarted(START_TIMEOUT_MS)) {
        qDebug() << "Failed to start process, state =" << process.state() << ", error =" << process.errorString();
        emit message(QString("Failed to start %1: %2").arg(command, process.errorString()));
        return failureResult();
    }
    qDebug() << "Wait for started completed";

    // The wait runs this pool thread's own event loop, so that output is logged as it comes and
    // a cancel request is seen while the command runs.
    const qint64 group = process.processId();
    bool stopped = false;
    QEventLoop loop;
    QTimer stopPoll;
    stopPoll.setInterval(STOP_POLL_MS);
    QTimer grace;
    grace.setSingleShot(true);
    grace.setInterval(TERMINATE_GRACE_MS);
    QObject::connect(&stopPoll, &QTimer::timeout, [&] {
        if (stopped || !stopRequested())
            return;
        stopped = true;
        qDebug() << "Stopping" << command << "after a cancel request";
        signalCommand(process, group, SIGTERM);
        grace.start();
    });
    QObject::connect(&grace, &QTimer::timeout, [&] { signalCommand(process, group, SIGKILL); });
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
    if (process.state() != QProcess::NotRunning) {
        stopPoll.start();
        loop.exec();
    }
    output.take(process, true);

    if (stopped) {
        // Whatever the command started and left behind goes with it.
        signalCommand(process, group, SIGKILL);
        qDebug() << "Failed to run process, state =" << process.state() << ", error = stopped on cancel request";
        emit message(QString("Failed to run %1: %2").arg(command, "stopped on cancel request"));
        return false;
    }
    qDebug() << "Wait for finished completed";

    const int exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    qDebug() << "Process exit code:" << exitCode;
    if (exitCode == 0) {
        emit message(QString("%1 completed sucessfully").arg(command));
        return true;
    }
    if (exitCode == RESTART_EXIT_CODE || exitCode == RESTART_EXIT_STATUS) {
        emit message(QString("%1 completed sucessfully, reboot required").arg(command));
        emit reboot_with_confirmation();
        return true;
    }
    if (exitCode == 1)
        emit message(QString("Failed to complete %1, exit code: %2").arg(command).arg(exitCode));
    return failureResult();
}

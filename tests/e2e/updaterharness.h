#pragma once
// Runs the installed updater as a user does, in a private world: its own TMPDIR (work
// directories, logs, force-update markers), HOME, QF3_CONFIG_DIR and XDG_RUNTIME_DIR, the
// update log switched on, proxies only the ones a test names, and the window offscreen or on
// a test's own X server. Both steps are detached from one another, so the harness finds the
// updaters by their program's path (always below the test's root) and waits on files with
// bounded polls.

#include <QDebug>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// QVERIFY for a run of the updater: on failure both steps' logs are printed whole first (a
// message of QVERIFY2 would be cut short).
#define E2E_VERIFY(condition, harness)                                                                                 \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            qWarning().noquote() << (harness).report();                                                                \
            QFAIL(#condition);                                                                                         \
        }                                                                                                              \
    } while (false)

// The same with a text of the test's own (a QString) in the failure message.
#define E2E_VERIFY2(condition, harness, text)                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            qWarning().noquote() << (harness).report();                                                                \
            QFAIL(qPrintable(QString(#condition ": ") + (text)));                                                      \
        }                                                                                                              \
    } while (false)

namespace e2e {

// A directory tree as the tests compare it: relative path -> content digest and mode.
struct TreeEntry
{
    bool directory = false;
    QByteArray digest;
    QFile::Permissions mode;
    bool operator==(const TreeEntry& o) const
    {
        return directory == o.directory && digest == o.digest && mode == o.mode;
    }
};
using TreeState = QMap<QString, TreeEntry>;

// skip: relative paths (files or whole directories) left out.
TreeState snapshot(const QString& root, const QStringList& skip = {});
// "+ path" (only in actual), "- path" (only in expected), "~ path (content)" / "(mode)".
QStringList compareTrees(const TreeState& expected, const TreeState& actual);

// Xvfb on a display number of its own choosing, for the rows that answer the updater's
// message boxes and close its window as a user does.
class XSession
{
public:
    XSession() = default;
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool start(const QString& dir);
    QString display() const { return m_Display; }
    QString failure() const { return m_Failure; }
    // Ids of the mapped windows whose title matches the pattern.
    QStringList windows(const QString& titlePattern) const;
    // Focuses the window and presses Return (a message box's default button).
    bool pressReturn(const QString& window) const;
    // The close button of a window manager: a WM_DELETE_WINDOW message.
    bool close(const QString& window) const;
    // The process that owns a window (its _NET_WM_PID), or 0.
    qint64 windowPid(const QString& window) const;

private:
    bool tool(const QString& program, const QStringList& args, QByteArray* out = nullptr) const;

    QProcess m_Server;
    QString m_Display;
    QString m_Failure;
};

// How a run of the updater ended, as a user sees it.
struct RunEnd
{
    enum Kind { ClientStarted, Cancelled, NoWindow, TimedOut } kind = TimedOut;
    // Titles of the message boxes answered on the way, in order ("Error", "Update", ...).
    QStringList boxes;
};

class UpdaterHarness
{
public:
    explicit UpdaterHarness(const QString& root);
    ~UpdaterHarness();
    UpdaterHarness(const UpdaterHarness&) = delete;
    UpdaterHarness& operator=(const UpdaterHarness&) = delete;

    const QString root, tmp, home, config, markers;

    // The environment of every run; http_proxy only when a port is set.
    QProcessEnvironment environment() const;
    void setHttpProxy(quint16 port) { m_HttpProxyPort = port; }
    void setDisplay(const QString& display) { m_Display = display; }
    // Extra variables for the runs (an ASan option, a demo hold).
    void setVariable(const QString& name, const QString& value) { m_Extra.insert(name, value); }
    // Loads library into the runs ahead of what the test's own environment preloads (a load
    // check's watcher stays in the programs the updater starts); empty: only the environment's.
    void setPreload(const QString& library);

    // Starts program (an installed or assembled updater) as a child of the test, working in
    // its own directory, as a desktop launcher would; wrapper (for example prlimit) goes first.
    bool start(const QString& program, const QStringList& args = {}, const QStringList& wrapper = {});
    QProcess& process() { return m_Process; }
    // The exit code of the started process once it has ended within the bound, else -1.
    int waitForExit(int timeoutMs);

    bool waitForMarker(const QString& name, int timeoutMs) const;
    QString markerPath(const QString& name) const { return markers + "/" + name; }
    QStringList markerLines(const QString& name) const;
    // True once some log of the run holds the text.
    bool waitForLog(const QString& text, int timeoutMs) const;
    // True once a line of some log holds every one of the parts.
    bool waitForLogLine(const QStringList& parts, int timeoutMs) const;
    // True when some log of the run says that the updater started the client's start script: it
    // logs that before it starts the script, and logs a start that failed after it. The script
    // then runs on its own and may write its marker long after the updater has ended.
    bool clientStartLogged() const;
    // For a check that the client did not start, made once the updaters have ended: no log of the
    // run started it, and its marker is neither there nor being written.
    bool clientNotStarted() const;
    // Also the logs of runs whose TMPDIR is a directory of their own directly below tmp (runs as
    // other users).
    QStringList logFiles() const;
    QString logText() const;
    // The work directories the runs made in the private TMPDIR.
    QStringList workDirs() const;

    // Every running process whose program lies below the root: the updaters of both steps.
    QList<qint64> updaterPids() const;
    // True while the step-two updater runs: the one whose program is in a work directory.
    bool stepTwoRunning() const;
    // Also until every updater seen has ended for good (a zombie or gone), not only left /proc's
    // list of running programs: by then it has let go of the installation's lock.
    bool waitUntilNoUpdater(int timeoutMs) const;
    // SIGKILL to each updater (and to a demo command waiting on a hold), by process id, until
    // every one has ended for good.
    void killAll();
    // What a failing test prints: the logs of both steps and the markers.
    QString report() const;

    // With the runs on x's display: answers every message box of the run with its default
    // button (Return) until the client starts (ClientStarted) or the "Update" box reports the
    // update cancelled, after which it closes the window as a user would (Cancelled). NoWindow:
    // every updater ended without either. Once an updater has started the client, the run ends
    // only with the client's marker, however late the script writes it.
    RunEnd driveToEnd(const XSession& x, int timeoutMs);
    // Closes every updater window of the run (the window manager's close button).
    void closeWindows(const XSession& x);
    // Presses the close button until the window asks whether to abort (its "Question" box),
    // within the bound; the box is left open for driveToEnd to answer.
    bool askToClose(const XSession& x, int timeoutMs);

private:
    QProcess m_Process;
    quint16 m_HttpProxyPort = 0;
    QString m_Display;
    QMap<QString, QString> m_Extra;
    // Every updater process seen, with its start time: a number may be used again.
    mutable QHash<qint64, quint64> m_Seen;
    bool seenUpdatersEnded() const;
};

}  // namespace e2e

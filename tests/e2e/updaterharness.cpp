#include "updaterharness.h"

#include "clientstart.h"
#include "qtfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>

#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

namespace e2e {

namespace {

QByteArray fileDigest(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "unreadable";
    QCryptographicHash hash(QCryptographicHash::Sha512);
    hash.addData(&f);
    return hash.result().toHex();
}

QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}

bool isBelow(const QString& path, const QString& root)
{
    return path.startsWith(root + "/");
}

// The state letter and start time (in clock ticks since boot) of a process, from its stat line;
// false once it is gone (reaped).
bool processStat(qint64 pid, char* state, quint64* start)
{
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = f.readAll();
    // The program's name, in parentheses, may hold spaces and parentheses itself.
    const int close = line.lastIndexOf(')');
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // State is the third field of the line, the start time the twenty-second.
    if (close < 0 || fields.size() < 20 || fields[0].isEmpty())
        return false;
    *state = fields[0][0];
    *start = fields[19].toULongLong();
    return true;
}

// The files that the processes have open, as /proc/locks names them ("<major>:<minor>:<inode>",
// the device numbers in hex).
QSet<QString> openFiles(const QList<qint64>& pids)
{
    QSet<QString> files;
    for (qint64 pid : pids) {
        const QString fds = QString("/proc/%1/fd").arg(pid);
        for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
            struct stat st;
            if (::stat(QFile::encodeName(fds + "/" + fd).constData(), &st) == 0 && S_ISREG(st.st_mode))
                files << QString("%1:%2:%3")
                             .arg(major(st.st_dev), 2, 16, QChar('0'))
                             .arg(minor(st.st_dev), 2, 16, QChar('0'))
                             .arg(qulonglong(st.st_ino));
        }
    }
    return files;
}

// The files of the set that somebody holds a lock on now.
QSet<QString> lockedFiles(const QSet<QString>& files)
{
    QSet<QString> locked;
    QFile locks("/proc/locks");
    if (!locks.open(QIODevice::ReadOnly))
        return locked;
    for (const QByteArray& line : locks.readAll().split('\n')) {
        // "1: FLOCK  ADVISORY  WRITE 5987 fe:00:10953102 0 EOF"; a waiter's line has "->" first.
        QList<QByteArray> fields = line.simplified().split(' ');
        fields.removeAll("->");
        if (fields.size() > 5 && files.contains(QString::fromLatin1(fields[5])))
            locked << QString::fromLatin1(fields[5]);
    }
    return locked;
}

// A process has let go of everything it held (its files and their locks, its sockets) only once
// it is a zombie or gone: /proc stops naming its program earlier, while it is still exiting.
bool processEnded(qint64 pid, quint64 start)
{
    char state = 0;
    quint64 now = 0;
    if (!processStat(pid, &state, &now) || now != start)
        return true;  // reaped, or the number is another process's by now
    return state == 'Z' || state == 'X';
}

}  // namespace

TreeState snapshot(const QString& root, const QStringList& skip)
{
    TreeState state;
    for (const QString& rel : testsupport::relativePaths(root)) {
        bool skipped = false;
        for (const QString& s : skip)
            skipped = skipped || rel == s || rel.startsWith(s + "/");
        if (skipped)
            continue;
        const QString path = root + "/" + rel;
        const QFileInfo info(path);
        TreeEntry e;
        e.directory = info.isDir() && !info.isSymLink();
        e.mode = info.permissions();
        if (info.isSymLink())
            e.digest = "link to " + QFile::encodeName(info.symLinkTarget());
        else if (!e.directory)
            e.digest = fileDigest(path);
        state.insert(rel, e);
    }
    return state;
}

QStringList compareTrees(const TreeState& expected, const TreeState& actual)
{
    QStringList out;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!actual.contains(it.key())) {
            out << "- " + it.key();
            continue;
        }
        const TreeEntry& a = actual[it.key()];
        if (a.directory != it->directory || a.digest != it->digest)
            out << "~ " + it.key() + " (content)";
        else if (a.mode != it->mode)
            out << QString("~ %1 (mode %2, expected %3)")
                       .arg(it.key())
                       .arg(int(a.mode), 0, 16)
                       .arg(int(it->mode), 0, 16);
    }
    for (auto it = actual.begin(); it != actual.end(); ++it) {
        if (!expected.contains(it.key()))
            out << "+ " + it.key();
    }
    return out;
}

XSession::~XSession()
{
    if (m_Server.state() != QProcess::NotRunning) {
        m_Server.terminate();
        if (!m_Server.waitForFinished(5000)) {
            m_Server.kill();
            m_Server.waitForFinished(5000);
        }
    }
}

bool XSession::start(const QString& dir)
{
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (xvfb.isEmpty() || setpriv.isEmpty()) {
        m_Failure = "Xvfb is not installed (scripts/install-deps.sh installs it)";
        return false;
    }
    QDir().mkpath(dir);
    // -displayfd: the server picks a free display and writes its number to our pipe.
    // -noreset: by default the server resets whenever its last client leaves, and a client
    // that connects meanwhile (the next run's updater, a slow machine) is refused.
    // -r: no key repeat; a Return held a moment too long by a slow xdotool would otherwise
    // answer the next box too.
    m_Server.setStandardErrorFile(dir + "/xvfb.log");
    m_Server.start(setpriv,
                   {"--pdeathsig", "KILL", xvfb, "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-r", "-screen",
                    "0", "1024x768x24"});
    if (!m_Server.waitForStarted(10000)) {
        m_Failure = "Xvfb did not start";
        return false;
    }
    while (!m_Server.canReadLine()) {
        if (!m_Server.waitForReadyRead(15000)) {
            m_Failure = "Xvfb named no display: " + readText(dir + "/xvfb.log");
            return false;
        }
    }
    m_Display = ":" + QString::fromLatin1(m_Server.readLine()).trimmed();
    return true;
}

bool XSession::tool(const QString& program, const QStringList& args, QByteArray* out) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_Display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(15000) || p.exitStatus() != QProcess::NormalExit)
        return false;
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitCode() == 0;
}

QStringList XSession::windows(const QString& titlePattern) const
{
    QByteArray out;
    tool("xdotool", {"search", "--onlyvisible", "--name", titlePattern}, &out);
    return QString::fromLatin1(out).split('\n', Qt::SkipEmptyParts);
}

bool XSession::pressReturn(const QString& window) const
{
    return tool("xdotool", {"windowfocus", "--sync", window}) &&
        tool("xdotool", {"key", "--clearmodifiers", "--window", window, "Return"});
}

bool XSession::close(const QString& window) const
{
#ifdef E2E_XCLOSE
    return tool(E2E_XCLOSE, {window});
#else
    Q_UNUSED(window);
    return false;
#endif
}

qint64 XSession::windowPid(const QString& window) const
{
    QByteArray out;
    return tool("xdotool", {"getwindowpid", window}, &out) ? out.trimmed().toLongLong() : 0;
}

UpdaterHarness::UpdaterHarness(const QString& root_)
    : root(QDir(root_).absolutePath())
    , tmp(root + "/tmp")
    , home(root + "/home")
    , config(root + "/config")
    , markers(root + "/markers")
{
    for (const QString& d : {tmp, home, config, markers, root + "/runtime"})
        QDir().mkpath(d);
    QFile(root + "/runtime").setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The switch that makes every run of the updater write its own log.
    QFile log(tmp + "/qf3_update_log");
    log.open(QIODevice::WriteOnly);
}

UpdaterHarness::~UpdaterHarness()
{
    killAll();
    if (m_Process.state() != QProcess::NotRunning) {
        m_Process.kill();
        m_Process.waitForFinished(5000);
    }
}

QProcessEnvironment UpdaterHarness::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"http_proxy", "https_proxy", "no_proxy", "all_proxy", "ftp_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "FTP_PROXY", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(name);
    // Qt 5's platform plugins never free their screens: leak checking of the whole program is
    // left to the in-process tests, as for the other child processes of the tests.
    if (env.contains("ASAN_OPTIONS"))
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
    env.insert("TMPDIR", tmp);
    env.insert("HOME", home);
    env.insert("QF3_CONFIG_DIR", config);
    env.insert("QF3_DEMO_MARKERS", markers);
    env.insert("XDG_RUNTIME_DIR", root + "/runtime");
    if (m_Display.isEmpty()) {
        env.insert("QT_QPA_PLATFORM", "offscreen");
    } else {
        env.remove("QT_QPA_PLATFORM");
        env.insert("DISPLAY", m_Display);
    }
    if (m_HttpProxyPort)
        env.insert("http_proxy", QString("http://127.0.0.1:%1").arg(m_HttpProxyPort));
    for (auto it = m_Extra.begin(); it != m_Extra.end(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

void UpdaterHarness::setPreload(const QString& library)
{
    const QString inherited = QProcessEnvironment::systemEnvironment().value("LD_PRELOAD");
    if (library.isEmpty())
        m_Extra.remove("LD_PRELOAD");
    else
        m_Extra.insert("LD_PRELOAD", inherited.isEmpty() ? library : library + ":" + inherited);
}

bool UpdaterHarness::start(const QString& program, const QStringList& args, const QStringList& wrapper)
{
    // A run killed a moment ago is reaped first.
    if (m_Process.state() != QProcess::NotRunning && !m_Process.waitForFinished(10000))
        return false;
    m_Process.setProcessEnvironment(environment());
    m_Process.setWorkingDirectory(QFileInfo(program).absolutePath());
    m_Process.setProcessChannelMode(QProcess::MergedChannels);
    m_Process.setStandardOutputFile(root + "/updater-output.txt", QIODevice::Append);
    if (wrapper.isEmpty())
        m_Process.start(program, args);
    else
        m_Process.start(wrapper.first(), wrapper.mid(1) + QStringList(program) + args);
    return m_Process.waitForStarted(10000);
}

int UpdaterHarness::waitForExit(int timeoutMs)
{
    if (m_Process.state() != QProcess::NotRunning && !m_Process.waitForFinished(timeoutMs))
        return -1;
    return m_Process.exitStatus() == QProcess::NormalExit ? m_Process.exitCode() : -1;
}

bool UpdaterHarness::waitForMarker(const QString& name, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return QFileInfo::exists(markerPath(name)); }, timeoutMs);
}

QStringList UpdaterHarness::markerLines(const QString& name) const
{
    QString text = readText(markerPath(name));
    if (text.endsWith('\n'))
        text.chop(1);
    return text.split('\n');
}

QStringList UpdaterHarness::logFiles() const
{
    QStringList temporaryDirs{tmp};
    for (const QString& name : QDir(tmp).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!name.startsWith("quillfern_"))
            temporaryDirs << tmp + "/" + name;
    }
    QStringList files;
    for (const QString& dir : qAsConst(temporaryDirs)) {
        const QDir logs(dir + "/quillfern_update_log");
        for (const QString& name : logs.entryList(QDir::Files, QDir::Name))
            files << logs.filePath(name);
    }
    return files;
}

QString UpdaterHarness::logText() const
{
    QString text;
    for (const QString& f : logFiles())
        text += readText(f);
    return text;
}

bool UpdaterHarness::waitForLog(const QString& text, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return logText().contains(text); }, timeoutMs);
}

bool UpdaterHarness::waitForLogLine(const QStringList& parts, int timeoutMs) const
{
    return QTest::qWaitFor(
        [&] {
            for (const QString& line : logText().split('\n')) {
                bool all = true;
                for (const QString& part : parts)
                    all = all && line.contains(part);
                if (all)
                    return true;
            }
            return false;
        },
        timeoutMs);
}

bool UpdaterHarness::clientStartLogged() const
{
    return testsupport::clientStartSaid(logText().split('\n'), "/qf3client_runscript.sh");
}

bool UpdaterHarness::clientNotStarted() const
{
    const QString marker = markerPath("client-started");
    return !clientStartLogged() && !QFileInfo::exists(marker) && !QFileInfo::exists(marker + ".tmp");
}

QStringList UpdaterHarness::workDirs() const
{
    QStringList dirs;
    for (const QString& name : QDir(tmp).entryList({"quillfern_temp_*"}, QDir::Dirs, QDir::Name))
        dirs << tmp + "/" + name;
    return dirs;
}

QList<qint64> UpdaterHarness::updaterPids() const
{
    QList<qint64> pids;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == qint64(::getpid()))
            continue;
        const QString exe = QFileInfo("/proc/" + entry + "/exe").symLinkTarget();
        if (!isBelow(exe, root))
            continue;
        pids << pid;
        char state = 0;
        quint64 start = 0;
        if (!m_Seen.contains(pid) && processStat(pid, &state, &start))
            m_Seen.insert(pid, start);
    }
    return pids;
}

bool UpdaterHarness::seenUpdatersEnded() const
{
    for (auto it = m_Seen.begin(); it != m_Seen.end(); ++it) {
        if (!processEnded(it.key(), it.value()))
            return false;
    }
    return true;
}

bool UpdaterHarness::stepTwoRunning() const
{
    for (qint64 pid : updaterPids()) {
        if (isBelow(QFileInfo(QString("/proc/%1/exe").arg(pid)).symLinkTarget(), tmp))
            return true;
    }
    return false;
}

bool UpdaterHarness::waitUntilNoUpdater(int timeoutMs) const
{
    return QTest::qWaitFor([&] { return updaterPids().isEmpty() && seenUpdatersEnded(); }, timeoutMs);
}

void UpdaterHarness::killAll()
{
    // The kill is over once the next run finds free what these held: the installation's lock
    // above all. The kernel may let go of a killed process's lock a while after the process has
    // ended.
    const QList<qint64> updaters = updaterPids();
    const QSet<QString> locked = lockedFiles(openFiles(updaters));
    // The updaters first, as a crash would end them: a command that died before them would let
    // them go on to clean up after it.
    for (qint64 pid : updaters)
        ::kill(pid_t(pid), SIGKILL);
    // A demo install command held on a FIFO left its process id in its marker.
    for (const QString& name : QDir(markers).entryList({"*-waiting"}, QDir::Files)) {
        bool ok = false;
        const qint64 pid = readText(markers + "/" + name).trimmed().toLongLong(&ok);
        const QString cwd = QFileInfo(QString("/proc/%1/cwd").arg(pid)).symLinkTarget();
        char state = 0;
        quint64 start = 0;
        if (ok && isBelow(cwd, root) && processStat(pid, &state, &start)) {
            m_Seen.insert(pid, start);
            ::kill(pid_t(pid), SIGKILL);
        }
    }
    // Every round kills what is left: a process that an updater forked a moment before its kill
    // runs the updater's program until it execs, and holds the installation's lock meanwhile.
    const bool gone = QTest::qWaitFor(
        [&] {
            const QList<qint64> left = updaterPids();
            for (qint64 pid : left)
                ::kill(pid_t(pid), SIGKILL);
            return left.isEmpty() && seenUpdatersEnded() && lockedFiles(locked).isEmpty();
        },
        30000);
    if (!gone)
        qWarning("updaters still running after SIGKILL");
}

QString UpdaterHarness::report() const
{
    QString text = "---- updater output\n" + readText(root + "/updater-output.txt");
    for (const QString& f : logFiles())
        text += "---- " + f + "\n" + readText(f);
    text += "---- markers: " + QDir(markers).entryList(QDir::Files).join(' ') + "\n";
    return text;
}

void UpdaterHarness::closeWindows(const XSession& x)
{
    const QList<qint64> pids = updaterPids();
    for (const QString& w : x.windows("^Quillfern 3 Client Update$")) {
        if (pids.contains(x.windowPid(w)))
            x.close(w);
    }
}

bool UpdaterHarness::askToClose(const XSession& x, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        closeWindows(x);
        // One close at a time: each one the window takes opens a box of its own.
        if (QTest::qWaitFor([&] { return !x.windows("^Question$").isEmpty(); }, 3000))
            return true;
    }
    return false;
}

RunEnd UpdaterHarness::driveToEnd(const XSession& x, int timeoutMs)
{
    RunEnd end;
    bool cancelled = false;
    QHash<QString, QElapsedTimer> pressed;
    const bool done = QTest::qWaitFor(
        [&] {
            if (QFileInfo::exists(markerPath("client-started"))) {
                end.kind = RunEnd::ClientStarted;
                return true;
            }
            const QList<qint64> pids = updaterPids();
            if (pids.isEmpty() && m_Process.state() == QProcess::NotRunning) {
                // The updater ends as soon as it has started the client; the script writes its
                // marker in its own time.
                if (clientStartLogged())
                    return false;
                end.kind = cancelled ? RunEnd::Cancelled : RunEnd::NoWindow;
                return true;
            }
            // Boxes stack: answer the newest first.
            for (const char* title : {"Update", "Error", "Confirm reboot", "Question"}) {
                QStringList boxes = x.windows("^" + QString(title) + "$");
                std::reverse(boxes.begin(), boxes.end());
                for (const QString& box : boxes) {
                    // A slow updater shows a box for a while after its key: it is answered once,
                    // and pressed again only when it is still there seconds later.
                    const auto answered = pressed.constFind(box);
                    if (answered != pressed.constEnd() && answered->elapsed() < 5000)
                        continue;
                    if (!pids.contains(x.windowPid(box)))
                        continue;
                    if (answered == pressed.constEnd())
                        end.boxes << title;
                    pressed[box].start();
                    x.pressReturn(box);
                    if (QString(title) == "Update")
                        cancelled = true;
                    return false;
                }
            }
            if (cancelled)
                closeWindows(x);
            return false;
        },
        timeoutMs);
    if (!done)
        end.kind = RunEnd::TimedOut;
    return end;
}

}  // namespace e2e

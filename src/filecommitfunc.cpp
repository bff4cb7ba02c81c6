#include "filecommitfunc.h"

#include "executablemode.h"
#include "newfilecopy.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {
// Keeps the installed file's previous content at backup: a second name for the same file where
// the file system allows it, else a copy (a link is recreated as a link).
bool keepPrevious(const QString& destination, const QString& backup, mode_t installedMode)
{
    const QByteArray dst = QFile::encodeName(destination);
    const QByteArray bak = QFile::encodeName(backup);
    if (::linkat(AT_FDCWD, dst.constData(), AT_FDCWD, bak.constData(), 0) == 0)
        return true;
    qDebug() << "Could not link" << destination << "to" << backup << std::strerror(errno) << "- copying";
    if (S_ISLNK(installedMode)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(dst.constData(), target, sizeof(target) - 1);
        if (n < 0)
            return false;
        target[n] = '\0';
        return ::symlink(target, bak.constData()) == 0;
    }
    if (QFile::copy(destination, backup))
        return true;
    ::unlink(bak.constData());
    return false;
}

// The permissions the new file takes over: those of the installed file (of what it points to,
// for a link), else those the staging file was created with.
mode_t newMode(const QByteArray& dst, bool exists, mode_t installedMode, const struct stat& staged)
{
    if (!exists)
        return staged.st_mode & 0777;
    if (!S_ISLNK(installedMode))
        return installedMode & 0777;
    struct stat target;
    if (::stat(dst.constData(), &target) == 0)
        return target.st_mode & 0777;
    return staged.st_mode & 0777;
}

enum class Durability {
    FileSync,  // the file's own data is synced before it is moved
    Later,  // the caller syncs the file system before anything is moved
};

// The installed file as it is before the move: whether one exists, and what it is.
struct Installed
{
    bool exists = false;
    mode_t mode = 0;  // type and permissions, as lstat gives them
};

// Inspects the installed file at destination: whether one exists, and that it is no directory.
bool inspect(const QString& destination, Installed* installed)
{
    struct stat st;
    installed->exists = ::lstat(QFile::encodeName(destination).constData(), &st) == 0;
    installed->mode = installed->exists ? st.st_mode : 0;
    if (!installed->exists && errno != ENOENT) {
        qDebug() << "Cannot inspect" << destination << std::strerror(errno);
        return false;
    }
    if (installed->exists && S_ISDIR(installed->mode)) {
        qDebug() << "A directory stands where the file" << destination << "belongs";
        return false;
    }
    return true;
}

// Inspects the destination and gives the staging file the permissions the new file must have.
bool prepare(const QString& stagingPath, const QString& destination, bool makeExecutable, Durability durability,
             Installed* installed)
{
    if (!inspect(destination, installed))
        return false;
    const QByteArray staging = QFile::encodeName(stagingPath);
    const int fd = ::open(staging.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        qDebug() << "Cannot open" << stagingPath << std::strerror(errno);
        return false;
    }
    struct stat staged;
    bool ok = ::fstat(fd, &staged) == 0 && S_ISREG(staged.st_mode);
    if (ok) {
        const mode_t mode = makeExecutable
            ? EXECUTABLE_MODE
            : newMode(QFile::encodeName(destination), installed->exists, installed->mode, staged);
        ok = ::fchmod(fd, mode) == 0;
        // On disk before the rename, so that even a power cut cannot leave the installed name
        // pointing at a file whose bytes never arrived.
        if (ok && durability == Durability::FileSync)
            ok = ::fsync(fd) == 0;
    }
    if (!ok)
        qDebug() << "Cannot prepare" << stagingPath << std::strerror(errno);
    ::close(fd);
    return ok;
}

// Writes the staging file of a plain download as a copy with the permissions the new file must
// have: those of the installed file it replaces, else the download's.
bool copyPrepared(const QString& source, const QString& staging, const QString& destination, bool makeExecutable,
                  const Installed& installed)
{
    mode_t mode = EXECUTABLE_MODE;
    const mode_t* given = &mode;
    if (!makeExecutable) {
        struct stat target;
        if (!installed.exists)
            given = nullptr;
        else if (!S_ISLNK(installed.mode))
            mode = installed.mode & 0777;
        else if (::stat(QFile::encodeName(destination).constData(), &target) == 0)
            mode = target.st_mode & 0777;
        else
            given = nullptr;
    }
    return copyToNewFile(source, staging, given);
}

// A backup name left from before would stop the link; where no file is installed, whether one
// is there only matters to a caller that tells the outcome by it (staleBackupMatters).
bool putInPlace(const QString& stagingPath, const QString& destination, const Installed& installed,
                bool staleBackupMatters)
{
    const QString backup = backupPathFor(destination);
    if (installed.exists || staleBackupMatters)
        QFile::remove(backup);
    if (installed.exists && !keepPrevious(destination, backup, installed.mode)) {
        qDebug() << "Cannot keep the previous" << destination << "at" << backup;
        return false;
    }
    if (::rename(QFile::encodeName(stagingPath).constData(), QFile::encodeName(destination).constData()) != 0) {
        qDebug() << "Cannot move" << stagingPath << "to" << destination << std::strerror(errno);
        if (installed.exists)
            QFile::remove(backup);
        return false;
    }
    qDebug() << "Replaced" << destination << (installed.exists ? "keeping the previous file" : "(new file)");
    return true;
}

// Makes everything written to the file system of path durable.
bool syncFileSystemOf(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::syncfs(fd) == 0;
    if (!ok)
        qDebug() << "Cannot sync the file system of" << path << std::strerror(errno);
    ::close(fd);
    return ok;
}

// Before 5.8 the kernel's syncfs did not report a write-back error: a sync that lost data
// returned 0.
bool kernelReportsSyncErrors()
{
    static const bool reports = [] {
        struct utsname u;
        int major = 0, minor = 0;
        if (::uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2)
            return false;
        return major > 5 || (major == 5 && minor >= 8);
    }();
    return reports;
}

// Whether one syncfs on the file system of dir makes what was written there durable and says
// so when it fails. A FUSE file system other than virtiofs (which has a type of its own) has no
// sync of its own to call, and eCryptfs does not pass it on to the file system below; on both
// syncfs returns 0 having synced nothing.
bool fileSystemSyncIsTrusted(const QString& dir)
{
    constexpr unsigned long FUSE_TYPE = 0x65735546;
    constexpr unsigned long ECRYPTFS_TYPE = 0xf15f;
    struct statfs fs;
    if (::statfs(QFile::encodeName(dir).constData(), &fs) != 0) {
        qDebug() << "Cannot inspect the file system of" << dir << std::strerror(errno);
        return false;
    }
    const unsigned long type = static_cast<unsigned long>(fs.f_type);
    return type != FUSE_TYPE && type != ECRYPTFS_TYPE && kernelReportsSyncErrors();
}

// The file's own data: where the sync of its file system cannot be trusted, or fails.
bool syncFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

FileCommitFunc::FileCommitFunc(const QString& staging, const QString& destination, bool makeExecutable)
    : SlowFileOpFunc(staging, destination)
    , m_MakeExecutable(makeExecutable)
{
}

FileCommitFunc::FileCommitFunc(const QList<StagedFile>& files, QVector<char>* outcome, int* failedAt, bool* failedCopy,
                               const std::atomic<bool>* stop)
    : SlowFileOpFunc(QString(), QString())
    , m_Files(files)
    , m_Outcome(outcome)
    , m_FailedAt(failedAt)
    , m_FailedCopy(failedCopy)
    , m_Stop(stop)
{
}

bool FileCommitFunc::run()
{
    if (m_Outcome)
        return runBatch();
    Installed installed;
    return prepare(m_SourcePath, m_TargetPath, m_MakeExecutable, Durability::FileSync, &installed) &&
        putInPlace(m_SourcePath, m_TargetPath, installed, true);
}

bool FileCommitFunc::runBatch()
{
    const int n = m_Files.size();
    m_Outcome->fill(NotPlaced, n);
    *m_FailedAt = -1;
    *m_FailedCopy = false;

    // A directory of each file system the staging files lie on, to sync that file system by, and
    // whether that sync can be trusted; where it cannot, each file is synced as it is prepared.
    QHash<dev_t, QString> fileSystems;
    QHash<dev_t, bool> trusted;
    QHash<QString, dev_t> directories;
    QVector<char> ownSync(n, 0);
    for (int i = 0; i < n; ++i) {
        const QString dir = QFileInfo(m_Files.at(i).destination()).path();
        auto known = directories.constFind(dir);
        if (known == directories.cend()) {
            struct stat st;
            if (::stat(QFile::encodeName(dir).constData(), &st) != 0) {
                qDebug() << "Cannot inspect" << dir << std::strerror(errno);
                *m_FailedAt = i;
                return false;
            }
            known = directories.insert(dir, st.st_dev);
            if (!fileSystems.contains(st.st_dev)) {
                fileSystems.insert(st.st_dev, dir);
                trusted.insert(st.st_dev, fileSystemSyncIsTrusted(dir));
            }
        }
        ownSync[i] = trusted.value(known.value()) ? 0 : 1;
    }

    QVector<Installed> installed(n);
    // Small files cost system calls more than bytes: the copies and the renames of different
    // files go on side by side.
    QVector<char> copyFailed(n, 0);
    const bool copied = forEachFile(
        n,
        [&](int i) {
            const StagedFile& f = m_Files.at(i);
            const QString destination = f.destination();
            const QString staging = stagingPathFor(destination);
            const Durability durability = ownSync.at(i) ? Durability::FileSync : Durability::Later;
            if (!f.plain)
                return prepare(staging, destination, f.makeExecutable, durability, &installed[i]);
            if (!inspect(destination, &installed[i]))
                return false;
            if (!copyPrepared(f.source(), staging, destination, f.makeExecutable, installed.at(i))) {
                copyFailed[i] = 1;
                return false;
            }
            if (durability == Durability::FileSync && !syncFile(staging)) {
                qDebug() << "Cannot sync" << staging << std::strerror(errno);
                return false;
            }
            return true;
        },
        true);
    if (!copied) {
        if (*m_FailedAt >= 0)
            *m_FailedCopy = copyFailed.at(*m_FailedAt) != 0;
        return false;
    }

    for (auto it = fileSystems.cbegin(); it != fileSystems.cend(); ++it) {
        if (!trusted.value(it.key()) || syncFileSystemOf(it.value()))
            continue;
        // Without a sync of the whole file system, each file of it is synced on its own.
        for (int i = 0; i < n; ++i) {
            const StagedFile& f = m_Files.at(i);
            if (directories.value(QFileInfo(f.destination()).path()) != it.key())
                continue;
            if (!syncFile(f.staging())) {
                qDebug() << "Cannot sync" << f.staging() << std::strerror(errno);
                *m_FailedAt = i;
                return false;
            }
        }
    }
    // The last moment at which the batch can stop having changed nothing.
    if (stopRequested())
        return false;

    const bool placed = forEachFile(
        n,
        [&](int i) {
            const QString destination = m_Files.at(i).destination();
            if (!putInPlace(stagingPathFor(destination), destination, installed.at(i), false))
                return false;
            (*m_Outcome)[i] = installed.at(i).exists ? PlacedKeepingPrevious : Placed;
            return true;
        },
        false);
    // The renames themselves: the directories' new entries. Nothing depends on this for the
    // files' integrity (each name holds a whole old or a whole new file either way), but the
    // update is only complete on disk once they are there.
    for (auto it = fileSystems.cbegin(); it != fileSystems.cend(); ++it)
        syncFileSystemOf(it.value());
    return placed;
}

bool FileCommitFunc::forEachFile(int n, const std::function<bool(int)>& work, bool stoppable)
{
    const int threads = qBound(1, QThread::idealThreadCount(), MAX_THREADS);
    std::atomic<int> next{0};
    std::atomic<int> failedAt{n};
    std::atomic<bool> stopped{false};
    const auto worker = [&] {
        for (int i = next++; i < n && failedAt.load() == n; i = next++) {
            if (stoppable && stopRequested()) {
                stopped = true;
                return;
            }
            if (work(i))
                continue;
            int seen = failedAt.load();
            while (i < seen && !failedAt.compare_exchange_weak(seen, i)) { }
        }
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads && t < n; ++t)
        helpers.emplace_back(worker);
    worker();
    for (std::thread& helper : helpers)
        helper.join();
    if (failedAt.load() != n) {
        *m_FailedAt = failedAt.load();
        return false;
    }
    return !stopped.load();
}

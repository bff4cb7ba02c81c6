#include "filecommitfunc.h"

#include "executablemode.h"
#include "installationrights.h"
#include "newfilecopy.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QThread>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {
enum class Durability {
    FileSync,  // the file's own data is synced before it is moved
    Later,  // the caller syncs the file system before anything is moved
};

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

// Where the file system cannot exchange two names in one step: keeps the installed file's
// previous content at backup, as a second name for the same file where the file system allows
// it, else as a copy (a link is recreated as a link) with the installed file's mode and group
// (rights), so that those who could read it before still can after a rollback. A rollback puts the
// copy back in one rename, so it must be whole and, where the file system is not synced as a
// whole before a rollback could come (durability FileSync), on disk before the installed file is
// replaced; elsewhere the sync that follows the renames covers it.
bool keepPrevious(const QString& destination, const QString& backup, mode_t installedMode, const MadeRights& rights,
                  Durability durability)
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
    if (!copyToNewFile(destination, backup, &rights))
        return false;
    if (durability == Durability::FileSync && !syncFile(backup)) {
        qDebug() << "Cannot sync" << backup << std::strerror(errno);
        ::unlink(bak.constData());
        return false;
    }
    return true;
}

// Swaps what the names a and b hold, in one step. False with errno set where it could not.
bool exchangeNames(const QByteArray& a, const QByteArray& b)
{
#if defined(RENAME_EXCHANGE)
    return ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE) == 0;
#else
    return ::syscall(SYS_renameat2, AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), 1 << 1) == 0;
#endif
}

// Whether a failed exchange means only that the file system (or the kernel) has none.
bool exchangeUnsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// The installed file as it is before the move: whether one exists, and what it is.
struct Installed
{
    bool exists = false;
    mode_t mode = 0;  // type and permissions, as lstat gives them
    // The file's permissions and group (of what it points to, for a link), where it has them.
    bool haveTarget = false;
    mode_t targetMode = 0;
    gid_t targetGroup = 0;
};

// Inspects the installed file at destination: whether one exists, and that it is no directory.
bool inspect(const QString& destination, Installed* installed)
{
    const QByteArray dst = QFile::encodeName(destination);
    struct stat st;
    installed->exists = ::lstat(dst.constData(), &st) == 0;
    installed->mode = installed->exists ? st.st_mode : 0;
    if (!installed->exists && errno != ENOENT) {
        qDebug() << "Cannot inspect" << destination << std::strerror(errno);
        return false;
    }
    if (installed->exists && S_ISDIR(installed->mode)) {
        qDebug() << "A directory stands where the file" << destination << "belongs";
        return false;
    }
    installed->haveTarget = installed->exists && (!S_ISLNK(st.st_mode) || ::stat(dst.constData(), &st) == 0);
    if (installed->haveTarget) {
        installed->targetMode = st.st_mode;
        installed->targetGroup = st.st_gid;
    }
    return true;
}

// The rights the new file gets: the mode and group of the installed file it replaces, else those
// that its directory dir gives a file added there; EXECUTABLE_MODE for a file made executable.
MadeRights rightsOfNew(const Installed& installed, bool makeExecutable, const DirectoryRights& dir)
{
    const mode_t executable = EXECUTABLE_MODE;
    const mode_t* mode = makeExecutable ? &executable : nullptr;
    return installed.haveTarget ? rightsOfReplaced(installed.targetMode, installed.targetGroup, mode)
                                : dir.newFile(mode);
}

// Whether the file of status st is one this run wrote and alone holds: a regular file of the
// runner's with one name. Anything else at a staging name was put there by someone else, and its
// rights are not ours to change.
bool isOwnStagingFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Gives the staging file the rights the new file must have.
bool prepare(const QString& stagingPath, const Installed& installed, bool makeExecutable, const DirectoryRights& dir,
             Durability durability)
{
    const QByteArray staging = QFile::encodeName(stagingPath);
    // Not blocked by a pipe someone put at the name.
    const int fd = ::open(staging.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        qDebug() << "Cannot open" << stagingPath << std::strerror(errno);
        return false;
    }
    struct stat staged;
    if (::fstat(fd, &staged) != 0 || !isOwnStagingFile(staged)) {
        qDebug() << "Not a staging file of ours with one link:" << stagingPath;
        ::close(fd);
        return false;
    }
    bool ok = giveRights(fd, staged, rightsOfNew(installed, makeExecutable, dir));
    // On disk before the rename, so that even a power cut cannot leave the installed name
    // pointing at a file whose bytes never arrived.
    if (ok && durability == Durability::FileSync)
        ok = ::fsync(fd) == 0;
    if (!ok)
        qDebug() << "Cannot prepare" << stagingPath << std::strerror(errno);
    ::close(fd);
    return ok;
}

// A backup name left from before would stop the move to it; where no file is installed, whether
// one is there only matters to a caller that tells the outcome by it (staleBackupMatters). Where
// it fails having put the new file in place with the previous one left at the staging name,
// previousAtStaging is set: the caller must record that name for the rollback.
bool putInPlace(const QString& stagingPath, const QString& destination, const Installed& installed,
                bool staleBackupMatters, Durability durability, bool* previousAtStaging)
{
    *previousAtStaging = false;
    const QString backup = backupPathFor(destination);
    const QByteArray stg = QFile::encodeName(stagingPath);
    const QByteArray dst = QFile::encodeName(destination);
    const QByteArray bak = QFile::encodeName(backup);
    if (installed.exists || staleBackupMatters)
        QFile::remove(backup);
    if (installed.exists) {
        if (exchangeNames(stg, dst)) {
            // The staging name holds the previous file now; a crash before it moves on leaves it
            // there, and the next run removes it as it removes every staging file.
            if (::rename(stg.constData(), bak.constData()) == 0) {
                qDebug() << "Replaced" << destination << "keeping the previous file";
                return true;
            }
            qDebug() << "Cannot keep the previous" << destination << "at" << backup << std::strerror(errno);
            if (!exchangeNames(stg, dst)) {
                // The new file stays installed, and the previous one at the staging name: the
                // rollback puts it back from there, so nothing may take it for a staging file.
                qDebug() << "Cannot put the previous" << destination << "back from" << stagingPath
                         << std::strerror(errno);
                *previousAtStaging = true;
            }
            return false;
        }
        if (!exchangeUnsupported(errno)) {
            qDebug() << "Cannot exchange" << stagingPath << "and" << destination << std::strerror(errno);
            return false;
        }
        const MadeRights rights = rightsOfReplaced(installed.targetMode, installed.targetGroup);
        if (!keepPrevious(destination, backup, installed.mode, rights, durability)) {
            qDebug() << "Cannot keep the previous" << destination << "at" << backup;
            return false;
        }
    }
    if (::rename(stg.constData(), dst.constData()) != 0) {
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

constexpr int MAX_THREADS = 4;

// Runs work for the files 0..n-1 on a few threads; after a failure no further file is begun, nor,
// when stop is given, after a stop request. False, with failedAt set to a failed file, when work
// failed for any; false with failedAt left alone when it stopped.
bool forEachFile(int n, const std::function<bool(int)>& work, const std::atomic<bool>* stop, int* failedAt)
{
    const int threads = qBound(1, QThread::idealThreadCount(), MAX_THREADS);
    std::atomic<int> next{0};
    std::atomic<int> firstFailed{n};
    std::atomic<bool> stopped{false};
    const auto worker = [&] {
        for (int i = next++; i < n && firstFailed.load() == n; i = next++) {
            if (stop && stop->load()) {
                stopped = true;
                return;
            }
            if (work(i))
                continue;
            int seen = firstFailed.load();
            while (i < seen && !firstFailed.compare_exchange_weak(seen, i)) { }
        }
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads && t < n; ++t)
        helpers.emplace_back(worker);
    worker();
    for (std::thread& helper : helpers)
        helper.join();
    if (firstFailed.load() != n) {
        *failedAt = firstFailed.load();
        return false;
    }
    return !stopped.load();
}

// One file system that files of the batch lie on.
struct FileSystemPlan
{
    QString syncDirectory;  // a directory on it, to sync the whole file system by
    bool syncTrusted = false;  // whether that sync reaches the disk and reports a failed write
    QVector<int> files;  // the batch's files on it, in batch order
};

// A batch as it goes through its rounds: plan, prepare, sync, place, sync.
struct Batch
{
    Batch(const QList<StagedFile>& files, const std::atomic<bool>* stop)
        : files(files)
        , stop(stop)
        , fileSystemOf(files.size(), -1)
        , directoryOf(files.size(), -1)
        , installed(files.size())
        , copyFailed(files.size(), 0)
    {
    }

    bool stopRequested() const { return stop && stop->load(); }
    // Where the file system's sync cannot be trusted, each file is synced on its own.
    Durability durabilityOf(int i) const
    {
        return fileSystems.at(fileSystemOf.at(i)).syncTrusted ? Durability::Later : Durability::FileSync;
    }

    const QList<StagedFile>& files;
    const std::atomic<bool>* stop;
    QVector<FileSystemPlan> fileSystems;
    QVector<int> fileSystemOf;  // per file, its file system's index in fileSystems
    QVector<DirectoryRights> directories;  // each directory of the batch's files, read once
    QVector<int> directoryOf;  // per file, its directory's index in directories
    QVector<Installed> installed;  // per file, the installed file as it was before the move
    QVector<char> copyFailed;  // per file, whether the copy that writes its staging file failed
    int failedAt = -1;  // the file that stopped the batch
};

// Finds the directories and the file systems the files lie on, and whether one sync of each file
// system can be trusted.
bool planFileSystems(Batch& b)
{
    QHash<QString, int> byDirectory;
    QHash<dev_t, int> byDevice;
    QVector<int> fileSystemOfDirectory;
    for (int i = 0; i < b.files.size(); ++i) {
        const QString dir = QFileInfo(b.files.at(i).destination()).path();
        auto known = byDirectory.constFind(dir);
        if (known == byDirectory.cend()) {
            struct stat st;
            if (::stat(QFile::encodeName(dir).constData(), &st) != 0) {
                qDebug() << "Cannot inspect" << dir << std::strerror(errno);
                b.failedAt = i;
                return false;
            }
            auto device = byDevice.constFind(st.st_dev);
            if (device == byDevice.cend()) {
                FileSystemPlan fs;
                fs.syncDirectory = dir;
                fs.syncTrusted = fileSystemSyncIsTrusted(dir);
                b.fileSystems.append(fs);
                device = byDevice.insert(st.st_dev, b.fileSystems.size() - 1);
            }
            b.directories.append(DirectoryRights(st));
            fileSystemOfDirectory.append(device.value());
            known = byDirectory.insert(dir, b.directories.size() - 1);
        }
        b.directoryOf[i] = known.value();
        b.fileSystemOf[i] = fileSystemOfDirectory.at(known.value());
        b.fileSystems[b.fileSystemOf.at(i)].files.append(i);
    }
    return true;
}

// Gives every staging file the rights its file must have, or writes it as a copy with them;
// where its file system's sync cannot be trusted, syncs it. Stops at a stop request.
bool prepareAll(Batch& b)
{
    // Small files cost system calls more than bytes: the copies and the renames of different
    // files go on side by side.
    return forEachFile(
        b.files.size(),
        [&b](int i) {
            const StagedFile& f = b.files.at(i);
            const QString destination = f.destination();
            const QString staging = stagingPathFor(destination);
            const Durability durability = b.durabilityOf(i);
            const DirectoryRights& dir = b.directories.at(b.directoryOf.at(i));
            Installed& installed = b.installed[i];
            if (!inspect(destination, &installed))
                return false;
            if (!f.plain)
                return prepare(staging, installed, f.makeExecutable, dir, durability);
            const MadeRights rights = rightsOfNew(installed, f.makeExecutable, dir);
            if (!copyToNewFile(f.source(), staging, &rights)) {
                b.copyFailed[i] = 1;
                return false;
            }
            if (durability == Durability::FileSync && !syncFile(staging)) {
                qDebug() << "Cannot sync" << staging << std::strerror(errno);
                return false;
            }
            return true;
        },
        b.stop, &b.failedAt);
}

// Makes the staging files durable: one sync of each file system that can be trusted with it.
bool syncAll(Batch& b)
{
    for (const FileSystemPlan& fs : qAsConst(b.fileSystems)) {
        if (!fs.syncTrusted || syncFileSystemOf(fs.syncDirectory))
            continue;
        // Without a sync of the whole file system, each file of it is synced on its own.
        for (int i : fs.files) {
            const QString staging = b.files.at(i).staging();
            if (!syncFile(staging)) {
                qDebug() << "Cannot sync" << staging << std::strerror(errno);
                b.failedAt = i;
                return false;
            }
        }
    }
    return true;
}

// Moves every staging file over its installed file, keeping the previous one; outcome receives
// what became of each. Not stopped once begun.
bool placeAll(Batch& b, QVector<char>* outcome)
{
    return forEachFile(
        b.files.size(),
        [&b, outcome](int i) {
            const QString destination = b.files.at(i).destination();
            const Installed& installed = b.installed.at(i);
            bool previousAtStaging = false;
            if (!putInPlace(stagingPathFor(destination), destination, installed, false, b.durabilityOf(i),
                            &previousAtStaging)) {
                if (previousAtStaging)
                    (*outcome)[i] = FileCommitFunc::PlacedPreviousAtStaging;
                return false;
            }
            (*outcome)[i] = installed.exists ? FileCommitFunc::PlacedKeepingPrevious : FileCommitFunc::Placed;
            return true;
        },
        nullptr, &b.failedAt);
}

// The renames themselves: the directories' new entries. Nothing depends on this for the files'
// integrity (each name holds a whole old or a whole new file either way), but the update is only
// complete on disk once they are there.
void syncPlaced(const Batch& b)
{
    for (const FileSystemPlan& fs : b.fileSystems)
        syncFileSystemOf(fs.syncDirectory);
}
}  // namespace

FileCommitFunc::FileCommitFunc(const QString& staging, const QString& destination, bool makeExecutable,
                               std::shared_ptr<std::atomic<char>> outcome)
    : SlowFileOpFunc(staging, destination)
    , m_MakeExecutable(makeExecutable)
    , m_Outcome(std::move(outcome))
{
}

FileCommitFunc::FileCommitFunc(const QList<StagedFile>& files, std::shared_ptr<BatchResult> result,
                               std::shared_ptr<const std::atomic<bool>> stop)
    : SlowFileOpFunc(QString(), QString())
    , m_Files(files)
    , m_Result(std::move(result))
    , m_Stop(std::move(stop))
{
}

bool FileCommitFunc::run()
{
    if (m_Result)
        return runBatch();
    Installed installed;
    DirectoryRights dir;
    if (!inspect(m_TargetPath, &installed) || !dir.read(QFileInfo(m_TargetPath).path()))
        return false;
    if (!prepare(m_SourcePath, installed, m_MakeExecutable, dir, Durability::FileSync))
        return false;
    bool previousAtStaging = false;
    const bool ok = putInPlace(m_SourcePath, m_TargetPath, installed, true, Durability::FileSync, &previousAtStaging);
    if (m_Outcome && previousAtStaging)
        m_Outcome->store(PlacedPreviousAtStaging);
    return ok;
}

bool FileCommitFunc::runBatch()
{
    BatchResult& result = *m_Result;
    result.outcome.fill(NotPlaced, m_Files.size());
    Batch batch(m_Files, m_Stop.get());
    // After the sync, the last moment at which the batch can stop having changed nothing.
    bool ok = planFileSystems(batch) && prepareAll(batch) && syncAll(batch) && !batch.stopRequested();
    if (ok) {
        ok = placeAll(batch, &result.outcome);
        syncPlaced(batch);
    }
    result.failedAt = batch.failedAt;
    result.failedCopy = batch.failedAt >= 0 && batch.copyFailed.at(batch.failedAt) != 0;
    return ok;
}

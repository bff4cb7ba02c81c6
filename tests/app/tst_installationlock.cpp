// The installation's lock against real processes holding it with flock(1) semantics: a holder
// keeps a newcomer out, a waiting newcomer gets the lock when the holder lets go the way the
// updater does (removing the file first), and what it then holds really excludes the next one.
// Only those who may write the installation can open the lock file, and so hold or block it: the
// file gets the rights of the directory, and a lock file we may not write is never locked. The
// lock passes to a started program without a moment in which it is free.
#include "installationlock.h"

#include "childprocess.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A process that takes the lock on path and keeps it until it has slept for holdSeconds; with
// removeFirst it removes the file before it lets go, as an ending updater does.
bool startHolder(QProcess& holder, const QString& path, const QString& holdSeconds, bool removeFirst)
{
    const QString script = removeFirst ? "exec 9>\"$1\" && flock 9 && echo locked && sleep \"$2\" && rm -f \"$1\""
                                       : "exec 9>\"$1\" && flock 9 && echo locked && exec sleep \"$2\"";
    holder.start("sh", {"-c", script, "sh", path, holdSeconds});
    return holder.waitForReadyRead(10000) && holder.readAll() == "locked\n";
}

// Whether a separate process could take the lock on path at once.
bool freeForAnotherProcess(const QString& path)
{
    QProcess probe;
    probe.start("flock", {"-n", path, "true"});
    return probe.waitForFinished(10000) && probe.exitCode() == 0;
}

// Two users other than root and each other (no account needs to exist for them).
const uint HOLDER_UID = 65534;
const uint UPDATER_UID = 65533;
// A group that shares an installation, with none of the users above in it.
const uint SHARING_GID = 4250;
// Two members of that group (through setpriv, which gives a process the group besides its own),
// and a group that does not share the installation.
const uint MEMBER_UID = 4243;
const uint OTHER_MEMBER_UID = 4244;
const uint OTHER_GID = 4251;

// A process of user HOLDER_UID that locks path, a file of its own with the given octal mode
// (made if needed).
bool startHolderOfAnotherUser(QProcess& holder, const QString& path, const QString& mode)
{
    holder.start(LOCK_DRIVER, {"hold", QString::number(HOLDER_UID), path, mode});
    return holder.waitForReadyRead(10000) && holder.readAll() == "locked\n";
}

// The setpriv prefix that runs a program as uid with the installation's group besides its own,
// or empty where setpriv is missing.
QStringList asMemberOfTheGroup(uint uid)
{
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (setpriv.isEmpty())
        return {};
    return {setpriv, QString("--reuid=%1").arg(uid), QString("--regid=%1").arg(uid),
            QString("--groups=%1").arg(SHARING_GID)};
}

// Starts the driver, through prefix when one is given.
void startWith(QProcess& driver, const QStringList& prefix, const QString& program, const QStringList& args)
{
    if (prefix.isEmpty())
        driver.start(program, args);
    else
        driver.start(prefix.first(), prefix.mid(1) + QStringList{program} + args);
}

// A driver process that has printed its first line, which is returned; it goes on until its
// standard input ends.
QString startDriver(QProcess& driver, const QStringList& args, const QStringList& prefix = {},
                    const QString& program = LOCK_DRIVER)
{
    startWith(driver, prefix, program, args);
    if (!driver.waitForReadyRead(30000))
        return QString("no answer, exit %1").arg(driver.exitCode());
    return QString::fromLocal8Bit(driver.readLine()).trimmed();
}

// Why the driver found the lock unusable, as it told on its standard error once it ended.
QString failureOf(QProcess& driver)
{
    const QString marker = QStringLiteral("failure: ");
    for (const QString& line : QString::fromLocal8Bit(driver.readAllStandardError()).split('\n')) {
        if (line.startsWith(marker))
            return line.mid(marker.size());
    }
    return QString();
}

struct stat statOf(const QString& path)
{
    struct stat st;
    std::memset(&st, 0, sizeof st);
    ::stat(QFile::encodeName(path).constData(), &st);
    return st;
}

// "uid:gid mode" of the file at path, the mode in octal.
QString rightsOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("missing");
    return QString("%1:%2 %3").arg(st.st_uid).arg(st.st_gid).arg(st.st_mode & 07777, 0, 8);
}

bool giveOwnerAndMode(const QString& path, const QString& owner, int mode)
{
    const QStringList ids = owner.split(':');
    const QByteArray native = QFile::encodeName(path);
    return ids.size() == 2 && ::chown(native.constData(), uid_t(ids[0].toUInt()), gid_t(ids[1].toUInt())) == 0 &&
        ::chmod(native.constData(), mode_t(mode)) == 0;
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable");
}

// The one line the driver prints, when it has ended well.
QString driverAnswer(const QStringList& args, const QStringList& prefix = {}, const QString& program = LOCK_DRIVER)
{
    QProcess driver;
    startWith(driver, prefix, program, args);
    driver.closeWriteChannel();
    if (!driver.waitForFinished(30000) || driver.exitStatus() != QProcess::NormalExit || driver.exitCode() != 0)
        return QString("failed %1").arg(driver.exitCode());
    return QString::fromLocal8Bit(driver.readAllStandardOutput()).trimmed();
}

// The environment of a driver run with the interposer that holds or refuses the lock file's
// making, with its settings added.
QProcessEnvironment holdRightsEnvironment(const QList<QPair<QString, QString>>& settings)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_PRELOAD", HOLD_RIGHTS_PRELOAD);
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    for (const auto& setting : settings)
        env.insert(setting.first, setting.second);
    return env;
}
}  // namespace

class TestInstallationLock : public QObject
{
    Q_OBJECT

    // The driver where the members of a group can run it, as the build tree may be out of their
    // reach.
    QTemporaryDir m_Programs;
    QString m_Driver;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Programs.isValid());
        if (::geteuid() != 0)
            return;
        QVERIFY(::chmod(QFile::encodeName(m_Programs.path()).constData(), 0755) == 0);
        m_Driver = testsupport::copyForOtherUser(LOCK_DRIVER, m_Programs.path());
        QVERIFY(!m_Driver.isEmpty());
    }

    void heldByAnotherProcess()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess holder;
        QVERIFY(startHolder(holder, dir.filePath(INSTALL_LOCK_FILE_NAME), "600", false));
        InstallationLock lock;
        QCOMPARE(lock.acquire(dir.path(), 200), InstallationLock::Result::HeldElsewhere);
        QVERIFY(!lock.isHeld());
        // Killed without letting go: the kernel drops the lock with the process.
        ::kill(pid_t(holder.processId()), SIGKILL);
        QVERIFY(holder.waitForFinished(10000));
        QCOMPARE(lock.acquire(dir.path(), 0), InstallationLock::Result::Taken);
        QVERIFY(!freeForAnotherProcess(lock.path()));
        lock.release();
        QVERIFY(!QFileInfo::exists(dir.filePath(INSTALL_LOCK_FILE_NAME)));
    }

    void waiterTakesOverFromAHolderThatRemovesTheFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(INSTALL_LOCK_FILE_NAME);
        QProcess holder;
        QVERIFY(startHolder(holder, path, "0.5", true));
        InstallationLock lock;
        QCOMPARE(lock.acquire(dir.path(), 10000), InstallationLock::Result::Taken);
        QVERIFY(holder.waitForFinished(10000));
        // What is held is the file under the name now, not the one the holder removed.
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(!freeForAnotherProcess(path));
        InstallationLock second;
        QCOMPARE(second.acquire(dir.path(), 0), InstallationLock::Result::HeldElsewhere);
    }

    void notAFileOfOurs()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QTemporaryDir elsewhere;
        QVERIFY(QFile::link(elsewhere.filePath("target"), dir.filePath(INSTALL_LOCK_FILE_NAME)));
        InstallationLock lock;
        QCOMPARE(lock.acquire(dir.path(), 0), InstallationLock::Result::Unusable);
        QVERIFY(!QFileInfo::exists(elsewhere.filePath("target")));
        QVERIFY(QDir().mkdir(dir.filePath("sub")));
        QVERIFY(QDir().mkdir(dir.filePath("sub/" + INSTALL_LOCK_FILE_NAME)));
        QCOMPARE(lock.acquire(dir.filePath("sub"), 0), InstallationLock::Result::Unusable);
    }

    // An installation that several users may write: the lock file of one of them, held or left
    // behind, is locked by the others as any lock file, as long as they may write it. A lock file
    // that a user may only read (as an older updater made them) keeps that user out, held or not.
    void lockFileOfAnotherUser_data()
    {
        QTest::addColumn<bool>("held");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("asRoot");
        QTest::addColumn<QString>("answer");
        QTest::newRow("held, root updater") << true << "666" << true << "held";
        QTest::newRow("held, updater of a third user") << true << "666" << false << "held";
        QTest::newRow("left behind, root updater") << false << "666" << true << "taken";
        QTest::newRow("left behind, updater of a third user") << false << "666" << false << "taken";
        QTest::newRow("held, readable by the third user only") << true << "644" << false << "unusable";
        QTest::newRow("left behind, readable by the third user only") << false << "644" << false << "unusable";
        QTest::newRow("left behind, readable by all, root updater") << false << "644" << true << "taken";
    }

    void lockFileOfAnotherUser()
    {
        if (::geteuid() != 0)
            QSKIP("only root can run processes of other users here");
        QFETCH(bool, held);
        QFETCH(QString, mode);
        QFETCH(bool, asRoot);
        QFETCH(QString, answer);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0777) == 0);
        const QString path = dir.filePath(INSTALL_LOCK_FILE_NAME);
        QProcess holder;
        QVERIFY(startHolderOfAnotherUser(holder, path, mode));
        if (!held) {
            holder.closeWriteChannel();
            QVERIFY(holder.waitForFinished(10000));
        }
        QCOMPARE(QFileInfo(path).ownerId(), HOLDER_UID);

        if (asRoot) {
            InstallationLock lock;
            const auto result = lock.acquire(dir.path(), 0);
            QCOMPARE(result,
                     answer == "held" ? InstallationLock::Result::HeldElsewhere : InstallationLock::Result::Taken);
            if (result == InstallationLock::Result::Taken) {
                QVERIFY(!freeForAnotherProcess(path));
                lock.release();
            }
        } else {
            QCOMPARE(driverAnswer({"acquire", QString::number(UPDATER_UID), dir.path(), "0"}), answer);
        }
        // A holder keeps its file, and so does a user who could not take it; a lock taken over
        // goes with its file.
        QCOMPARE(QFileInfo::exists(path), answer != "taken");
        if (held) {
            QCOMPARE(holder.state(), QProcess::Running);
            holder.closeWriteChannel();
            QVERIFY(holder.waitForFinished(10000));
        }
    }

    // Root's update was killed (as by a power cut) and left its lock file behind in an
    // installation that only root may write. Nobody else can take it, neither through the
    // updater nor with a descriptor of their own, and root's next run takes it.
    void readerCannotTakeALockFileLeftBehind_data()
    {
        QTest::addColumn<bool>("olderUpdater");  // the file is readable by all, as older updaters made it
        QTest::newRow("left behind by this updater") << false;
        QTest::newRow("left behind by an older updater, readable by all") << true;
    }

    void readerCannotTakeALockFileLeftBehind()
    {
        if (::geteuid() != 0)
            QSKIP("only root can run processes of other users here");
        QFETCH(bool, olderUpdater);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        const QString path = dir.filePath(INSTALL_LOCK_FILE_NAME);
        QProcess crashed;
        if (olderUpdater) {
            crashed.start(LOCK_DRIVER, {"hold", "0", path, "644"});
            QVERIFY(crashed.waitForReadyRead(10000));
            QCOMPARE(crashed.readAll(), QByteArray("locked\n"));
        } else {
            QCOMPARE(startDriver(crashed, {"acquire", "0", dir.path(), "0"}), QString("taken"));
        }
        ::kill(pid_t(crashed.processId()), SIGKILL);
        QVERIFY(crashed.waitForFinished(10000));
        QVERIFY(QFileInfo::exists(path));

        QProcess reader;
        QCOMPARE(startDriver(reader, {"acquire", QString::number(HOLDER_UID), dir.path(), "0"}), QString("unusable"));
        if (!olderUpdater)
            QCOMPARE(driverAnswer({"readlock", QString::number(HOLDER_UID), path}), QString("cannot open"));
        InstallationLock lock;
        QCOMPARE(lock.acquire(dir.path(), 0), InstallationLock::Result::Taken);
        // Taken, the file gets the rights of the directory: no longer readable by others.
        QCOMPARE(statOf(path).st_mode & 07777, mode_t(0600));
        QCOMPARE(driverAnswer({"readlock", QString::number(HOLDER_UID), path}), QString("cannot open"));
        lock.release();
        reader.closeWriteChannel();
        QVERIFY(reader.waitForFinished(10000));
    }

    // The lock file can be opened by exactly those who may write the directory, whatever the
    // umask, whether the file is new or was left behind readable by all. Root's file goes to the
    // directory's owner.
    void lockFileHasTheRightsOfTheDirectory_data()
    {
        QTest::addColumn<int>("dirMode");
        QTest::addColumn<bool>("leftBehind");
        QTest::addColumn<int>("fileMode");
        QTest::addColumn<bool>("directorysGroup");
        QTest::newRow("private") << 0700 << false << 0600 << false;
        QTest::newRow("readable by all, writable by its owner") << 0755 << false << 0600 << false;
        QTest::newRow("readable by all, file left behind readable by all") << 0755 << true << 0600 << false;
        QTest::newRow("group-writable") << 0770 << false << 0660 << true;
        QTest::newRow("group-writable, file left behind readable by all") << 0775 << true << 0660 << true;
        QTest::newRow("world-writable") << 0777 << false << 0666 << true;
        QTest::newRow("world-writable with the sticky bit") << 01777 << false << 0666 << true;
    }

    void lockFileHasTheRightsOfTheDirectory()
    {
        QFETCH(int, dirMode);
        QFETCH(bool, leftBehind);
        QFETCH(int, fileMode);
        QFETCH(bool, directorysGroup);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray native = QFile::encodeName(dir.path());
        // As root, a directory of another user and group, so that neither comes from us.
        if (::geteuid() == 0)
            QVERIFY(::chown(native.constData(), HOLDER_UID, HOLDER_UID) == 0);
        QVERIFY(::chmod(native.constData(), mode_t(dirMode)) == 0);
        const struct stat dirStat = statOf(dir.path());
        const QString path = dir.filePath(INSTALL_LOCK_FILE_NAME);
        if (leftBehind) {
            QFile left(path);
            QVERIFY(left.open(QIODevice::WriteOnly));
            QVERIFY(::fchmod(left.handle(), 0644) == 0);
        }
        const mode_t before = ::umask(077);
        InstallationLock lock;
        const auto result = lock.acquire(dir.path(), 0);
        ::umask(before);
        QCOMPARE(result, InstallationLock::Result::Taken);
        const struct stat st = statOf(path);
        QCOMPARE(int(st.st_mode & 07777), fileMode);
        QCOMPARE(st.st_uid, ::geteuid() == 0 ? dirStat.st_uid : ::geteuid());
        if (directorysGroup)
            QCOMPARE(st.st_gid, dirStat.st_gid);
    }

    // A file at the lock's place that is not plainly a lock file of an earlier run (another link
    // of a file that lives elsewhere, another user's file, a file with content) is never changed,
    // whoever runs: it is used as it is, or refused where its rights let in users who may not
    // write the installation. Its rights may let those in three ways, each with rows of its own
    // where it is the only one: others' write bit, the group write bit of a group that is not the
    // directory's, or of the directory's group where that group may not write the directory.
    // Whatever it is, its content stays, and so does its name where it has no other.
    void fileAtTheLocksPlaceThatIsNotALockIsNeverChanged_data()
    {
        QTest::addColumn<QString>("runner");  // root, owner (of the directory) or member (of its group)
        QTest::addColumn<QString>("dirOwner");  // uid:gid
        QTest::addColumn<int>("dirMode");
        QTest::addColumn<QString>("fileOwner");  // uid:gid
        QTest::addColumn<int>("fileMode");
        QTest::addColumn<bool>("linked");  // a second name outside the installation
        QTest::addColumn<QString>("answer");
        const QString groups = QString("0:%1").arg(SHARING_GID);
        const QString owners = QString("%1:%1").arg(UPDATER_UID);
        const QString holders = QString("%1:%1").arg(HOLDER_UID);
        const QString member = QString("%1:%1").arg(MEMBER_UID);
        const QString otherMemberInGroup = QString("%1:%2").arg(OTHER_MEMBER_UID).arg(SHARING_GID);
        QTest::newRow("root, another user's file linked in, writable by all")
            << "root" << groups << 02775 << holders << 0666 << true << "unusable";
        QTest::newRow("root, another user's file linked in, readable by all")
            << "root" << groups << 02775 << holders << 0644 << true << "taken";
        QTest::newRow("root, root's own file linked in")
            << "root" << groups << 02775 << "0:0" << 0644 << true << "taken";
        QTest::newRow("root, another user's file with one name")
            << "root" << groups << 02775 << holders << 0600 << false << "taken";
        QTest::newRow("owner, the owner's own file linked in")
            << "owner" << owners << 0755 << owners << 0644 << true << "taken";
        QTest::newRow("owner, another user's file linked in, writable by all")
            << "owner" << owners << 0755 << holders << 0666 << true << "unusable";
        QTest::newRow("owner, another user's file writable by others alone")
            << "owner" << owners << 0755 << holders << 0606 << false << "unusable";
        QTest::newRow("root, file of the directory's group writable by others alone")
            << "root" << groups << 02775 << QString("%1:%2").arg(HOLDER_UID).arg(SHARING_GID) << 0646 << false
            << "unusable";
        QTest::newRow("root, file writable by a group that does not share the installation")
            << "root" << groups << 02775 << QString("%1:%2").arg(OTHER_MEMBER_UID).arg(OTHER_GID) << 0660 << false
            << "unusable";
        QTest::newRow("member, the member's own file writable by its own group")
            << "member" << groups << 02775 << member << 0660 << false << "unusable";
        QTest::newRow("root, file writable by the directory's group, which may not write the directory")
            << "root" << QString("0:%1").arg(SHARING_GID) << 0755 << otherMemberInGroup << 0660 << false << "unusable";
        QTest::newRow("member, another member's file writable by the directory's group")
            << "member" << groups << 02775 << otherMemberInGroup << 0660 << false << "taken";
    }

    void fileAtTheLocksPlaceThatIsNotALockIsNeverChanged()
    {
        if (::geteuid() != 0)
            QSKIP("only root can run processes of other users here");
        QFETCH(QString, runner);
        QFETCH(QString, dirOwner);
        QFETCH(int, dirMode);
        QFETCH(QString, fileOwner);
        QFETCH(int, fileMode);
        QFETCH(bool, linked);
        QFETCH(QString, answer);
        const QStringList prefix = runner == "member" ? asMemberOfTheGroup(MEMBER_UID) : QStringList();
        if (runner == "member" && prefix.isEmpty())
            QSKIP("needs setpriv to run a member of the installation's group");
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString dir = root.filePath("installation");
        const QString elsewhere = root.filePath("elsewhere");
        QVERIFY(QDir().mkdir(dir) && QDir().mkdir(elsewhere));
        QVERIFY(::chmod(QFile::encodeName(root.path()).constData(), 0755) == 0);
        QVERIFY(giveOwnerAndMode(dir, dirOwner, dirMode));
        const QString path = dir + "/" + INSTALL_LOCK_FILE_NAME;
        const QString file = linked ? elsewhere + "/notes.txt" : path;
        const QByteArray content = "theirs\n";
        QFile made(file);
        QVERIFY(made.open(QIODevice::WriteOnly) && made.write(content) == content.size());
        made.close();
        QVERIFY(giveOwnerAndMode(file, fileOwner, fileMode));
        if (linked)
            QVERIFY(::link(QFile::encodeName(file).constData(), QFile::encodeName(path).constData()) == 0);
        const struct stat before = statOf(file);

        QProcess driver;
        const QString uid = runner == "root" ? "0" : QString::number(runner == "owner" ? UPDATER_UID : MEMBER_UID);
        QCOMPARE(startDriver(driver, {"acquire", uid, dir, "0"}, prefix, prefix.isEmpty() ? LOCK_DRIVER : m_Driver),
                 answer);
        const struct stat during = statOf(path);
        driver.closeWriteChannel();
        QVERIFY(driver.waitForFinished(10000));
        const QString failure = failureOf(driver);
        if (answer == "unusable") {
            QCOMPARE(failure,
                     QString("its lock file %1 may be written by users who may not write the installation; remove "
                             "that file and run the updater again")
                         .arg(path));
        } else {
            QCOMPARE(failure, QString());
        }

        // Left alone while the lock was on it, and afterwards: a file with content keeps its one
        // name; a lock taken goes with the name it had in the installation, never with another.
        QVERIFY2(QFileInfo::exists(file), "the file is gone");
        for (const struct stat& st : {during, statOf(file)}) {
            QCOMPARE(st.st_ino, before.st_ino);
            QCOMPARE(st.st_uid, before.st_uid);
            QCOMPARE(st.st_gid, before.st_gid);
            QCOMPARE(st.st_mode, before.st_mode);
        }
        QCOMPARE(contentOf(file), content);
        QCOMPARE(QFileInfo::exists(path), !linked || answer != "taken");
    }

    // An installation that a group shares, whose members may rename each other's files in it. A
    // member's file at the lock's place is brought to the lock's rights (the group's, to open and
    // lock) only when it is empty, as every lock file is: one with content is data, put there by
    // whoever renamed it, and stays private to its owner, with its bytes and its name, after the
    // member's run has ended.
    void onlyAnEmptyFileIsAnEarlierLock_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("renamedByOtherMember");  // made elsewhere in the installation
        QTest::addColumn<QString>("rights");  // while the member holds the lock
        QTest::addColumn<QString>("otherMember");  // the other member's try to lock it for reading
        QTest::newRow("the member's earlier lock, empty and private")
            << QByteArray() << false << QString("%1:%2 660").arg(MEMBER_UID).arg(SHARING_GID) << "held";
        QTest::newRow("the member's private file with content, renamed there by another member")
            << QByteArray("private notes\n") << true << QString("%1:%1 600").arg(MEMBER_UID) << "cannot open";
    }

    void onlyAnEmptyFileIsAnEarlierLock()
    {
        if (::geteuid() != 0)
            QSKIP("only root can run processes of other users here");
        QFETCH(QByteArray, content);
        QFETCH(bool, renamedByOtherMember);
        QFETCH(QString, rights);
        QFETCH(QString, otherMember);
        const QStringList member = asMemberOfTheGroup(MEMBER_UID);
        const QStringList otherMemberPrefix = asMemberOfTheGroup(OTHER_MEMBER_UID);
        if (member.isEmpty())
            QSKIP("needs setpriv to run the members of the installation's group");
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(::chmod(QFile::encodeName(root.path()).constData(), 0755) == 0);
        const QString dir = root.filePath("installation");
        QVERIFY(QDir().mkdir(dir));
        QVERIFY(giveOwnerAndMode(dir, QString("0:%1").arg(SHARING_GID), 02775));
        const QString path = dir + "/" + INSTALL_LOCK_FILE_NAME;
        const QString made = renamedByOtherMember ? dir + "/notes.txt" : path;
        QFile file(made);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        file.close();
        QVERIFY(giveOwnerAndMode(made, QString("%1:%1").arg(MEMBER_UID), 0600));
        if (renamedByOtherMember) {
            const auto moved =
                testsupport::runChild("mv", {made, path}, QProcessEnvironment::systemEnvironment(), otherMemberPrefix);
            QVERIFY2(moved.finished && moved.exitCode == 0, qPrintable(moved.err));
        }
        const struct stat before = statOf(path);
        QCOMPARE(rightsOf(path), QString("%1:%1 600").arg(MEMBER_UID));

        QProcess driver;
        QCOMPARE(startDriver(driver, {"acquire", QString::number(MEMBER_UID), dir, "0"}, member, m_Driver),
                 QString("taken"));
        QCOMPARE(statOf(path).st_ino, before.st_ino);
        QCOMPARE(rightsOf(path), rights);
        QCOMPARE(contentOf(path), content);
        QCOMPARE(driverAnswer({"readlock", QString::number(OTHER_MEMBER_UID), path}, otherMemberPrefix, m_Driver),
                 otherMember);
        driver.closeWriteChannel();
        QVERIFY(driver.waitForFinished(10000));
        QCOMPARE(driver.exitCode(), 0);

        // A lock file goes with the run; the member's file stays as it was.
        QCOMPARE(QFileInfo::exists(path), !content.isEmpty());
        if (!content.isEmpty()) {
            QCOMPARE(statOf(path).st_ino, before.st_ino);
            QCOMPARE(rightsOf(path), rights);
            QCOMPARE(contentOf(path), content);
        }
    }

    // Root's updater makes the lock file of an installation that others may write too, and is
    // stopped while the new file gets its rights. Another writer who comes in that moment is not
    // refused: the name never shows a file without the rights it keeps.
    void writerMeetingALockFileBeingMadeIsNotRefused_data()
    {
        QTest::addColumn<int>("dirMode");
        QTest::addColumn<bool>("writersGroup");  // the directory's group is the writer's
        QTest::addColumn<int>("fileMode");
        QTest::newRow("group-writable, a writer of its group") << 0770 << true << 0660;
        QTest::newRow("world-writable, a writer of another group") << 0777 << false << 0666;
    }

    void writerMeetingALockFileBeingMadeIsNotRefused()
    {
        if (::geteuid() != 0)
            QSKIP("only root can run processes of other users here");
        QFETCH(int, dirMode);
        QFETCH(bool, writersGroup);
        QFETCH(int, fileMode);
        QTemporaryDir dir;
        QTemporaryDir marks;
        QVERIFY(dir.isValid() && marks.isValid());
        const QByteArray native = QFile::encodeName(dir.path());
        const int unnamed = ::open(native.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (unnamed < 0)
            QSKIP("the file system of the temporary directory makes no unnamed files");
        ::close(unnamed);
        const gid_t group = writersGroup ? UPDATER_UID : HOLDER_UID;
        QVERIFY(::chown(native.constData(), HOLDER_UID, group) == 0);
        QVERIFY(::chmod(native.constData(), mode_t(dirMode)) == 0);
        const QString path = dir.filePath(INSTALL_LOCK_FILE_NAME);
        const QString held = marks.filePath("held");
        const QString release = marks.filePath("release");

        QProcess maker;
        maker.setProcessEnvironment(
            holdRightsEnvironment({{"HOLDRIGHTS_HELD", held}, {"HOLDRIGHTS_RELEASE", release}}));
        maker.start(LOCK_DRIVER, {"acquire", "0", dir.path(), "0"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(held), 30000);

        QProcess writer;
        QCOMPARE(startDriver(writer, {"acquire", QString::number(UPDATER_UID), dir.path(), "0"}), QString("taken"));
        const struct stat st = statOf(path);
        QCOMPARE(int(st.st_mode & 07777), fileMode);
        QCOMPARE(st.st_uid, uid_t(UPDATER_UID));
        // The directory's group where the writer is in it; otherwise the writer's own, which the
        // mode gives nothing that others do not have.
        QCOMPARE(st.st_gid, gid_t(UPDATER_UID));

        // Let go on, root's updater finds the installation held by the writer, in the same file.
        QFile(release).open(QIODevice::WriteOnly);
        QVERIFY(maker.waitForReadyRead(30000));
        QCOMPARE(QString::fromLocal8Bit(maker.readLine()).trimmed(), QString("held"));
        maker.closeWriteChannel();
        QVERIFY(maker.waitForFinished(10000));
        QCOMPARE(QFileInfo(path).ownerId(), UPDATER_UID);
        writer.closeWriteChannel();
        QVERIFY(writer.waitForFinished(10000));
        QVERIFY(!QFileInfo::exists(path));
    }

    // Where the file system makes no links, the lock file is made by its name, and still gets the
    // rights of the directory.
    void lockFileIsMadeByItsNameWithoutLinks_data()
    {
        QTest::addColumn<QString>("linkError");
        QTest::newRow("no hard links (EPERM)") << "EPERM";
        QTest::newRow("no links across (EXDEV)") << "EXDEV";
    }

    void lockFileIsMadeByItsNameWithoutLinks()
    {
        QFETCH(QString, linkError);
        QTemporaryDir dir;
        QTemporaryDir marks;
        QVERIFY(dir.isValid() && marks.isValid());
        const QByteArray native = QFile::encodeName(dir.path());
        QVERIFY(::chmod(native.constData(), 0770) == 0);
        const QString seen = marks.filePath("link-refused");
        QProcess driver;
        driver.setProcessEnvironment(
            holdRightsEnvironment({{"HOLDRIGHTS_NO_LINK", linkError}, {"HOLDRIGHTS_NO_LINK_SEEN", seen}}));
        QCOMPARE(startDriver(driver, {"acquire", QString::number(::geteuid()), dir.path(), "0"}), QString("taken"));
        const int unnamed = ::open(native.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (unnamed >= 0) {
            ::close(unnamed);
            QVERIFY(QFileInfo::exists(seen));
        }
        const QString path = dir.filePath(INSTALL_LOCK_FILE_NAME);
        QCOMPARE(int(statOf(path).st_mode & 07777), 0660);
        QVERIFY(!freeForAnotherProcess(path));
        driver.closeWriteChannel();
        QVERIFY(driver.waitForFinished(10000));
        QVERIFY(!QFileInfo::exists(path));
    }

    // The started program holds the installation from its start on: nobody else gets it in
    // between, and it is free once that program lets go.
    void handOverPassesTheLockToTheStartedProgram()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(INSTALL_LOCK_FILE_NAME);
        InstallationLock lock;
        QCOMPARE(lock.acquire(dir.path(), 0), InstallationLock::Result::Taken);
        QProcess next;
        const bool started = lock.handOver([&] {
            next.start(LOCK_DRIVER, {"takeover", QString::number(::geteuid()), dir.path()});
            return next.waitForStarted(10000);
        });
        QVERIFY(started);
        QVERIFY(!lock.isHeld());
        QVERIFY(next.waitForReadyRead(10000));
        QCOMPARE(next.readAll(), QByteArray("taken\n"));
        QVERIFY(QFileInfo::exists(path));
        InstallationLock newcomer;
        QCOMPARE(newcomer.acquire(dir.path(), 0), InstallationLock::Result::HeldElsewhere);
        // Not passed on to what we start later.
        QVERIFY(qEnvironmentVariableIsEmpty("QF3_INSTALLATION_LOCK_FD"));

        next.closeWriteChannel();
        QVERIFY(next.waitForFinished(10000));
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(newcomer.acquire(dir.path(), 0), InstallationLock::Result::Taken);
    }

    // A descriptor open only for reading is no hand-over, even of the installation's own lock
    // file: flock would take it, and then anyone who may read the file could hold it.
    void readOnlyHandOverIsRefused()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(INSTALL_LOCK_FILE_NAME);
        QFile made(path);
        QVERIFY(made.open(QIODevice::WriteOnly));
        made.close();
        // Inherited by the driver, as a hand-over is.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        qputenv("QF3_INSTALLATION_LOCK_FD", QByteArray::number(fd));
        const QString answer = driverAnswer({"takeover", QString::number(::geteuid()), dir.path()});
        qunsetenv("QF3_INSTALLATION_LOCK_FD");
        ::close(fd);
        QCOMPARE(answer, QString("not taken"));
        QVERIFY(freeForAnotherProcess(path));
    }

    // A start that fails leaves the lock with us, and the program started next inherits nothing.
    void failedHandOverKeepsTheLock()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        InstallationLock lock;
        QCOMPARE(lock.acquire(dir.path(), 0), InstallationLock::Result::Taken);
        QVERIFY(!lock.handOver([] { return false; }));
        QVERIFY(lock.isHeld());
        QVERIFY(!freeForAnotherProcess(lock.path()));
        QCOMPARE(driverAnswer({"takeover", QString::number(::geteuid()), dir.path()}), QString("not taken"));
    }
};

QTEST_GUILESS_MAIN(TestInstallationLock)
#include "tst_installationlock.moc"

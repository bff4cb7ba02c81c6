#include "configuration.h"
#include "downloadreplacelists.h"
#include "filecommittaskspecification.h"
#include "filereplacetaskspecification.h"
#include "replacestaging.h"
#include "rollbackdata.h"

#include "childprocess.h"
#include "eventdrain.h"
#include "qtfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using testsupport::drainEvents;
using testsupport::readBytes;
using testsupport::relativePaths;
using testsupport::texts;
using testsupport::writeBytes;

namespace {
mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool setRights(const QString& path, gid_t group, mode_t mode, uid_t owner = 0)
{
    return ::lchown(QFile::encodeName(path).constData(), owner, group) == 0 && setMode(path, mode);
}

ino_t inodeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Members of an installation's group, and a group of someone else's.
const uid_t MEMBER = 4243;
const uid_t OTHER_MEMBER = 4244;
const gid_t GROUP = 4250;
const gid_t OTHER_GROUP = 4251;

// The setpriv prefix that runs a program as runner: "member" (MEMBER, in GROUP) or "outsider"
// (MEMBER in no group but its own).
QStringList runAs(const QString& runner)
{
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    const QString groups = runner == "outsider" ? QString("--clear-groups") : QString("--groups=%1").arg(GROUP);
    return {setpriv, QString("--reuid=%1").arg(MEMBER), QString("--regid=%1").arg(MEMBER), groups};
}

// Where a user may not link a file of someone else's that they may not write, as common
// distributions set it; restored to what it was when this ends.
class ProtectedHardlinks
{
public:
    ProtectedHardlinks()
        : m_Previous(read())
    {
        if (m_Previous != "1" && write("1"))
            m_Changed = true;
    }
    ~ProtectedHardlinks()
    {
        if (m_Changed)
            write(m_Previous);
    }
    ProtectedHardlinks(const ProtectedHardlinks&) = delete;
    ProtectedHardlinks& operator=(const ProtectedHardlinks&) = delete;
    bool on() const { return read() == "1"; }

private:
    static QByteArray read()
    {
        QFile f(PATH);
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
    }
    static bool write(const QByteArray& value)
    {
        QFile f(PATH);
        return f.open(QIODevice::WriteOnly) && f.write(value + "\n") > 0;
    }
    static constexpr const char* PATH = "/proc/sys/fs/protected_hardlinks";
    QByteArray m_Previous;
    bool m_Changed = false;
};

// A directory others may enter, with the commit driver and the interposer copied into it so that
// the members of a group can run them.
struct DriverDir
{
    DriverDir()
    {
        if (!dir.isValid() || ::chmod(QFile::encodeName(dir.path()).constData(), 0755) != 0)
            return;
        driver = testsupport::copyForOtherUser(FILECOMMIT_DRIVER, dir.path());
        preload = testsupport::copyForOtherUser(SYNCORDER_PRELOAD, dir.path());
    }
    bool isValid() const { return !driver.isEmpty() && !preload.isEmpty(); }

    // Runs the driver as runner under umask 077 on the paths (relative to inst); with the
    // interposer's settings ("SYNCORDER_NO_EXCHANGE=1", say) where faults are given.
    testsupport::ChildResult run(const QString& runner, const QString& way, const QString& end, const QString& inst,
                                 const QString& downloads, const QStringList& paths,
                                 const QStringList& faults = {}) const
    {
        QProcessEnvironment env = testsupport::childEnvironment();
        if (!faults.isEmpty()) {
            env.insert("LD_PRELOAD", preload);
            for (const QString& setting : faults)
                env.insert(setting.section('=', 0, 0), setting.section('=', 1));
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        }
        return testsupport::runChild(driver, QStringList{"077", way, end, inst, downloads} + paths, env, runAs(runner));
    }

    QTemporaryDir dir;
    QString driver;
    QString preload;
};

// "uid:gid mode" of the file at path.
QString ownersAndMode(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    return QString("%1:%2 %3").arg(st.st_uid).arg(st.st_gid).arg(st.st_mode & 07777, 0, 8);
}

// The process umask, for as long as it lives.
class ScopedUmask
{
public:
    explicit ScopedUmask(mode_t mask)
        : m_Previous(::umask(mask))
    {
    }
    ~ScopedUmask() { ::umask(m_Previous); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_Previous;
};

}  // namespace

class TestFileCommitTask : public QObject
{
    Q_OBJECT

private slots:
    void stagingAndBackupLieBesideTheFile()
    {
        QCOMPARE(stagingPathFor("/inst/plugins/libfoo.so"), QString("/inst/plugins/.qf3update-new-libfoo.so"));
        QCOMPARE(backupPathFor("/inst/update"), QString("/inst/.qf3update-prev-update"));
        QVERIFY(isReplaceLeftoverName(".qf3update-new-x"));
        QVERIFY(isReplaceLeftoverName(".qf3update-prev-x"));
        QCOMPARE(commandCopyPathFor("/work/tools/setup.sh"), QString("/work/tools/.qf3update-run-setup.sh"));
        QVERIFY(isReplaceLeftoverName(".qf3update-run-x"));
        QVERIFY(!isReplaceLeftoverName(".qf3update-run-"));
        QVERIFY(!isReplaceLeftoverName(".qf3update-new-"));
        QVERIFY(!isReplaceLeftoverName("qf3update-new-x"));
        QVERIFY(!isReplaceLeftoverName("x.qf3update-prev-"));
    }

    void reservedInstallPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("reserved");
        QTest::newRow("settings file") << "update.ini" << true;
        QTest::newRow("settings file behind a dot") << "./update.ini" << true;
        QTest::newRow("below a directory named like the settings file") << "update.ini/x" << true;
        QTest::newRow("lock") << ".qf3update-lock" << true;
        QTest::newRow("lock behind a doubled slash") << ".//.qf3update-lock" << true;
        QTest::newRow("staging file in a subdirectory") << "a/b/.qf3update-new-x" << true;
        QTest::newRow("backup prefix on a directory") << ".qf3update-prev-d/x" << true;
        QTest::newRow("bare staging prefix") << "a/.qf3update-new-" << true;
        QTest::newRow("command copy beside a command") << "tools/.qf3update-run-setup.sh" << true;
        QTest::newRow("command copy prefix on a directory") << ".qf3update-run-d/x" << true;
        QTest::newRow("bare command copy prefix") << ".qf3update-run-" << true;
        QTest::newRow("settings file name below the top") << "cfg/update.ini" << false;
        QTest::newRow("lock name below the top") << "cfg/.qf3update-lock" << false;
        // A file system that ignores case takes these for the updater's own files; only ASCII is
        // folded, as the names are ASCII.
        QTest::newRow("settings file in other case") << "Update.ini" << true;
        QTest::newRow("lock in capitals") << ".QF3UPDATE-LOCK" << true;
        QTest::newRow("backup prefix in mixed case") << "d/.Qf3Update-Prev-x" << true;
        QTest::newRow("command copy prefix in capitals") << "bin/.QF3UPDATE-RUN-setup" << true;
        QTest::newRow("settings file with a dotted capital I") << QString::fromUtf8("UPDATE.\u0130NI") << false;
        QTest::newRow("lock with a Kelvin sign") << QString::fromUtf8(".qf3update-loc\u212A") << false;
        QTest::newRow("prefix inside a name") << "a.qf3update-new-x" << false;
        QTest::newRow("prefix without its dot") << "qf3update-prev-x" << false;
        QTest::newRow("command copy prefix inside a name") << "bin/setup.qf3update-run-x" << false;
        QTest::newRow("ordinary file") << "lib/libfoo.so" << false;
    }

    void reservedInstallPaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, reserved);
        QCOMPARE(isReservedInstallPath(path), reserved);
    }

    // installed: what stands at the destination before ("none", "file", "link", "dir").
    void commit_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("installed");
        QTest::addColumn<int>("installedMode");
        QTest::addColumn<int>("stagedMode");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("record");  // -1: none
        QTest::addColumn<int>("expectedMode");

        // Not the mode the umask gave it: whoever may enter the directory (0755) reads it.
        QTest::newRow("new file is readable by whoever may enter its directory")
            << "data.bin"
            << "none" << 0 << 0600 << true << int(RollbackData::FILE_CREATE) << 0644;
        QTest::newRow("replaced file takes the installed mode")
            << "data.bin"
            << "file" << 0750 << 0644 << true << int(RollbackData::FILE_REPLACE) << 0750;
        QTest::newRow("executable name gets 0755")
            << "update"
            << "file" << 0600 << 0644 << true << int(RollbackData::FILE_REPLACE) << 0755;
        QTest::newRow("new library with executable suffix gets 0755")
            << "libfoo.so.5"
            << "none" << 0 << 0600 << true << int(RollbackData::FILE_CREATE) << 0755;
        QTest::newRow("link is replaced, not written through")
            << "libbar.so.1"
            << "link" << 0700 << 0644 << true << int(RollbackData::FILE_REPLACE) << 0755;
        QTest::newRow("link takes its target's mode")
            << "data.lnk"
            << "link" << 0604 << 0644 << true << int(RollbackData::FILE_REPLACE) << 0604;
        QTest::newRow("directory in the way") << "data.bin"
                                              << "dir" << 0755 << 0644 << false << -1 << 0;
    }

    void commit()
    {
        QFETCH(QString, name);
        QFETCH(QString, installed);
        QFETCH(int, installedMode);
        QFETCH(int, stagedMode);
        QFETCH(bool, ok);
        QFETCH(int, record);
        QFETCH(int, expectedMode);

        QTemporaryDir tmp;
        const QString inst = tmp.path() + "/inst";
        const QString outside = tmp.path() + "/outside";
        QVERIFY(QDir().mkpath(inst));
        QVERIFY(setMode(inst, 0755));
        const QString dst = inst + "/" + name;
        const QString staging = stagingPathFor(dst);
        if (installed == "file") {
            writeBytes(dst, "previous");
            QVERIFY(setMode(dst, mode_t(installedMode)));
        } else if (installed == "link") {
            writeBytes(outside, "previous");
            QVERIFY(setMode(outside, mode_t(installedMode)));
            QVERIFY(QFile::link(outside, dst));
        } else if (installed == "dir") {
            QVERIFY(QDir().mkpath(dst + "/inner"));
        }
        writeBytes(staging, "new content");
        QVERIFY(setMode(staging, mode_t(stagedMode)));
        const QStringList before = relativePaths(inst);

        RollbackDataList list;
        QObject owner;
        auto* task =
            new FileCommitTaskSpecification(&list, staging, dst, name == "update" || name.contains(".so"), &owner, 0.0);
        QSignalSpy messages(task, &TaskSpecification::message);
        task->execute();
        QVERIFY(drainEvents());
        QCOMPARE(task->state(), ok ? Finished : Failed);

        if (!ok) {
            QCOMPARE(texts(messages), QStringList{QString("Could not replace '%1'").arg(dst)});
            QVERIFY(list.isEmpty());
            QCOMPARE(relativePaths(inst), before);
            return;
        }
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.at(0).op, record);
        QCOMPARE(list.at(0).path, dst);
        QVERIFY(!QFileInfo::exists(staging));
        QVERIFY(!QFileInfo(dst).isSymLink());
        QCOMPARE(readBytes(dst), QByteArray("new content"));
        QCOMPARE(int(modeOf(dst) & 07777), expectedMode);
        if (installed == "link")
            QCOMPARE(readBytes(outside), QByteArray("previous"));

        // Undo: exactly the entries of before, the previous content back.
        QVERIFY(list.rollbackAll(nullptr));
        const QStringList expectedAfter = installed == "none" ? QStringList{} : QStringList{name};
        QCOMPARE(relativePaths(inst), expectedAfter);
        if (installed == "file") {
            QCOMPARE(readBytes(dst), QByteArray("previous"));
            QCOMPARE(int(modeOf(dst) & 07777), installedMode);
        } else if (installed == "link") {
            QCOMPARE(QFileInfo(dst).symLinkTarget(), outside);
        }
    }

    // Root's umask and group must not decide who may read what the replacement installs: a file
    // added where none was takes the rights its directory gives (its group reads it where the
    // group may enter, others where others may), a replaced one keeps the installed file's mode
    // and group. The same for each way the replacement writes: one staging file put in place, a
    // batch of staging files, and a batch that copies a plain download into place. A member of
    // the group runs through the driver; where the installed file's group is not the member's to
    // give, its own group gets no write. A batch into two directories gives each file its own
    // directory's rights.
    void committedFileRights_data()
    {
        QTest::addColumn<QString>("way");  // "single", "batch", "batch copying a download"
        QTest::addColumn<QString>("runner");  // "root", or "member" through the driver
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("dirGroup");
        QTest::addColumn<int>("dirMode");
        QTest::addColumn<int>("installedOwner");
        QTest::addColumn<int>("installedGroup");  // -1: nothing installed
        QTest::addColumn<int>("installedMode");
        QTest::addColumn<QString>("expected");  // "uid:gid mode"
        // A second file of the batch, new in the subdirectory sub: its directory's group and mode,
        // and what it gets; dirGroup -1: none.
        QTest::addColumn<int>("subGroup");
        QTest::addColumn<int>("subMode");
        QTest::addColumn<QString>("subExpected");
        struct Case
        {
            const char* what;
            const char* name;
            int dirGroup, dirMode, installedGroup, installedMode;
            const char* expected;
            const char* runner = "root";
            int installedOwner = 0;
            int subGroup = -1, subMode = 0;
            const char* subExpected = "";
            bool batchOnly = false;
        };
        const Case cases[] = {
            {"new file, group may enter", "data.bin", 4250, 0750, -1, 0, "0:4250 640"},
            {"new file, all may enter", "data.bin", 0, 0755, -1, 0, "0:0 644"},
            {"new file, group and others may enter but not list", "data.bin", 0, 0711, -1, 0, "0:0 644"},
            {"new file, others alone may enter", "data.bin", 0, 0701, -1, 0, "0:0 604"},
            {"new file, only the owner may enter", "data.bin", 0, 0700, -1, 0, "0:0 600"},
            {"new executable library", "libfoo.so.5", 4250, 0750, -1, 0, "0:4250 755"},
            {"replaced file of its group", "data.bin", 0, 0755, 4250, 0640, "0:4250 640"},
            {"replaced file of its owner alone, group 4250", "data.bin", 0, 0755, 4250, 0600, "0:4250 600"},
            {"replaced file of root alone", "data.bin", 4250, 0750, 0, 0600, "0:0 600"},
            {"member replacing a group-writable file of its group", "data.bin", 4250, 0775, 4250, 0664, "4243:4250 664",
             "member", 4244},
            {"member replacing a group-writable file of a group it is not in", "data.bin", 4250, 0775, 4251, 0664,
             "4243:4243 644", "member", 4244},
            {"two directories, new files", "data.bin", 4250, 0750, -1, 0, "0:4250 640", "root", 0, 0, 0755, "0:0 644",
             true},
            {"two directories, replaced and new file", "data.bin", 0, 0755, 4250, 0660, "0:4250 660", "root", 0, 4250,
             0710, "0:4250 640", true},
        };
        for (const char* way : {"single", "batch", "batch copying a download"}) {
            for (const Case& c : cases) {
                if (c.batchOnly && QString(way) == "single")
                    continue;
                QTest::addRow("%s, %s", way, c.what)
                    << QString(way) << QString(c.runner) << QString(c.name) << c.dirGroup << c.dirMode
                    << c.installedOwner << c.installedGroup << c.installedMode << QString(c.expected) << c.subGroup
                    << c.subMode << QString(c.subExpected);
            }
        }
    }

    void committedFileRights()
    {
        QFETCH(QString, way);
        QFETCH(QString, runner);
        QFETCH(QString, name);
        QFETCH(int, dirGroup);
        QFETCH(int, dirMode);
        QFETCH(int, installedOwner);
        QFETCH(int, installedGroup);
        QFETCH(int, installedMode);
        QFETCH(QString, expected);
        QFETCH(int, subGroup);
        QFETCH(int, subMode);
        QFETCH(QString, subExpected);
        if (::geteuid() != 0)
            QSKIP("needs root to give the files their owners");
        const bool asRoot = runner == "root";
        if (!asRoot && QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("needs setpriv to act as a member of a group");

        QTemporaryDir tmp;
        QTemporaryDir downloads;
        QVERIFY(tmp.isValid() && downloads.isValid());
        QVERIFY(setMode(tmp.path(), 0755) && setMode(downloads.path(), 0755));
        const QString inst = tmp.path() + "/inst";
        QVERIFY(QDir().mkpath(inst));
        QVERIFY(setRights(inst, gid_t(dirGroup), mode_t(dirMode)));
        QStringList names{name};
        if (subGroup >= 0) {
            QVERIFY(QDir().mkpath(inst + "/sub"));
            QVERIFY(setRights(inst + "/sub", gid_t(subGroup), mode_t(subMode)));
            names << "sub/more.bin";
        }
        const QString dst = inst + "/" + name;
        if (installedGroup >= 0) {
            writeBytes(dst, "previous");
            QVERIFY(setRights(dst, gid_t(installedGroup), mode_t(installedMode), uid_t(installedOwner)));
        }
        // Written the way root's umask 077 makes it (or the member's): neither its mode nor its
        // group may reach the installed file.
        const bool copied = way == "batch copying a download";
        const uid_t writer = asRoot ? 0 : MEMBER;
        for (const QString& n : names) {
            const QString written = copied ? downloads.path() + "/" + n : stagingPathFor(inst + "/" + n);
            writeBytes(written, "new content");
            QVERIFY(setRights(written, gid_t(writer), 0600, writer));
        }

        if (asRoot) {
            QList<ReplaceEntry> entries;
            for (const QString& n : names) {
                ReplaceEntry entry;
                entry.fileName = n;
                entries << entry;
            }
            Configuration config;
            config.m_installDir = inst;
            config.m_tempDir = downloads.path();
            QObject owner;
            FileCommitTaskSpecification* task = nullptr;
            if (way == "single") {
                task =
                    new FileCommitTaskSpecification(nullptr, stagingPathFor(dst), dst,
                                                    FileReplaceTaskSpecification::isExecutableName(dst), &owner, 0.0);
            } else {
                QList<StagedFile> files;
                for (const ReplaceEntry& e : qAsConst(entries)) {
                    const bool executable = FileReplaceTaskSpecification::isExecutableName(installedPath(inst, e));
                    files << StagedFile{&e, &config, executable, copied};
                }
                task = new FileCommitTaskSpecification(nullptr, files, &owner, 0.0);
            }
            {
                const ScopedUmask mask(077);
                task->execute();
                QVERIFY(drainEvents());
            }
            QCOMPARE(task->state(), Finished);
        } else {
            const DriverDir driver;
            QVERIFY(driver.isValid());
            const testsupport::ChildResult r = driver.run(runner, way, "commit", inst, downloads.path(), names);
            QVERIFY2(r.finished && r.exitCode == 0, qPrintable(r.out + r.err));
            QCOMPARE(r.values().value("state"), QString::number(int(Finished)));
        }
        for (const QString& n : names) {
            QCOMPARE(readBytes(inst + "/" + n), QByteArray("new content"));
            QVERIFY(!QFileInfo::exists(stagingPathFor(inst + "/" + n)));
            QVERIFY(!QFileInfo::exists(backupPathFor(inst + "/" + n)));
        }
        QCOMPARE(ownersAndMode(dst), expected);
        if (subGroup >= 0)
            QCOMPARE(ownersAndMode(inst + "/sub/more.bin"), subExpected);
    }

    // A member's update replaces a file of another member's, B:G, that the member may read but
    // not write (so, with protected hard links, may not link either), and is then taken back: the
    // installed file itself comes back, with its owner, group, mode and inode, where the file
    // system can exchange two names. Where it cannot, a file of the member's own is kept by a
    // link, and B's as a copy with its mode and group. An update that ends well leaves no previous
    // file behind.
    //
    // Where the move of the previous file to its backup name fails, the two names are exchanged
    // back: the file fails with the installed file in place, as it was. Where the exchange back
    // fails too (a disk that fails both), the file fails with the new file installed and the
    // previous one at the staging name, which is recorded, and the rollback puts it back from there.
    void rollbackPutsBackTheInstalledFile_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<int>("dirMode");
        QTest::addColumn<QStringList>("faults");  // the interposer's settings
        QTest::addColumn<bool>("backupDirectory");  // a directory stands at the backup name
        QTest::addColumn<int>("installedOwner");
        QTest::addColumn<int>("installedMode");
        QTest::addColumn<QString>("end");  // "rollback" or "commit"
        QTest::addColumn<int>("state");  // the commit task's
        QTest::addColumn<QString>("records");  // the records it made, before the end
        QTest::addColumn<QString>("expected");  // "uid:gid mode" at the end
        QTest::addColumn<bool>("sameInode");  // after the rollback, the file that was installed
        struct Case
        {
            const char* what;
            const char* fault;  // for the interposer, or "" for none
            int installedOwner, installedMode;
            const char* end;
            const char* expected;
            bool sameInode;
            bool backupDirectory = false;
            int state = Finished;
            int record = RollbackData::FILE_REPLACE;  // -1: none
        };
        const char* noExchange = "SYNCORDER_NO_EXCHANGE=1";
        const Case cases[] = {
            {"another member's file taken back", "", 4244, 0640, "rollback", "4244:4250 640", true},
            {"another member's file replaced for good", "", 4244, 0640, "commit", "4243:4250 640", false},
            {"without exchange, own file taken back from its link", noExchange, 4243, 0640, "rollback", "4243:4250 640",
             true},
            {"without exchange, another member's group-writable file taken back from its link", noExchange, 4244, 0660,
             "rollback", "4244:4250 660", true},
            {"without exchange or link, another member's file taken back from a copy", noExchange, 4244, 0640,
             "rollback", "4243:4250 640", false},
            {"without exchange or link, another member's file replaced for good", noExchange, 4244, 0640, "commit",
             "4243:4250 640", false},
            {"directory at the backup name, the installed file exchanged back", "", 4244, 0640, "rollback",
             "4244:4250 640", true, true, Failed, -1},
            {"move to the backup name and exchange back fail, taken back from the staging name",
             "SYNCORDER_BACKUP_EIO=catalog.dat", 4244, 0640, "rollback", "4244:4250 640", true, false, Failed},
        };
        for (const char* way : {"single", "batch"}) {
            for (int dirMode : {0775, 02775}) {
                for (const Case& c : cases) {
                    const QStringList faults = *c.fault ? QStringList{c.fault} : QStringList{};
                    const QString records = c.record < 0 ? QString() : QString::number(c.record);
                    QTest::addRow("%s, %s, %s", way, dirMode & S_ISGID ? "set-group-ID" : "no set-group-ID", c.what)
                        << QString(way) << dirMode << faults << c.backupDirectory << c.installedOwner << c.installedMode
                        << QString(c.end) << c.state << records << QString(c.expected) << c.sameInode;
                }
            }
        }
    }

    void rollbackPutsBackTheInstalledFile()
    {
        QFETCH(QString, way);
        QFETCH(int, dirMode);
        QFETCH(QStringList, faults);
        QFETCH(bool, backupDirectory);
        QFETCH(int, installedOwner);
        QFETCH(int, installedMode);
        QFETCH(QString, end);
        QFETCH(int, state);
        QFETCH(QString, records);
        QFETCH(QString, expected);
        QFETCH(bool, sameInode);
        if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("needs root and setpriv to act as the members of a group");
        const ProtectedHardlinks protectedHardlinks;
        if (!protectedHardlinks.on())
            QSKIP("fs.protected_hardlinks is not 1 and cannot be set: a member could link the other's file");

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid() && setMode(tmp.path(), 0755));
        const QString inst = tmp.path() + "/inst";
        QVERIFY(QDir().mkpath(inst + "/data"));
        QVERIFY(setRights(inst, GROUP, mode_t(dirMode)));
        QVERIFY(setRights(inst + "/data", GROUP, mode_t(dirMode)));
        const QString dst = inst + "/data/catalog.dat";
        writeBytes(dst, "the catalog as installed");
        QVERIFY(setRights(dst, GROUP, mode_t(installedMode), uid_t(installedOwner)));
        const ino_t installedInode = inodeOf(dst);
        // As the member's run writes it: its own, of its own group or the directory's.
        writeBytes(stagingPathFor(dst), "the member's catalog");
        QVERIFY(setRights(stagingPathFor(dst), (dirMode & S_ISGID) ? GROUP : gid_t(MEMBER), 0600, MEMBER));
        QStringList expectedPaths{"data", "data/catalog.dat"};
        if (backupDirectory) {
            QVERIFY(QDir().mkdir(backupPathFor(dst)));
            // The staging file is back at its name, for the stage to take away.
            expectedPaths << "data/.qf3update-new-catalog.dat"
                          << "data/.qf3update-prev-catalog.dat";
        }

        const DriverDir driver;
        QVERIFY(driver.isValid());
        const testsupport::ChildResult r =
            driver.run("member", way, end, inst, tmp.path(), {"data/catalog.dat"}, faults);
        QVERIFY2(r.finished && r.exitCode == 0, qPrintable(r.out + r.err));
        QCOMPARE(r.values().value("state"), QString::number(state));
        QCOMPARE(r.values().value("records"), records);

        expectedPaths.sort();
        QCOMPARE(relativePaths(inst), expectedPaths);
        if (backupDirectory)
            QCOMPARE(readBytes(stagingPathFor(dst)), QByteArray("the member's catalog"));
        QCOMPARE(readBytes(dst), QByteArray(end == "rollback" ? "the catalog as installed" : "the member's catalog"));
        QCOMPARE(ownersAndMode(dst), expected);
        QCOMPARE(inodeOf(dst) == installedInode, sameInode);
    }

    // Only a staging file that this run wrote is given rights: one of another user's, one with a
    // second name elsewhere, or something that is no file fails its file, and it and whatever
    // else it is keep their owner and mode. The installed file stays, and so does a batch's
    // other file.
    void stagingFileNotOursIsLeftAsItIs_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("staged");  // what stands at the staging name
        for (const char* way : {"single", "batch"}) {
            for (const char* staged : {"another user's file", "root's file with a second name", "a pipe"})
                QTest::addRow("%s, %s", way, staged) << QString(way) << QString(staged);
        }
    }

    void stagingFileNotOursIsLeftAsItIs()
    {
        QFETCH(QString, way);
        QFETCH(QString, staged);
        if (::geteuid() != 0)
            QSKIP("needs root to give the files their owners");

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString inst = tmp.path() + "/inst";
        QVERIFY(QDir().mkpath(inst));
        QVERIFY(setRights(inst, 0, 0755));
        const QString dst = inst + "/data.bin";
        const QString other = inst + "/other.bin";
        for (const QString& path : {dst, other}) {
            writeBytes(path, "previous");
            QVERIFY(setRights(path, GROUP, 0664));
        }
        writeBytes(stagingPathFor(other), "new content");
        QVERIFY(setRights(stagingPathFor(other), 0, 0600));
        const QString staging = stagingPathFor(dst);
        // What the staging name leads to, besides itself, and whose it is.
        QString second;
        if (staged == "another user's file") {
            writeBytes(staging, "someone's own");
            QVERIFY(setRights(staging, gid_t(OTHER_MEMBER), 0600, OTHER_MEMBER));
        } else if (staged == "root's file with a second name") {
            second = tmp.path() + "/root-only";
            writeBytes(second, "root's secret");
            QVERIFY(setRights(second, 0, 0600));
            QVERIFY(::link(QFile::encodeName(second).constData(), QFile::encodeName(staging).constData()) == 0);
        } else {
            QVERIFY(::mkfifo(QFile::encodeName(staging).constData(), 0600) == 0);
        }
        const QString stagedRights = ownersAndMode(staging);
        const QStringList before = relativePaths(inst);

        ReplaceEntry first;
        first.fileName = "data.bin";
        ReplaceEntry next;
        next.fileName = "other.bin";
        Configuration config;
        config.m_installDir = inst;
        RollbackDataList list;
        QObject owner;
        FileCommitTaskSpecification* task = nullptr;
        if (way == "single")
            task = new FileCommitTaskSpecification(&list, staging, dst, false, &owner, 0.0);
        else
            task = new FileCommitTaskSpecification(
                &list, {StagedFile{&next, &config, false, false}, StagedFile{&first, &config, false, false}}, &owner,
                0.0);
        QSignalSpy messages(task, &TaskSpecification::message);
        task->execute();
        QVERIFY(drainEvents());
        QCOMPARE(task->state(), Failed);
        QCOMPARE(texts(messages), QStringList{QString("Could not replace '%1'").arg(dst)});
        QVERIFY(list.isEmpty());
        QCOMPARE(relativePaths(inst), before);
        QCOMPARE(ownersAndMode(staging), stagedRights);
        if (!second.isEmpty()) {
            QCOMPARE(ownersAndMode(second), QString("0:0 600"));
            QCOMPARE(readBytes(second), QByteArray("root's secret"));
        }
        for (const QString& path : {dst, other}) {
            QCOMPARE(readBytes(path), QByteArray("previous"));
            QCOMPARE(ownersAndMode(path), QString("0:4250 664"));
        }
    }

    void withoutRollbackListThePreviousFileGoesAtOnce()
    {
        QTemporaryDir tmp;
        const QString dst = tmp.path() + "/f";
        writeBytes(dst, "previous");
        writeBytes(stagingPathFor(dst), "new");
        QObject owner;
        auto* task = new FileCommitTaskSpecification(nullptr, stagingPathFor(dst), dst, false, &owner, 0.0);
        task->execute();
        QVERIFY(drainEvents());
        QCOMPARE(task->state(), Finished);
        QCOMPARE(relativePaths(tmp.path()), QStringList{"f"});
        QCOMPARE(readBytes(dst), QByteArray("new"));
    }

    void missingStagingFileFailsAndTouchesNothing()
    {
        QTemporaryDir tmp;
        const QString dst = tmp.path() + "/f";
        writeBytes(dst, "previous");
        RollbackDataList list;
        QObject owner;
        auto* task = new FileCommitTaskSpecification(&list, stagingPathFor(dst), dst, false, &owner, 0.0);
        task->execute();
        QVERIFY(drainEvents());
        QCOMPARE(task->state(), Failed);
        QVERIFY(list.isEmpty());
        QCOMPARE(relativePaths(tmp.path()), QStringList{"f"});
        QCOMPARE(readBytes(dst), QByteArray("previous"));
    }

    void leftoversAreRemovedBelowTheDirectoryOnly()
    {
        QTemporaryDir tmp;
        const QString inst = tmp.path() + "/inst";
        const QString outside = tmp.path() + "/outside";
        writeBytes(inst + "/.qf3update-new-a", "x");
        writeBytes(inst + "/sub/deeper/.qf3update-prev-b", "x");
        writeBytes(inst + "/sub/.qf3update-new-", "not ours: no name after the prefix");
        writeBytes(inst + "/sub/keep.qf3update-new-c", "not ours");
        writeBytes(inst + "/tools/.qf3update-run-setup.sh", "a command's copy, left by a kill");
        writeBytes(inst + "/a", "installed");
        QVERIFY(QDir().mkpath(inst + "/.qf3update-new-dir"));
        writeBytes(outside + "/.qf3update-new-z", "outside the installation");
        QVERIFY(QFile::link(outside, inst + "/linkdir"));
        QVERIFY(QFile::link(inst + "/missing", inst + "/.qf3update-prev-dangling"));

        QCOMPARE(removeReplaceLeftovers(inst), 4);
        QCOMPARE(relativePaths(inst),
                 (QStringList{".qf3update-new-dir", "a", "linkdir", "sub", "sub/.qf3update-new-", "sub/deeper",
                              "sub/keep.qf3update-new-c", "tools"}));
        QVERIFY(QFileInfo::exists(outside + "/.qf3update-new-z"));
    }
};

QTEST_GUILESS_MAIN(TestFileCommitTask)
#include "tst_filecommittaskspecification.moc"

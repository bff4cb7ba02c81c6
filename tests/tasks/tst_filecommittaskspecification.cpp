#include "configuration.h"
#include "downloadreplacelists.h"
#include "filecommittaskspecification.h"
#include "filereplacetaskspecification.h"
#include "replacestaging.h"
#include "rollbackdata.h"

#include "eventdrain.h"
#include "qtfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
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

bool setRights(const QString& path, gid_t group, mode_t mode)
{
    return ::chown(QFile::encodeName(path).constData(), 0, group) == 0 && setMode(path, mode);
}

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
    // batch of staging files, and a batch that copies a plain download into place.
    void committedFileRightsAsRoot_data()
    {
        QTest::addColumn<QString>("way");  // "single", "batch", "batch copying a download"
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("dirGroup");
        QTest::addColumn<int>("dirMode");
        QTest::addColumn<int>("installedGroup");  // -1: nothing installed
        QTest::addColumn<int>("installedMode");
        QTest::addColumn<QString>("expected");  // "uid:gid mode"
        struct Case
        {
            const char* what;
            const char* name;
            int dirGroup, dirMode, installedGroup, installedMode;
            const char* expected;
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
        };
        for (const char* way : {"single", "batch", "batch copying a download"}) {
            for (const Case& c : cases) {
                QTest::addRow("%s, %s", way, c.what) << QString(way) << QString(c.name) << c.dirGroup << c.dirMode
                                                     << c.installedGroup << c.installedMode << QString(c.expected);
            }
        }
    }

    void committedFileRightsAsRoot()
    {
        QFETCH(QString, way);
        QFETCH(QString, name);
        QFETCH(int, dirGroup);
        QFETCH(int, dirMode);
        QFETCH(int, installedGroup);
        QFETCH(int, installedMode);
        QFETCH(QString, expected);
        if (::geteuid() != 0)
            QSKIP("needs root to give the files their owners");

        QTemporaryDir tmp;
        QTemporaryDir downloads;
        QVERIFY(tmp.isValid() && downloads.isValid());
        const QString inst = tmp.path() + "/inst";
        QVERIFY(QDir().mkpath(inst));
        QVERIFY(setRights(inst, gid_t(dirGroup), mode_t(dirMode)));
        const QString dst = inst + "/" + name;
        if (installedGroup >= 0) {
            writeBytes(dst, "previous");
            QVERIFY(setRights(dst, gid_t(installedGroup), mode_t(installedMode)));
        }
        // Written the way root's umask 077 makes it: neither its mode nor its group may reach the
        // installed file.
        const bool copied = way == "batch copying a download";
        const QString written = copied ? downloads.path() + "/" + name : stagingPathFor(dst);
        writeBytes(written, "new content");
        QVERIFY(setRights(written, 0, 0600));

        ReplaceEntry entry;
        entry.remoteDir = "bin";
        entry.fileName = name;
        Configuration config;
        config.m_installDir = inst;
        config.m_tempDir = downloads.path();
        const bool executable = FileReplaceTaskSpecification::isExecutableName(dst);
        QObject owner;
        FileCommitTaskSpecification* task = nullptr;
        if (way == "single")
            task = new FileCommitTaskSpecification(nullptr, stagingPathFor(dst), dst, executable, &owner, 0.0);
        else
            task = new FileCommitTaskSpecification(nullptr, {StagedFile{&entry, &config, executable, copied}}, &owner,
                                                   0.0);
        {
            const ScopedUmask mask(077);
            task->execute();
            QVERIFY(drainEvents());
        }
        QCOMPARE(task->state(), Finished);
        QCOMPARE(readBytes(dst), QByteArray("new content"));
        QVERIFY(!QFileInfo::exists(stagingPathFor(dst)));
        QCOMPARE(ownersAndMode(dst), expected);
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

// What an update makes in a shared installation takes the directory's sharing, whatever the
// runner's umask and primary group: directories made there, and update.ini where a write makes it
// anew. Nothing the run did not make is changed. Root passes every permission check and may give
// any group, so the rows of members and outsiders run as those users (uid 4243, a member of group
// 4250 or of none) through setpriv.
#include "globals.h"
#include "installationrights.h"

#include "childprocess.h"
#include "qtfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const uid_t MEMBER = 4243;
const uid_t OTHER_MEMBER = 4244;
const gid_t GROUP = 4250;

// "uid:gid mode" of what is at path, the mode in octal with the set-group-ID and sticky bits.
QString rightsOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("missing");
    return QString("%1:%2 %3").arg(st.st_uid).arg(st.st_gid).arg(st.st_mode & 07777, 0, 8);
}

bool giveRights(const QString& path, const QString& owner, int mode)
{
    const QStringList ids = owner.split(':');
    const QByteArray native = QFile::encodeName(path);
    return ids.size() == 2 && ::chown(native.constData(), uid_t(ids[0].toUInt()), gid_t(ids[1].toUInt())) == 0 &&
        ::chmod(native.constData(), mode_t(mode)) == 0;
}

// The setpriv prefix that runs a program as runner: "root" (no prefix), "member" (MEMBER in
// GROUP), "other member" (OTHER_MEMBER in GROUP) or "outsider" (MEMBER in no group but its own).
QStringList runAs(const QString& runner)
{
    if (runner == "root")
        return {};
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    const uid_t uid = runner == "other member" ? OTHER_MEMBER : MEMBER;
    const QString groups = runner == "outsider" ? QString("--clear-groups") : QString("--groups=%1").arg(GROUP);
    return {setpriv, QString("--reuid=%1").arg(uid), QString("--regid=%1").arg(uid), groups};
}

}  // namespace

class TestInstallationRights : public QObject
{
    Q_OBJECT

    QTemporaryDir m_Dir;
    QString m_Driver;
    QString m_SwapDir;

    // Runs the driver; with swaps, with the interposer that swaps what it names (swapdir_preload.c).
    testsupport::ChildResult runDriver(const QString& runner, const QString& umask, const QStringList& args,
                                       const QMap<QString, QString>& swaps = {})
    {
        QProcessEnvironment env = testsupport::childEnvironment();
        env.insert("TMPDIR", m_Dir.path());
        if (!swaps.isEmpty()) {
            env.insert("LD_PRELOAD", m_SwapDir);
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
            for (auto it = swaps.begin(); it != swaps.end(); ++it)
                env.insert(it.key(), it.value());
        }
        return testsupport::runChild(m_Driver, QStringList{umask} + args, env, runAs(runner));
    }

    // A new directory of the temporary one, by a path without links (as the interposer names
    // what it watches), with the rights given.
    QString makeDir(const QString& name, const QString& owner, int mode)
    {
        const QString path = QFileInfo(m_Dir.path()).canonicalFilePath() + "/" + name;
        return QDir().mkdir(path) && giveRights(path, owner, mode) ? path : QString();
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("needs root and setpriv to act as the members of a group");
        QVERIFY(m_Dir.isValid());
        QVERIFY(::chmod(QFile::encodeName(m_Dir.path()).constData(), 0755) == 0);
        m_Driver = testsupport::copyForOtherUser(RIGHTS_DRIVER, m_Dir.path());
        QVERIFY(!m_Driver.isEmpty());
        m_SwapDir = testsupport::copyForOtherUser(SWAPDIR_PRELOAD, m_Dir.path());
        QVERIFY(!m_SwapDir.isEmpty());
    }

    void newDirectoryTakesItsParentsRights_data()
    {
        QTest::addColumn<QString>("parentOwner");  // uid:gid
        QTest::addColumn<int>("parentMode");
        QTest::addColumn<QString>("runner");
        QTest::addColumn<QString>("umask");
        QTest::addColumn<QString>("made");  // the new directory's rights, as rightsOf gives them

        QTest::newRow("group's, set-group-ID, member, umask 022") << "0:4250" << 02775 << "member"
                                                                  << "022"
                                                                  << "4243:4250 2775";
        QTest::newRow("group's, set-group-ID, member, umask 077") << "0:4250" << 02775 << "member"
                                                                  << "077"
                                                                  << "4243:4250 2775";
        // The member's primary group is its own; the parent's is given instead.
        QTest::newRow("group's without set-group-ID, member, umask 077") << "0:4250" << 0775 << "member"
                                                                         << "077"
                                                                         << "4243:4250 775";
        // Read is passed on too: the client's users still read what the update installs there.
        QTest::newRow("owner's, readable by all, umask 077") << "4243:4243" << 0755 << "member"
                                                             << "077"
                                                             << "4243:4243 755";
        // The parent's group is not the runner's to give: its own gets no write.
        QTest::newRow("writable by all, group not the runner's") << "0:0" << 0777 << "outsider"
                                                                 << "022"
                                                                 << "4243:4243 757";
        // Sticky would keep each writer from removing what another one's update made.
        QTest::newRow("sticky and writable by all, group not the runner's") << "0:0" << 01777 << "outsider"
                                                                            << "022"
                                                                            << "4243:4243 757";
        QTest::newRow("root in a group's installation without set-group-ID, umask 077") << "0:4250" << 0770 << "root"
                                                                                        << "077"
                                                                                        << "0:4250 770";
        // The system gives the new directory the parent's group, which the runner is not in: the
        // group keeps its write, and the set-group-ID bit, which the system clears for anyone
        // outside the group, goes.
        QTest::newRow("set-group-ID and writable by all, group not the runner's") << "0:4250" << 02777 << "outsider"
                                                                                  << "022"
                                                                                  << "4243:4250 777";
    }

    void newDirectoryTakesItsParentsRights()
    {
        QFETCH(QString, parentOwner);
        QFETCH(int, parentMode);
        QFETCH(QString, runner);
        QFETCH(QString, umask);
        QFETCH(QString, made);
        const QString parent = m_Dir.filePath(QTest::currentDataTag());
        QVERIFY(QDir().mkdir(parent));
        QVERIFY(giveRights(parent, parentOwner, parentMode));
        const QString dir = parent + "/new";

        const auto run = runDriver(runner, umask, {"mkdir", dir});
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));
        QCOMPARE(run.values().value("made"), QString("1"));
        QCOMPARE(rightsOf(dir), made);
        QCOMPARE(rightsOf(parent), QString("%1 %2").arg(parentOwner).arg(parentMode, 0, 8));
    }

    // Another writer of the installation swaps the directory a member has just made for a link
    // to one of the member's own private directories, before the member's update opens it to give
    // it its rights. What the link leads to keeps its rights: it would otherwise be opened to the
    // installation's group. The directory counts as made; the one made is left as it was made.
    void newDirectorySwappedForALinkIsNotFollowed()
    {
        const QString parent = makeDir("swapped-new", "0:4250", 02775);
        const QString target = makeDir("members-private", "4243:4243", 0700);
        QVERIFY(!parent.isEmpty() && !target.isEmpty());
        const QString dir = parent + "/new";

        const auto run =
            runDriver("member", "077", {"mkdir", dir}, {{"SWAPDIR_PATH", dir}, {"SWAPDIR_MADE_FOR_LINK", target}});
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));
        QCOMPARE(run.values().value("made"), QString("1"));
        QCOMPARE(QFileInfo(dir).symLinkTarget(), target);
        QCOMPARE(rightsOf(target), QString("4243:4243 700"));
        QCOMPARE(rightsOf(dir + ".made"), QString("4243:4250 2700"));
    }

    // Another writer swaps the parent for a link to a directory that the member may write too,
    // after the member's update has read the parent and before it makes the directory. The
    // directory is made in the parent that was read, with that parent's rights; nothing of the
    // installation's appears where the link leads.
    void parentSwappedForALinkIsNotFollowed()
    {
        const QString top = makeDir("swapped-parent", "0:4250", 02775);
        const QString other = makeDir("writable-by-all", "4244:4244", 0777);
        QVERIFY(!top.isEmpty() && !other.isEmpty());
        const QString parent = top + "/sub";
        QVERIFY(QDir().mkdir(parent));
        QVERIFY(giveRights(parent, "0:4250", 02775));
        const QString dir = parent + "/new";

        const auto run =
            runDriver("member", "077", {"mkdir", dir}, {{"SWAPDIR_PATH", dir}, {"SWAPDIR_PARENT_FOR_LINK", other}});
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));
        QCOMPARE(run.values().value("made"), QString("1"));
        QCOMPARE(QFileInfo(parent).symLinkTarget(), other);
        const QStringList there =
            QDir(other).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        QVERIFY2(there.isEmpty(), qPrintable(there.join(' ') + ": " + rightsOf(other + "/" + there.value(0))));
        QCOMPARE(rightsOf(other), QString("4244:4244 777"));
        QCOMPARE(rightsOf(parent + ".moved"), QString("0:4250 2775"));
        QCOMPARE(rightsOf(parent + ".moved/new"), QString("4243:4250 2775"));
    }

    void somethingAtTheNameIsLeftAlone_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("directory") << "directory";
        QTest::newRow("file") << "file";
        QTest::newRow("link to a directory") << "link";
    }

    void somethingAtTheNameIsLeftAlone()
    {
        QFETCH(QString, kind);
        const QString parent = m_Dir.filePath("existing-" + kind);
        QVERIFY(QDir().mkdir(parent));
        QVERIFY(giveRights(parent, "0:4250", 02775));
        const QString target = m_Dir.filePath("target-" + kind);
        QVERIFY(QDir().mkdir(target));
        QVERIFY(giveRights(target, "4244:4244", 0700));
        const QString path = parent + "/there";
        if (kind == "directory") {
            QVERIFY(QDir().mkdir(path));
            QVERIFY(giveRights(path, "4244:4244", 0700));
        } else if (kind == "file") {
            testsupport::writeBytes(path, "someone's");
            QVERIFY(giveRights(path, "4244:4244", 0600));
        } else {
            QVERIFY(QFile::link(target, path));
        }
        const QString before = rightsOf(path);

        errno = 0;
        QVERIFY(!makeDirWithParentRights(path));
        QCOMPARE(errno, EEXIST);
        QCOMPARE(rightsOf(path), before);
        QCOMPARE(rightsOf(target), QString("4244:4244 700"));
    }

    // update.ini as UpdateIniData::modify leaves it, written by a member of the installation's
    // group, an outsider or its owner. QSettings writes a new file and renames it into place,
    // taking the mode of the file it replaces, not its owner or group.
    void settingsFileTakesItsDirectorysRights_data()
    {
        QTest::addColumn<QString>("dirName");
        QTest::addColumn<QString>("dirOwner");
        QTest::addColumn<int>("dirMode");
        QTest::addColumn<QString>("iniOwner");  // empty: no update.ini before
        QTest::addColumn<int>("iniMode");
        QTest::addColumn<QString>("runner");
        QTest::addColumn<QString>("umask");
        QTest::addColumn<bool>("modified");
        QTest::addColumn<QString>("ini");  // update.ini's rights afterwards

        // Read by all whom the directory lets in, whatever the umask.
        QTest::newRow("new, group's set-group-ID directory, umask 077")
            << "sgid-077"
            << "0:4250" << 02775 << QString() << 0 << "member"
            << "077" << true << "4243:4250 664";
        QTest::newRow("new, group's set-group-ID directory, umask 022")
            << "sgid-022"
            << "0:4250" << 02775 << QString() << 0 << "member"
            << "022" << true << "4243:4250 664";
        QTest::newRow("rewrite, group's directory without set-group-ID")
            << "plain-rewrite"
            << "0:4250" << 0775 << "0:4250" << 0664 << "member"
            << "022" << true << "4243:4250 664";
        // The group write that umask 002 gives goes: the directory's group may not write there.
        QTest::newRow("new, owner's directory, umask 002") << "owners"
                                                           << "4243:4243" << 0755 << QString() << 0 << "member"
                                                           << "002" << true << "4243:4243 644";
        QTest::newRow("new, writable by all, group not the runner's") << "all"
                                                                      << "0:0" << 0777 << QString() << 0 << "outsider"
                                                                      << "077" << true << "4243:4243 606";
        // The record of a work directory is its user's alone.
        QTest::newRow("new, in a work directory of the runner's") << "quillfern_temp_7"
                                                                  << "4243:4250" << 0770 << QString() << 0 << "member"
                                                                  << "077" << true << "4243:4243 600";
        // Root, in a directory its group may enter but not write: the group reads, whatever root's
        // umask and primary group; a rewrite keeps the group of the file it replaces.
        QTest::newRow("new, root in a group's directory its group may not write, umask 022")
            << "root-022"
            << "0:4250" << 0750 << QString() << 0 << "root"
            << "022" << true << "0:4250 640";
        QTest::newRow("new, root in a group's directory its group may not write, umask 077")
            << "root-077"
            << "0:4250" << 0750 << QString() << 0 << "root"
            << "077" << true << "0:4250 640";
        QTest::newRow("rewrite, root in a group's directory its group may not write")
            << "root-rewrite"
            << "0:4250" << 0750 << "0:4250" << 0640 << "root"
            << "077" << true << "0:4250 640";
        QTest::newRow("rewrite of a file of another group, root in a group's directory its group may not write")
            << "root-rewrite-other"
            << "0:4250" << 0750 << "0:4251" << 0640 << "root"
            << "077" << true << "0:4251 640";
        // What an older updater left: another member's file that only its owner may write.
        QTest::newRow("another member's file, writable by its owner alone")
            << "others"
            << "0:4250" << 02775 << "4244:4250" << 0644 << "member"
            << "022" << false << "4244:4250 644";
    }

    void settingsFileTakesItsDirectorysRights()
    {
        QFETCH(QString, dirName);
        QFETCH(QString, dirOwner);
        QFETCH(int, dirMode);
        QFETCH(QString, iniOwner);
        QFETCH(int, iniMode);
        QFETCH(QString, runner);
        QFETCH(QString, umask);
        QFETCH(bool, modified);
        QFETCH(QString, ini);
        const QString dir = m_Dir.filePath(dirName);
        QVERIFY(QDir().mkdir(dir));
        QVERIFY(giveRights(dir, dirOwner, dirMode));
        const QString path = updateIniPath(dir);
        const QByteArray settings = "[update]\nstreams=3\n";
        if (!iniOwner.isEmpty()) {
            testsupport::writeBytes(path, settings);
            QVERIFY(giveRights(path, iniOwner, iniMode));
        }

        const auto run = runDriver(runner, umask, {"modify", dir});
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));
        QCOMPARE(run.values().value("modified"), QString::number(int(modified)));
        QCOMPARE(rightsOf(path), ini);
        const QByteArray text = testsupport::readBytes(path);
        QVERIFY2(modified == text.contains("[current]"), text.constData());
        if (!iniOwner.isEmpty())
            QVERIFY(text.contains("streams=3"));
    }

    // Only a file that the write made is given rights: one written in place, one of another
    // user, one linked elsewhere too keep theirs.
    void settingsFileNotMadeByTheWriteKeepsItsRights_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("made");
        QTest::addColumn<QString>("rights");
        QTest::newRow("a new file of ours") << "new" << true << "0:4250 660";
        QTest::newRow("the file that was there") << "same" << false << "0:0 600";
        QTest::newRow("another user's") << "another user's" << true << "4243:4243 600";
        QTest::newRow("linked elsewhere too") << "linked" << true << "0:0 600";
    }

    void settingsFileNotMadeByTheWriteKeepsItsRights()
    {
        QFETCH(QString, file);
        QFETCH(bool, made);
        QFETCH(QString, rights);
        const QString dir = m_Dir.filePath("written-" + file);
        QVERIFY(QDir().mkdir(dir));
        QVERIFY(giveRights(dir, "0:4250", 0770));
        const QString path = updateIniPath(dir);
        testsupport::writeBytes(path, "[a]\nb=1\n");
        // Nothing there before the write, or this very file, written in place.
        const FileIdentity before = made ? FileIdentity() : fileIdentity(path);
        QVERIFY(giveRights(path, file == "another user's" ? "4243:4243" : "0:0", 0600));
        if (file == "linked")
            QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(dir + "/elsewhere").constData()) ==
                    0);

        giveNewSettingsFileDirectoryRights(path, before);
        QCOMPARE(rightsOf(path), rights);
    }
};

QTEST_GUILESS_MAIN(TestInstallationRights)
#include "tst_installationrights.moc"

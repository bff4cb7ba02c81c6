// An installation shared by a group: root's, in group G, its directories group-writable (with the
// set-group-ID bit or without) and its files too. Two members of G, A and B, each with a primary
// group of their own, update it in turn as themselves, under their own umask. Whatever A's update
// made there, or left when it was killed, B's update replaces, cleans and completes; what either
// made takes the installation's sharing, and the other member and the installation's readers read
// it whatever the umask.
#include "childprocess.h"
#include "e2efixture.h"
#include "qtfiles.h"
#include "username.h"

#include <QDir>
#include <QDirIterator>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

using namespace e2e;

namespace {

const uid_t MEMBER_A = 4243;
const uid_t MEMBER_B = 4244;
const gid_t GROUP = 4250;
const QString LOCK_FILE = ".qf3update-lock";

// The setpriv prefix that runs a program as the member uid.
QStringList asMember(uid_t uid)
{
    return {QStandardPaths::findExecutable("setpriv"), QString("--reuid=%1").arg(uid), QString("--regid=%1").arg(uid),
            QString("--groups=%1").arg(GROUP)};
}

// What below installation is not in GROUP, with its rights.
QStringList outsideGroup(const QString& installation)
{
    QStringList outside;
    for (const QString& rel : testsupport::relativePaths(installation)) {
        const QString path = installation + "/" + rel;
        if (QFileInfo(path).groupId() != GROUP)
            outside << rel + " " + rightsOf(path);
    }
    return outside;
}

// Makes the installation root's in GROUP: directories dirMode, files writable by the group.
bool shareWithGroup(const QString& installation, mode_t dirMode)
{
    if (!chownMod(installation, 0, GROUP, dirMode))
        return false;
    for (const QString& rel : testsupport::relativePaths(installation)) {
        const QString path = installation + "/" + rel;
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return false;
        const mode_t mode = S_ISDIR(st.st_mode) ? dirMode : ((st.st_mode & 0777) | S_IWGRP);
        if (!chownMod(path, 0, GROUP, mode))
            return false;
    }
    return true;
}

// Runs the shell script in dir as the member uid; true when it succeeds.
bool runAsMemberIn(uid_t uid, const QString& dir, const QString& script)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(asMember(uid).first(), asMember(uid).mid(1) + QStringList{"sh", "-c", script});
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// What is at path and below it, as far as a write, a replacement or a new entry would show:
// every entry's inode, mode, owner and bytes (a link's target).
QStringList identityOf(const QString& path)
{
    QStringList out;
    QStringList rels{QString()};
    struct stat top;
    if (::lstat(QFile::encodeName(path).constData(), &top) == 0 && S_ISDIR(top.st_mode))
        rels += testsupport::relativePaths(path);
    for (const QString& rel : qAsConst(rels)) {
        const QString p = rel.isEmpty() ? path : path + "/" + rel;
        struct stat st;
        if (::lstat(QFile::encodeName(p).constData(), &st) != 0) {
            out << rel + " missing";
            continue;
        }
        QByteArray bytes;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(QFile::encodeName(p).constData(), target, sizeof(target));
            bytes = "link to " + QByteArray(target, int(qMax<ssize_t>(n, 0)));
        } else if (S_ISREG(st.st_mode)) {
            bytes = testsupport::readBytes(p).toHex();
        }
        out << QString("%1 inode %2 %3:%4 %5 %6")
                   .arg(rel)
                   .arg(st.st_ino)
                   .arg(st.st_uid)
                   .arg(st.st_gid)
                   .arg(st.st_mode, 0, 8)
                   .arg(QString::fromLatin1(bytes));
    }
    return out;
}

// Every file's path and digest, sorted, each path with prefix in front.
QStringList digests(const TreeState& tree, const QString& prefix = QString())
{
    QStringList out;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        if (!it->directory)
            out << prefix + it.key() + " " + QString::fromLatin1(it->digest);
    }
    return out;
}

}  // namespace

class TestE2eShared : public QObject
{
    Q_OBJECT

    E2eFixture m_Fixture;
    XSession m_X;
    QString m_ThirdTree;  // the client installation as version 3 leaves it
    QString m_Preload;  // the replacement's hold, where the members can load it

    // Publishes both steps of version, updating from the installation previous: step one the
    // demo's updater by updaterRule, step two the client tree with what two already holds.
    bool publish(int version, const PreviousInstallation& previous, const QString& tree, const FileRule& updaterRule,
                 ReleaseSpec two, QString* error)
    {
        const Demo& demo = m_Fixture.demo();
        ReleaseSpec one;
        one.version = version;
        one.productKind = 0;
        one.tree = demo.updaterTree;
        one.previous = {previous};
        one.files = {updaterRule};
        one.privateKey = E2E_PRIVATE_KEY;
        two.version = version;
        two.productKind = 1;
        two.tree = tree;
        two.previous = {previous};
        two.privateKey = E2E_PRIVATE_KEY;
        ReleaseResult result;
        return writeRelease(one, demo.releases, &result, error) && writeRelease(two, demo.releases, &result, error);
    }

    // The release of version 3: the client of version 2 with a new data/new/notes.txt, a file in
    // a directory that version 2 makes. The updater stays version 2's.
    bool publishVersionThree(QString* error)
    {
        const Demo& demo = m_Fixture.demo();
        m_ThirdTree = m_Fixture.dir() + "/release-3/client";
        if (!copyTree(demo.clientTree, m_ThirdTree) ||
            !writeInstalledFile(m_ThirdTree, "data/new/notes.txt", "Notes of the third demo release.\n")) {
            *error = "cannot write the tree of version 3";
            return false;
        }
        ReleaseSpec two;
        two.commands = {CommandRule{false, "preinstall.sh", {"linux32"}, {"dir=__QF3_DIR__", "phase=pre"}, false},
                        CommandRule{true, "postinstall.sh", {"linux32", "linux64"}, {"phase=post"}, true}};
        return publish(3, {2, demo.clientTree}, m_ThirdTree, {"update", Packing::Lzma2, Patches::Auto, false}, two,
                       error);
    }

    // The release of version 4, from version 1: the installation as it is but for version 2's
    // updater, and without plugins/old, which it deletes. It writes nothing in or below plugins/:
    // its run goes there only to delete.
    bool publishVersionFour(QString* error)
    {
        const Demo& demo = m_Fixture.demo();
        const QString tree = m_Fixture.dir() + "/release-4/client";
        if (!copyTree(demo.installation, tree) || !QDir(tree + "/plugins").removeRecursively() ||
            !writeInstalledFile(tree, "update", testsupport::readBytes(demo.updaterTree + "/update"))) {
            *error = "cannot write the tree of version 4";
            return false;
        }
        ReleaseSpec two;
        two.files = {{"update", Packing::Lzma2, Patches::None}};
        two.deletes = {{"plugins/old", "2"}};
        return publish(4, {1, demo.installation}, tree, {"update", Packing::Lzma2, Patches::None}, two, error);
    }

    // The next runs are member uid's, updating to version: a TMPDIR, HOME and runtime directory of
    // its own, the user's channel settings where it may read them, and the umask.
    bool runAs(UpdaterHarness& h, uid_t uid, int version, const QString& umask, QStringList* wrapper)
    {
        const QString tmp = h.tmp + "/" + QString::number(uid);
        const QString home = h.home + "/" + QString::number(uid);
        const QString runtime = h.root + "/runtime-" + QString::number(uid);
        for (const QString& d : {tmp, home, runtime}) {
            if (!QDir().mkpath(d) || !chownMod(d, uid, uid, 0700))
                return false;
        }
        // The switch that makes the run write its log, below the harness's temporary directory.
        testsupport::writeBytes(tmp + "/qf3_update_log", QByteArray());
        h.setVariable("TMPDIR", tmp);
        h.setVariable("HOME", home);
        h.setVariable("XDG_RUNTIME_DIR", runtime);
        if (!E2eFixture::writeConfigIni(
                h, QString("[Channel]\nalpha=%1\nalphaRevno=%2\n").arg(m_Fixture.alphaUrl()).arg(version)) ||
            !QFile::setPermissions(h.config + "/update.ini",
                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther))
            return false;
        for (const QString& name : QDir(h.markers).entryList(QDir::Files | QDir::System))
            QFile::remove(h.markerPath(name));
        *wrapper = asMember(uid) + QStringList{"sh", "-c", "umask " + umask + " && exec \"$@\"", "sh"};
        return true;
    }

    // The installation is the client tree, byte for byte; a file keeps the group write it had
    // (the replacement keeps an installed file's mode), a new one has its released mode.
    QStringList differencesFrom(const QString& tree, const UpdaterHarness& h) const
    {
        TreeState expected;
        const TreeState released = snapshot(tree);
        const TreeState before = m_Fixture.oldTree();
        for (auto it = released.begin(); it != released.end(); ++it) {
            if (it->directory)
                continue;
            TreeEntry e = *it;
            if (before.contains(it.key()) && !isExecutableByRule(it.key()))
                e.mode |= QFile::WriteGroup;
            expected.insert(it.key(), e);
        }
        TreeState actual;
        const TreeState installed = E2eFixture::installedTree(h);
        for (auto it = installed.begin(); it != installed.end(); ++it) {
            if (!it->directory)
                actual.insert(it.key(), *it);
        }
        return compareTrees(expected, actual);
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("needs root and setpriv to run the updater as the members of a group");
        QString error;
        QVERIFY2(m_Fixture.setUp(&error), qPrintable(error));
        QVERIFY2(publishVersionThree(&error), qPrintable(error));
        QVERIFY2(publishVersionFour(&error), qPrintable(error));
        QVERIFY2(m_X.start(m_Fixture.dir() + "/x"), qPrintable(m_X.failure()));
        QVERIFY(::chmod(QFile::encodeName(m_Fixture.dir()).constData(), 0755) == 0);
        m_Preload = testsupport::copyForOtherUser(HOLD_SYNC_PRELOAD, m_Fixture.dir());
        QVERIFY(!m_Preload.isEmpty());
    }

    void eachMemberUpdatesAfterTheOther_data()
    {
        QTest::addColumn<int>("dirMode");
        QTest::addColumn<bool>("settingsFile");  // the installation has an update.ini of root's
        QTest::addColumn<bool>("killed");  // A's run is killed in the replacement
        QTest::addColumn<QString>("umask");  // both members'
        // B's update replaces data/new/notes.txt, in the directory that A's update made.
        QTest::newRow("set-group-ID: B replaces a file in a directory of A's update")
            << 02775 << true << false << "022";
        // A's update leaves its staging files, its lock file and a new update.ini of its own.
        QTest::newRow("set-group-ID: B after A was killed in the replacement") << 02775 << false << true << "022";
        // What A makes is in A's primary group unless given the installation's.
        QTest::newRow("without set-group-ID: A, then B") << 0775 << true << false << "022";
        // A umask that keeps everyone else out of what the members make: the installation's
        // readers and its other writer still read everything either update leaves.
        QTest::newRow("set-group-ID, umask 077: A, then B") << 02775 << true << false << "077";
    }

    void eachMemberUpdatesAfterTheOther()
    {
        QFETCH(int, dirMode);
        QFETCH(bool, settingsFile);
        QFETCH(bool, killed);
        QFETCH(QString, umask);
        auto h = m_Fixture.world(killed ? "shared-killed" : "shared");
        QVERIFY(h);
        h->setDisplay(m_X.display());
        const QString installation = E2eFixture::installation(*h);
        if (settingsFile)
            QVERIFY(E2eFixture::writeInstallIni(*h, "[update]\nstreams=2\n"));
        QVERIFY(shareWithGroup(installation, mode_t(dirMode)));
        for (const QString& d : {h->root, h->tmp, h->home, h->config})
            QVERIFY(::chmod(QFile::encodeName(d).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(h->markers).constData(), 0777) == 0);

        QStringList wrapper;
        QVERIFY(runAs(*h, MEMBER_A, 2, umask, &wrapper));
        if (killed) {
            h->setPreload(m_Preload);
            h->setVariable("HOLD_SYNC_MARKER", h->markerPath("replacement-held"));
            const QProcessEnvironment env = h->environment();
            if (env.contains("ASAN_OPTIONS"))
                h->setVariable("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        }
        QVERIFY(h->start(E2eFixture::updater(*h), {}, wrapper));
        if (killed) {
            E2E_VERIFY(h->waitForMarker("replacement-held", E2eFixture::updateTimeoutMs()), *h);
            // Every new file is staged beside its place, none is in place yet.
            const QString staged = installation + "/data/new/.qf3update-new-notes.txt";
            E2E_VERIFY2(QFileInfo::exists(staged), *h, staged);
            QVERIFY(!QFileInfo::exists(installation + "/data/new/notes.txt"));
            h->killAll();
            h->setPreload(QString());
            h->setVariable("HOLD_SYNC_MARKER", QString());
        } else {
            const RunEnd end = h->driveToEnd(m_X, E2eFixture::updateTimeoutMs());
            E2E_VERIFY2(end.kind == RunEnd::ClientStarted && end.boxes.isEmpty(), *h, end.boxes.join(','));
            E2E_VERIFY(h->waitUntilNoUpdater(60000), *h);
            const QStringList differences = differencesFrom(m_Fixture.demo().clientTree, *h);
            E2E_VERIFY2(differences.isEmpty(), *h, differences.join('\n'));
            QCOMPARE(outsideGroup(installation).join(", "), QString());
            // The other member reads it all, and so does everyone: the directories let others in.
            QCOMPARE(unreadableBy(asMember(MEMBER_B), installation).join(", "), QString());
            QCOMPARE(unreadableBy(testsupport::asNobody(), installation).join(", "), QString());
        }
        QCOMPARE(rightsOf(installation + "/data/new").section(' ', 0, 0), QString("%1:%2").arg(MEMBER_A).arg(GROUP));

        const int version = killed ? 2 : 3;
        QVERIFY(runAs(*h, MEMBER_B, version, umask, &wrapper));
        QVERIFY(h->start(E2eFixture::updater(*h), {}, wrapper));
        const RunEnd end = h->driveToEnd(m_X, E2eFixture::updateTimeoutMs());
        E2E_VERIFY2(end.kind == RunEnd::ClientStarted && end.boxes.isEmpty(), *h, end.boxes.join(','));
        E2E_VERIFY(h->waitUntilNoUpdater(60000), *h);
        const QStringList differences = differencesFrom(killed ? m_Fixture.demo().clientTree : m_ThirdTree, *h);
        E2E_VERIFY2(differences.isEmpty(), *h, differences.join('\n'));
        QCOMPARE(outsideGroup(installation).join(", "), QString());
        QCOMPARE(unreadableBy(asMember(MEMBER_B), installation).join(", "), QString());
        QCOMPARE(unreadableBy(asMember(MEMBER_A), installation).join(", "), QString());
        QCOMPARE(unreadableBy(testsupport::asNobody(), installation).join(", "), QString());

        // Nothing of either run is left in the installation or in B's temporary directory.
        QStringList left;
        QDirIterator it(installation, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (it.fileName().startsWith(".qf3update-"))
                left << path;
        }
        QCOMPARE(left, QStringList());
        QCOMPARE(QDir(h->tmp + "/" + QString::number(MEMBER_B)).entryList({"quillfern_temp_*"}, QDir::Dirs),
                 QStringList());
        // Every directory, the ones the members' updates made too, has the installation's sharing.
        QStringList directories{installation};
        QDirIterator dirs(installation, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (dirs.hasNext())
            directories << dirs.next();
        QVERIFY(directories.contains(installation + "/data/new"));
        for (const QString& d : qAsConst(directories)) {
            const QString rights = rightsOf(d).section(' ', 1);
            QVERIFY2(rights == QString::number(dirMode, 8) && QFileInfo(d).groupId() == GROUP,
                     qPrintable(d + " " + rightsOf(d)));
        }
        // The settings stay, in the last writer's file that every member may write; a file that
        // held only the session is gone with it.
        const QString ini = installation + "/update.ini";
        if (settingsFile) {
            QCOMPARE(rightsOf(ini), QString("%1:%2 664").arg(MEMBER_B).arg(GROUP));
            QCOMPARE(testsupport::readBytes(ini), QByteArray("[update]\nstreams=2\n"));
        } else {
            QVERIFY(!QFileInfo::exists(ini));
        }
    }

    // A member may rename any entry of the installation and put a link in its place. The other
    // member's run follows only its own links there (or root's): one that leads it into its own
    // files is refused before anything is written, with the ordinary failure, naming the link and
    // its owner. Each way the run would take through the link is checked on its own: the way to
    // a file it replaces, and the way to an entry it deletes.
    void linkOfAnotherMemberIsNotFollowed_data()
    {
        // The entry of the installation that becomes a link: to B's own settings at update.ini, to
        // B's private copy of the installation's directory elsewhere.
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("byRunner");  // B links its own file or directory, else A does
        QTest::addColumn<int>("version");  // the release that B updates to
        QTest::newRow("A's link at update.ini to B's private file") << "update.ini" << false << 2;
        // Version 2 replaces files in data/ and deletes data/obsolete.txt.
        QTest::newRow("A's link at data/ to B's private directory") << "data" << false << 2;
        // Version 2 replaces lib/libqf3core.so.5 and deletes nothing in lib/.
        QTest::newRow("A's link at lib/ to B's private directory, a replaced file below") << "lib" << false << 2;
        // Version 4 only deletes plugins/old. The delete itself stays in the installation's own
        // tree, so without the plan's check the run would go on and complete.
        QTest::newRow("A's link at plugins/ to B's private directory, only a delete below") << "plugins" << false << 4;
        QTest::newRow("B's own link at update.ini, followed") << "update.ini" << true << 2;
        QTest::newRow("B's own link at data/, followed") << "data" << true << 2;
    }

    void linkOfAnotherMemberIsNotFollowed()
    {
        QFETCH(QString, entry);
        QFETCH(bool, byRunner);
        QFETCH(int, version);
        auto h = m_Fixture.world("links");
        QVERIFY(h);
        h->setDisplay(m_X.display());
        const QString installation = E2eFixture::installation(*h);
        const QByteArray settings = "[update]\nstreams=2\n";
        QVERIFY(E2eFixture::writeInstallIni(*h, QString::fromLatin1(settings)));
        QVERIFY(shareWithGroup(installation, 02775));
        for (const QString& d : {h->root, h->tmp, h->home, h->config})
            QVERIFY(::chmod(QFile::encodeName(d).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(h->markers).constData(), 0777) == 0);
        QStringList wrapper;
        QVERIFY(runAs(*h, MEMBER_B, version, "022", &wrapper));

        // B's own settings, or B's copy of the installation's directory, where only B may go.
        const QString bHome = h->home + "/" + QString::number(MEMBER_B);
        const bool directory = entry != "update.ini";
        const QString target = bHome + (directory ? "/private-" + entry : "/private.ini");
        if (directory) {
            QVERIFY(copyTree(installation + "/" + entry, target));
            for (const QString& rel : testsupport::relativePaths(target)) {
                const bool dir = QFileInfo(target + "/" + rel).isDir();
                QVERIFY(chownMod(target + "/" + rel, MEMBER_B, MEMBER_B, dir ? 0700 : 0600));
            }
            QVERIFY(chownMod(target, MEMBER_B, MEMBER_B, 0700));
        } else {
            testsupport::writeBytes(target, "; B's own\n" + settings);
            QVERIFY(chownMod(target, MEMBER_B, MEMBER_B, 0600));
        }
        const uid_t planter = byRunner ? MEMBER_B : MEMBER_A;
        const QString plant = directory ? QString("mv %1 %1.aside && ln -s '%2' %1").arg(entry, target)
                                        : QString("ln -sf '%1' update.ini").arg(target);
        QVERIFY(runAsMemberIn(planter, installation, plant));
        const QString link = installation + "/" + entry;
        QCOMPARE(rightsOf(link).section(' ', 0, 0), QString("%1:%2").arg(planter).arg(GROUP));
        const QStringList linkBefore = identityOf(link);
        const QStringList targetBefore = identityOf(target);
        // Step one writes its session into a regular update.ini; everything else stays.
        const QStringList skipped = directory ? QStringList{"update.ini", LOCK_FILE} : QStringList{LOCK_FILE};
        const TreeState before = snapshot(installation, skipped);

        QVERIFY(h->start(E2eFixture::updater(*h), {}, wrapper));
        if (byRunner) {
            const RunEnd end = h->driveToEnd(m_X, E2eFixture::updateTimeoutMs());
            E2E_VERIFY2(end.kind == RunEnd::ClientStarted && end.boxes.isEmpty(), *h, end.boxes.join(','));
            E2E_VERIFY(h->waitUntilNoUpdater(60000), *h);
            QCOMPARE(identityOf(link), linkBefore);
            // The whole release is installed, what is below the link included. A delete stays
            // inside the installation's own tree, so the file that version 2 deletes stays in B's
            // directory.
            QStringList installed = digests(snapshot(installation, {"update.ini", entry, entry + ".aside"}));
            if (directory)
                installed += digests(snapshot(target, {"obsolete.txt"}), entry + "/");
            installed.sort();
            const QStringList released = digests(snapshot(m_Fixture.demo().clientTree));
            QStringList differences;
            for (const QString& f : qAsConst(installed))
                differences << (released.contains(f) ? QString() : "+ " + f);
            for (const QString& f : released)
                differences << (installed.contains(f) ? QString() : "- " + f);
            differences.removeAll(QString());
            E2E_VERIFY2(differences.isEmpty(), *h, differences.join('\n'));
            if (!directory) {
                // The session went through the link and is gone again; B's settings stay.
                const QSettings ini(target, QSettings::IniFormat);
                QCOMPARE(ini.allKeys(), QStringList({"update/streams"}));
                QCOMPARE(rightsOf(target), QString("%1:%1 600").arg(MEMBER_B));
            }
            return;
        }
        const QString refusal = QString("The symbolic link %1 belongs to %2, neither to %3 nor to the owner of its "
                                        "directory, which the members of group %4 may write too: the update does not "
                                        "follow it.")
                                    .arg(link, userName(MEMBER_A), userName(MEMBER_B), groupName(GROUP));
        RunEnd end;
        if (directory) {
            // The plan is refused in step two, before anything is downloaded or replaced.
            end = h->driveToEnd(m_X, E2eFixture::updateTimeoutMs());
        } else {
            // Step one cannot record its session: its ordinary error, the window stays for the user
            // to close.
            const bool told = h->waitForLog(refusal, 60000);
            end = h->driveToEnd(m_X, told ? 5000 : E2eFixture::updateTimeoutMs());
            for (int i = 0; i < 20 && !h->updaterPids().isEmpty(); ++i) {
                h->closeWindows(m_X);
                h->waitUntilNoUpdater(3000);
            }
        }
        E2E_VERIFY(h->waitUntilNoUpdater(60000), *h);
        // B's own file or directory first: that is what following the link destroys.
        QCOMPARE(identityOf(target), targetBefore);
        QCOMPARE(identityOf(link), linkBefore);
        QCOMPARE(compareTrees(before, snapshot(installation, skipped)), QStringList());
        E2E_VERIFY(h->logText().contains(refusal), *h);
        if (directory)
            E2E_VERIFY2(end.kind == RunEnd::Cancelled && end.boxes == QStringList({"Update"}), *h, end.boxes.join(','));
        else
            E2E_VERIFY2(end.boxes == QStringList({"Error"}), *h, end.boxes.join(','));
    }
};

QTEST_GUILESS_MAIN(TestE2eShared)
#include "tst_e2e_shared.moc"

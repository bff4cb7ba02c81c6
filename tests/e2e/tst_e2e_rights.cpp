// Root updates its own installation under whatever umask root has: what the update makes or
// replaces there stays in the installation's group and readable by whoever may read the
// installation (everyone, where its directories let others in; its group's members, where it has
// a group), with the modes the release gives its executables, and an installed file that only its
// owner may read stays so, also below a directory that everyone may add to (as /tmp). An
// installation that others may write, or a directory of it, is not root's to update.
#include "childprocess.h"
#include "e2efixture.h"
#include "qtfiles.h"

#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

const uid_t MEMBER = 4243;
const gid_t GROUP = 4250;
// The installed file that the release replaces, given a mode of its own by some rows.
const QString CATALOG = "data/catalog.dat";
const QByteArray SETTINGS = "[update]\nstreams=2\n";

// The mode an installed file has when the executables' read bits come with execute.
mode_t executableOf(mode_t fileMode)
{
    return fileMode | ((fileMode & 0444) >> 2);
}

// Gives everything in the installation root, group, the directory mode, and fileMode to its
// files (with execute wherever read for the ones the release makes executable).
bool giveInstallation(const QString& installation, gid_t group, mode_t dirMode, mode_t fileMode)
{
    if (!chownMod(installation, 0, group, dirMode))
        return false;
    for (const QString& rel : testsupport::relativePaths(installation)) {
        const QString path = installation + "/" + rel;
        const mode_t mode = QFileInfo(path).isDir() ? dirMode
            : isExecutableByRule(rel)               ? executableOf(fileMode)
                                                    : fileMode;
        if (!chownMod(path, 0, group, mode))
            return false;
    }
    return true;
}

QStringList asMember()
{
    return {QStandardPaths::findExecutable("setpriv"), QString("--reuid=%1").arg(MEMBER),
            QString("--regid=%1").arg(MEMBER), QString("--groups=%1").arg(GROUP)};
}

// A tree without its modes, which the test compares on their own.
TreeState contentOf(TreeState tree)
{
    for (TreeEntry& e : tree)
        e.mode = QFile::Permissions();
    return tree;
}

}  // namespace

class TestE2eRights : public QObject
{
    Q_OBJECT

    E2eFixture m_Fixture;
    XSession m_X;

    // The world's run as root under the umask, a two-step update to version 2.
    bool startAsRoot(UpdaterHarness& h, const QString& umask)
    {
        h.setDisplay(m_X.display());
        return E2eFixture::writeConfigIni(h, "[Channel]\nalpha=" + m_Fixture.alphaUrl() + "\nalphaRevno=2\n") &&
            h.start(E2eFixture::updater(h), {}, {"sh", "-c", "umask " + umask + " && exec \"$@\"", "sh"});
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("needs root, and setpriv to read the installation as other users");
        QString error;
        QVERIFY2(m_Fixture.setUp(&error), qPrintable(error));
        QVERIFY2(m_X.start(m_Fixture.dir() + "/x"), qPrintable(m_X.failure()));
        // The installations' readers reach them.
        QVERIFY(::chmod(QFile::encodeName(m_Fixture.dir()).constData(), 0755) == 0);
    }

    void rootUpdatesItsInstallation_data()
    {
        QTest::addColumn<QString>("umask");  // root's
        QTest::addColumn<int>("group");  // of everything in the installation
        QTest::addColumn<int>("dirMode");
        // The installed files' mode; the executables have execute wherever read.
        QTest::addColumn<int>("fileMode");
        QTest::addColumn<int>("catalogMode");  // the installed data/catalog.dat's
        // The installed update.ini's, which holds settings: every run rewrites it.
        QTest::addColumn<int>("iniGroup");
        QTest::addColumn<int>("iniMode");
        QTest::addColumn<int>("newFileMode");  // a file that version 2 adds, not an executable
        // What "nobody" cannot read afterwards, where the directories let others in.
        QTest::addColumn<QStringList>("othersCannotRead");
        // The directory the installation lies in is everyone's to add to, with the sticky bit.
        QTest::addColumn<bool>("belowSticky");

        // Root's umask keeps everyone out of what root makes; the installation's readers are everyone.
        QTest::newRow("umask 077, root:root 0755")
            << "077" << 0 << 0755 << 0644 << 0644 << 0 << 0644 << 0644 << QStringList() << false;
        // The installation is read by its group's members only.
        QTest::newRow("umask 022, root:4250 0750")
            << "022" << int(GROUP) << 0750 << 0640 << 0640 << int(GROUP) << 0640 << 0640 << QStringList() << false;
        QTest::newRow("umask 077, root:4250 0750")
            << "077" << int(GROUP) << 0750 << 0640 << 0640 << int(GROUP) << 0640 << 0640 << QStringList() << false;
        // Files that the installation's owner gave rights of their own: a file only root reads, the
        // settings that only a group reads.
        QTest::newRow("umask 022, root:root 0755, data/catalog.dat 0600, update.ini root:4250 0640")
            << "022" << 0 << 0755 << 0644 << 0600 << int(GROUP) << 0640 << 0644 << QStringList{CATALOG, "update.ini"}
            << false;
        // What root's umask 002 makes: writable by root's own group 0 only, which root updates.
        QTest::newRow("umask 002, root:root 0775")
            << "002" << 0 << 0775 << 0664 << 0664 << 0 << 0664 << 0644 << QStringList() << false;
        // As in /tmp: others may add their own entries beside the installation, not take root's.
        QTest::newRow("umask 002, root:root 0775, below a sticky directory everyone may write")
            << "002" << 0 << 0775 << 0664 << 0664 << 0 << 0664 << 0644 << QStringList() << true;
    }

    void rootUpdatesItsInstallation()
    {
        QFETCH(QString, umask);
        QFETCH(int, group);
        QFETCH(int, dirMode);
        QFETCH(int, fileMode);
        QFETCH(int, catalogMode);
        QFETCH(int, iniGroup);
        QFETCH(int, iniMode);
        QFETCH(int, newFileMode);
        QFETCH(QStringList, othersCannotRead);
        QFETCH(bool, belowSticky);
        auto h = m_Fixture.world("root");
        QVERIFY(h);
        const QString installation = E2eFixture::installation(*h);
        QVERIFY(::chmod(QFile::encodeName(h->root).constData(), belowSticky ? 01777 : 0755) == 0);
        QVERIFY(E2eFixture::writeInstallIni(*h, SETTINGS));
        QVERIFY(giveInstallation(installation, gid_t(group), mode_t(dirMode), mode_t(fileMode)));
        QVERIFY(::chmod(QFile::encodeName(installation + "/" + CATALOG).constData(), mode_t(catalogMode)) == 0);
        QVERIFY(chownMod(installation + "/update.ini", 0, gid_t(iniGroup), mode_t(iniMode)));
        const TreeState before = m_Fixture.oldTree();

        QVERIFY(startAsRoot(*h, umask));
        const RunEnd end = h->driveToEnd(m_X, E2eFixture::updateTimeoutMs());
        E2E_VERIFY2(end.kind == RunEnd::ClientStarted && end.boxes.isEmpty(), *h, end.boxes.join(','));
        E2E_VERIFY(h->waitUntilNoUpdater(60000), *h);
        QCOMPARE(compareTrees(contentOf(m_Fixture.newTree()), contentOf(E2eFixture::installedTree(*h))), QStringList());
        QCOMPARE(testsupport::readBytes(installation + "/update.ini"), SETTINGS);

        // Every file and directory is root's and the installation's group's, but for the settings,
        // which keep theirs. An installed file keeps its mode, an executable has the release's, a
        // new file what the directory gives.
        QStringList wrong;
        for (const QString& rel : testsupport::relativePaths(installation)) {
            const QString path = installation + "/" + rel;
            int mode = newFileMode;
            if (QFileInfo(path).isDir())
                mode = dirMode;
            else if (rel == CATALOG)
                mode = catalogMode;
            else if (rel == "update.ini")
                mode = iniMode;
            else if (isExecutableByRule(rel))
                mode = 0755;
            else if (before.contains(rel))
                mode = fileMode;
            const QString expected = QString("0:%1 %2").arg(rel == "update.ini" ? iniGroup : group).arg(mode, 0, 8);
            if (rightsOf(path) != expected)
                wrong << QString("%1 is %2, not %3").arg(rel, rightsOf(path), expected);
        }
        QCOMPARE(wrong.join(", "), QString());
        QVERIFY2(QFileInfo(installation + "/data/new").isDir(), "version 2 makes data/new");

        // And the readers read it as themselves.
        if (dirMode & S_IXOTH)
            QCOMPARE(unreadableBy(testsupport::asNobody(), installation).join(", "), othersCannotRead.join(", "));
        if (gid_t(group) == GROUP)
            QCOMPARE(unreadableBy(asMember(), installation).join(", "), QString());
    }

    // A group that may write the installation, or only its data/, could put links where root's
    // run writes: root's run ends with 2 before it makes or changes anything.
    void rootStaysOutOfAGroupsInstallation_data()
    {
        QTest::addColumn<QString>("dir");  // the group's, in the installation
        QTest::addColumn<QString>("said");  // in the log
        QTest::addColumn<QString>("planted");  // a link to a file of root's alone, in the installation
        QTest::newRow("the installation") << ""
                                          << "The installation %1 may also be written by the members of group"
                                          << "update.ini";
        QTest::newRow("data/") << "data"
                               << "Root updates only a tree that root alone may write, but %1/data may also be "
                                  "written by the members of group"
                               << "data/.qf3update-new-catalog.dat";
    }

    void rootStaysOutOfAGroupsInstallation()
    {
        QFETCH(QString, dir);
        QFETCH(QString, said);
        QFETCH(QString, planted);
        auto h = m_Fixture.world("group-writable");
        QVERIFY(h);
        const QString installation = E2eFixture::installation(*h);
        QVERIFY(giveInstallation(installation, 0, 0755, 0644));
        QVERIFY(chownMod(installation + "/" + dir, 0, GROUP, 02775));
        // A member's link to a file that only root may write; any write of it as settings or as a
        // staged file would drop the comment.
        const QString target = h->root + "/root-only.ini";
        const QByteArray rootSettings = "; root's alone\n" + SETTINGS;
        testsupport::writeBytes(target, rootSettings);
        QVERIFY(chownMod(target, 0, 0, 0600));
        QVERIFY(QFile::remove(installation + "/" + planted) || !QFileInfo::exists(installation + "/" + planted));
        QVERIFY(QFile::link(target, installation + "/" + planted));
        const TreeState before = snapshot(installation);

        QVERIFY(startAsRoot(*h, "022"));
        const RunEnd end = h->driveToEnd(m_X, 60000);
        E2E_VERIFY2(end.kind == RunEnd::NoWindow, *h, end.boxes.join(','));
        E2E_VERIFY2(end.boxes == QStringList({"Error"}), *h, end.boxes.join(","));
        QCOMPARE(h->waitForExit(30000), 2);
        E2E_VERIFY(h->logText().contains(said.arg(installation)), *h);
        // Nothing made or changed: no lock, no session, not through the link either.
        QCOMPARE(compareTrees(before, snapshot(installation)), QStringList());
        QCOMPARE(testsupport::readBytes(target), rootSettings);
        QCOMPARE(rightsOf(target), QString("0:0 600"));
        QCOMPARE(h->workDirs(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestE2eRights)
#include "tst_e2e_rights.moc"

// Which links a run follows on its way to what it writes: in a directory that others than the
// runner may write, only the runner's own and the directory owner's. The rule on its own, and on
// real trees below a temporary directory; the runner is a member's uid, which a check of what is
// there needs no rights of (the test runs as root and only reads who owns what).
#include "linkguard.h"
#include "username.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const uid_t RUNNER = 4244;
const uid_t OTHER = 4243;
const gid_t GROUP = 4250;

struct stat directory(uid_t owner, mode_t mode)
{
    struct stat st = {};
    st.st_uid = owner;
    st.st_gid = GROUP;
    st.st_mode = S_IFDIR | mode;
    return st;
}

}  // namespace

class TestLinkGuard : public QObject
{
    Q_OBJECT

private slots:
    void rule_data()
    {
        QTest::addColumn<uint>("dirOwner");
        QTest::addColumn<uint>("dirMode");
        QTest::addColumn<uint>("linkOwner");
        QTest::addColumn<uint>("runner");
        QTest::addColumn<bool>("follows");
        // Only the runner writes there: whoever owns the link, only root could have made it so.
        QTest::newRow("own 0755, another's link") << uint(RUNNER) << 0755u << uint(OTHER) << uint(RUNNER) << true;
        QTest::newRow("own 0775, another's link") << uint(RUNNER) << 0775u << uint(OTHER) << uint(RUNNER) << false;
        QTest::newRow("own 0757, another's link") << uint(RUNNER) << 0757u << uint(OTHER) << uint(RUNNER) << false;
        QTest::newRow("own 0775, own link") << uint(RUNNER) << 0775u << uint(RUNNER) << uint(RUNNER) << true;
        QTest::newRow("root's 2775, root's link") << 0u << 02775u << 0u << uint(RUNNER) << true;
        QTest::newRow("root's 2775, own link") << 0u << 02775u << uint(RUNNER) << uint(RUNNER) << true;
        QTest::newRow("root's 2775, another member's link") << 0u << 02775u << uint(OTHER) << uint(RUNNER) << false;
        // Its owner writes it, and its owner is not the runner.
        QTest::newRow("another's 0755, a third's link") << uint(OTHER) << 0755u << 4245u << uint(RUNNER) << false;
        QTest::newRow("another's 0755, the owner's link")
            << uint(OTHER) << 0755u << uint(OTHER) << uint(RUNNER) << true;
        QTest::newRow("sticky 1777, another's link") << 0u << 01777u << uint(OTHER) << uint(RUNNER) << false;
        QTest::newRow("sticky 1777, root's link") << 0u << 01777u << 0u << uint(RUNNER) << true;
        // Root is nobody's other writer: where only the runner and root may write, the link's owner
        // cannot change it (a tree root unpacked with its builder's owner).
        QTest::newRow("root's 0755, a third user's link") << 0u << 0755u << 1000u << uint(RUNNER) << true;
        QTest::newRow("root's 0775, a third member's link") << 0u << 0775u << 4245u << uint(RUNNER) << false;
        QTest::newRow("root runs, root's 0755, another's link") << 0u << 0755u << uint(OTHER) << 0u << true;
        QTest::newRow("root runs, root's 0775, another's link") << 0u << 0775u << uint(OTHER) << 0u << false;
    }

    void rule()
    {
        QFETCH(uint, dirOwner);
        QFETCH(uint, dirMode);
        QFETCH(uint, linkOwner);
        QFETCH(uint, runner);
        QFETCH(bool, follows);
        QCOMPARE(LinkGuard::mayFollow(directory(uid_t(dirOwner), mode_t(dirMode)), uid_t(linkOwner), uid_t(runner)),
                 follows);
    }

    void way_data()
    {
        // Entries made below the temporary directory, in order: "d path uid mode" a directory,
        // "l path target uid" a link (a target without "/" in front is relative to the link).
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QString>("path");  // the file checked
        QTest::addColumn<bool>("throughFile");  // written through its name (checkFile), else checkWay
        QTest::addColumn<QString>("refused");  // the link refused, empty where the way passes
        // Who else may write the refused link's directory, as the refusal names them ("@group": group
        // 4250, "@4245": user 4245).
        QTest::addColumn<QString>("writers");
        const QStringList shared = {"d inst 0 02775", "d mine 4244 0700", "d mine/data 4244 0700"};
        QTest::newRow("another member's link at data/")
            << shared + QStringList{"l inst/data @/mine/data 4243"} << "inst/data/catalog.dat" << false << "inst/data"
            << "the members of group @group";
        QTest::newRow("own link at data/")
            << shared + QStringList{"l inst/data @/mine/data 4244"} << "inst/data/catalog.dat" << false << ""
            << "";
        QTest::newRow("root's link at data/")
            << shared + QStringList{"l inst/data @/mine/data 0"} << "inst/data/catalog.dat" << false << ""
            << "";
        QTest::newRow("relative link of another") << shared + QStringList{"l inst/data ../mine/data 4243"}
                                                  << "inst/data/new/notes.txt" << false << "inst/data"
                                                  << "the members of group @group";
        QTest::newRow("another's link at the file, replaced as a name")
            << shared + QStringList{"l inst/update.ini @/mine/private.ini 4243"} << "inst/update.ini" << false << ""
            << "";
        QTest::newRow("another's link at the file, written through")
            << shared + QStringList{"l inst/update.ini @/mine/private.ini 4243"} << "inst/update.ini" << true
            << "inst/update.ini"
            << "the members of group @group";
        QTest::newRow("own link at the file, written through")
            << shared + QStringList{"l inst/update.ini @/mine/private.ini 4244"} << "inst/update.ini" << true << ""
            << "";
        // Where the first link leads, the way goes on by the same rule.
        QTest::newRow("own link leading to another's link")
            << shared + QStringList{"d spot 0 01777", "l spot/data @/mine/data 4243", "l inst/data @/spot/data 4244"}
            << "inst/data/catalog.dat" << false << "spot/data"
            << "every user";
        // Above the installation: the way from / is checked, not only the tree.
        QTest::newRow("another's link above the installation")
            << shared + QStringList{"d spot 0 01777", "l spot/inst @/inst 4243"} << "spot/inst/data/catalog.dat"
            << false << "spot/inst"
            << "every user";
        // ".." goes up from where the links before it led, as the system resolves it, not from the
        // names that were written.
        QTest::newRow("own link up to a sticky directory's link of another's")
            << shared + QStringList{"d spot 0 01777", "l spot/data @/mine/data 4243", "l inst/data ../spot/data 4244"}
            << "inst/data/catalog.dat" << false << "spot/data"
            << "every user";
        // Lexically, deep/../../spot/data would be spot/data, another's link; the system goes up
        // from mine/a/b, where deep leads, to mine/spot/data, which is not there.
        const QStringList upFromALink = {
            "d spot 0 01777",       "l spot/data @/mine/data 4243", "d mine/a 4244 0700",
            "d mine/a/b 4244 0700", "l inst/deep @/mine/a/b 4244",  "l inst/data deep/../../spot/data 4244"};
        QTest::newRow("own link whose \"..\" leaves a followed link")
            << shared + upFromALink << "inst/data/catalog.dat" << false << ""
            << "";
        // The system gives up after 40 links; so does the check, instead of going round.
        QTest::newRow("own link to itself, written through")
            << shared + QStringList{"l inst/update.ini update.ini 4244"} << "inst/update.ini" << true << ""
            << "";
        QTest::newRow("own link to itself on the way")
            << shared + QStringList{"l inst/data data 4244"} << "inst/data/catalog.dat" << false << ""
            << "";
        // Only the runner and root may write it: a link that root left there with its maker's owner.
        QTest::newRow("a third user's link in root's 0755 directory")
            << shared + QStringList{"d rootonly 0 0755", "l rootonly/data @/mine/data 1000"}
            << "rootonly/data/catalog.dat" << false << ""
            << "";
        QTest::newRow("another's link in a directory its owner and group may write")
            << shared + QStringList{"d theirs 4245 0775", "l theirs/data @/mine/data 4243"} << "theirs/data/catalog.dat"
            << false << "theirs/data"
            << "@4245 and the members of group @group";
        QTest::newRow("another's link in a directory only the runner writes")
            << shared + QStringList{"l mine/data/link @/inst 4243"} << "mine/data/link/x" << false << ""
            << "";
        // Not there yet: made by the run itself.
        QTest::newRow("directories not made yet") << shared << "inst/new/deeper/file" << false << ""
                                                  << "";
        QTest::newRow("another's dangling link, written through")
            << shared + QStringList{"l inst/update.ini @/mine/none.ini 4243"} << "inst/update.ini" << true
            << "inst/update.ini"
            << "the members of group @group";
    }

    void way()
    {
        QFETCH(QStringList, tree);
        QFETCH(QString, path);
        QFETCH(bool, throughFile);
        QFETCH(QString, refused);
        QFETCH(QString, writers);
        if (::geteuid() != 0)
            QSKIP("needs root to give links and directories their owners");
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString root = QDir(tmp.path()).canonicalPath();
        QVERIFY(::chmod(QFile::encodeName(root).constData(), 0755) == 0);
        for (const QString& line : qAsConst(tree)) {
            const QStringList f = line.split(' ');
            const QByteArray at = QFile::encodeName(root + "/" + f[1]);
            if (f[0] == "d") {
                QVERIFY(::mkdir(at.constData(), 0700) == 0);
                QVERIFY(::chown(at.constData(), uid_t(f[2].toUInt()), GROUP) == 0);
                QVERIFY(::chmod(at.constData(), mode_t(f[3].toUInt(nullptr, 8))) == 0);
            } else {
                QString target = f[2];
                target.replace('@', root);
                QVERIFY(::symlink(QFile::encodeName(target).constData(), at.constData()) == 0);
                QVERIFY(::lchown(at.constData(), uid_t(f[3].toUInt()), GROUP) == 0);
            }
        }
        LinkGuard guard(RUNNER);
        const QString checked = root + "/" + path;
        const bool passed = throughFile ? guard.checkFile(checked) : guard.checkWay(checked);
        QCOMPARE(passed, refused.isEmpty());
        QCOMPARE(guard.link(), refused.isEmpty() ? QString() : root + "/" + refused);
        if (!refused.isEmpty()) {
            QCOMPARE(guard.linkOwner(), OTHER);
            QCOMPARE(guard.refusal(),
                     QString("The symbolic link %1 belongs to %2, neither to %3 nor to the owner of its "
                             "directory, which %4 may write too: the update does not follow it.")
                         .arg(guard.link(), userName(OTHER), userName(RUNNER),
                              QString(writers).replace("@group", groupName(GROUP)).replace("@4245", userName(4245))));
        }
    }
};

QTEST_GUILESS_MAIN(TestLinkGuard)
#include "tst_linkguard.moc"

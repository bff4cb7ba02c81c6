// The quick file operations (directory creation, deletion, rename), the delete list and the
// copy, on real files in temporary trees.

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "downloadreplacelists.h"
#include "filecopytaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filedeletetaskspecification.h"
#include "filerenametaskspecification.h"
#include "makedownloadreplacelistfunc.h"
#include "rollbackdata.h"

#include "eventdrain.h"
#include "qtfiles.h"
#include "taskwait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::drainEvents;
using testsupport::readBytes;
using testsupport::texts;
using testsupport::waitDone;
using testsupport::writeBytes;

namespace {

// waitDone is given this many milliseconds, and its false result fails the case, so a task that
// never ends stops its case instead of hanging the run.
constexpr int WAIT_MS = 30000;

// "a/;a/f=text;l->target" below root: directories end in "/", files carry their content after
// "=", links name their target after "->". %R in any text stands for root, %O for outside.
struct Tree
{
    // root plays the installation directory the tasks work in. outside is a sibling in the same
    // caseN directory, used for link targets and for files that must survive, so a deletion that
    // escapes root would show.
    QString root, outside;

    // s is taken by value, so the caller's string is left as it was. For example, "%O/target"
    // becomes "<case>/outside/target".
    QString expand(QString s) const { return s.replace("%R", root).replace("%O", outside); }

    // Each ';'-separated item is expanded before it is parsed, so %R and %O may appear both in the
    // path and in a link target.
    void make(const QString& spec) const
    {
        for (const QString& raw : spec.split(';', Qt::SkipEmptyParts)) {
            const QString item = expand(raw);
            // The path is the text before the first "=" or "->". "a/f=text" gives "a/f", while
            // "d/" has neither separator and comes back whole.
            const QString path = item.section(QRegularExpression("=|->"), 0, 0);
            // Expanded %R or %O paths are already absolute and are used as they are; any other
            // path is taken below root.
            const QString full = path.startsWith('/') ? path : root + "/" + path;
            if (item.contains("->")) {
                // The link's parent directory is made first, because creating a symlink needs an
                // existing parent. The target itself need not exist, which is how the
                // dangling-link rows are built.
                QVERIFY(QDir().mkpath(QFileInfo(full).path()));
                // Everything after the first "->" is the target text, stored in the link as given.
                QVERIFY(QFile::link(item.section("->", 1), full));
            } else if (path.endsWith('/')) {
                // mkpath makes every missing level, so "a/b/c/" gives three nested empty
                // directories.
                QVERIFY(QDir().mkpath(full));
            } else {
                // Everything after the first "=" becomes the file's content, written as UTF-8.
                writeBytes(full, item.section('=', 1).toUtf8());
            }
        }
    }

    // True when path (relative to root, or absolute) is there, links counted as they are.
    bool present(const QString& path) const
    {
        const QString p = expand(path);
        const QFileInfo info(p.startsWith('/') ? p : root + "/" + p);
        // QFileInfo::exists follows links, so a dangling link reports false there. isSymLink is
        // also asked so that the link itself still counts as present.
        return info.exists() || info.isSymLink();
    }
};

// Renders each rollback record as "<op> <path relative to root>", so the expected lists need not
// know where the temporary directory is. For example, op 2 on root+"/a/b" gives "2 a/b".
QStringList describe(const RollbackDataList& list, const QString& root)
{
    QStringList out;
    for (const RollbackData& r : list)
        out << QString("%1 %2").arg(r.op).arg(QDir(root).relativeFilePath(r.path));
    return out;
}

}  // namespace

// Each test function and each data row works in a fresh caseN directory made by init(), so rows
// never see each other's files. QTemporaryDir removes them all when the object is destroyed.
class TestFileOperations : public QObject
{
    Q_OBJECT

private:
    // m_Dir owns the temporary directory for the whole run; every case's root, outside and work
    // directories lie below it.
    QTemporaryDir m_Dir;
    Tree m_Tree;
    // init() increments this before each test function and data row. It names the current caseN
    // directory, which planAndDelete also uses for its work directory.
    int m_Case = 0;

    // Plans the client's release whose [delete] group holds the one line, expects the single
    // entry to be listed, and runs the deletion to its end; msgs receives the deletion's texts.
    bool planAndDelete(const QString& line, const QString& entry, QStringList* msgs)
    {
        // The work directory sits beside root and outside in the same caseN. It serves as the
        // configuration's temp directory, where the product ini is written for the planner to
        // read.
        const QString temp = m_Dir.filePath(QString("case%1/work").arg(m_Case));
        writeBytes(temp + "/qf3_client_linux_x86.ini", ("[delete]\n" + line + "\n").toUtf8());
        // Only m_clientUpdate, the temp directory and the installation directory are set; every
        // other Configuration field keeps its default, as in deleteValuesFromProductIni.
        Configuration config;
        config.m_clientUpdate = 1;
        config.m_tempDir = temp;
        config.m_installDir = m_Tree.root;
        // The planner receives the shared plan and fills it. lists is a plain reference used to
        // read the result once run() returns.
        const auto plan = std::make_shared<DownloadReplaceLists>();
        DownloadReplaceLists& lists = *plan;
        if (!MakeDownloadReplaceListFunc(&config, plan).run())
            return false;
        // Exactly one planned entry with exactly the expected path is required. Otherwise the
        // count and the first path are logged, so a failing row shows what the planner made of the
        // line.
        if (lists.deleteList.size() != 1 || lists.deleteList.first().path != entry) {
            qWarning() << "listed for deletion:" << lists.deleteList.size()
                       << (lists.deleteList.isEmpty() ? QString() : lists.deleteList.first().path);
            return false;
        }
        // The deletion runs on the planner's own list, so it acts on exactly the path the planner
        // produced.
        FileDeleteListTaskSpecification task(&lists.deleteList, &config, nullptr, 0.05);
        QSignalSpy spy(&task, &TaskSpecification::message);
        task.execute();
        // A timeout and an end in any state other than Finished both return false. *msgs is
        // written only when the deletion finished.
        if (!waitDone(task, WAIT_MS) || task.state() != Finished)
            return false;
        *msgs = texts(spy);
        return true;
    }

private slots:
    void init()
    {
        // Every case's paths depend on m_Dir, so its validity is checked again before each case.
        QVERIFY(m_Dir.isValid());
        ++m_Case;
        m_Tree.root = m_Dir.filePath(QString("case%1/root").arg(m_Case));
        m_Tree.outside = m_Dir.filePath(QString("case%1/outside").arg(m_Case));
        QVERIFY(QDir().mkpath(m_Tree.root));
        QVERIFY(QDir().mkpath(m_Tree.outside));
    }

    // After each case, events still queued by its tasks are processed. A false result from
    // drainEvents fails the case that left them.
    void cleanup() { QVERIFY(drainEvents()); }

    void dirCreate_data()
    {
        // In records, levels are listed in the order they were made, outermost first, and only for
        // levels that did not exist before; "already there" therefore expects none.
        QTest::addColumn<QString>("existing");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("records");  // "<op> <path relative to root>", in order
        QTest::addColumn<QStringList>("messages");
        // A 300-character component is longer than the common 255-byte name limit, so making that
        // level fails while its parent "a" exists.
        const QString longName(300, 'x');
        QTest::newRow("two missing levels") << "a/"
                                            << "%R/a/b/c" << true << QStringList{"2 a/b", "2 a/b/c"} << QStringList();
        QTest::newRow("already there") << "a/"
                                       << "%R/a" << true << QStringList() << QStringList();
        QTest::newRow("trailing slash") << "a/"
                                        << "%R/a/b/" << true << QStringList{"2 a/b"} << QStringList();
        // The doubled slash and the "." must add no levels, so the records name the cleaned paths
        // "a/b" and "a/b/c".
        QTest::newRow("doubled slash and dot")
            << "a/"
            << "%R/a//b/./c" << true << QStringList{"2 a/b", "2 a/b/c"} << QStringList();
        QTest::newRow("existing file") << "x=file"
                                       << "%R/x" << false << QStringList()
                                       << QStringList{
                                              "Could not create dir '%R/x' because it already exists and is not a dir"};
        // A file partway along the path stops creation at that level. The message names "a/f", not
        // the full requested path.
        QTest::newRow("file on the way")
            << "a/f=file"
            << "%R/a/f/c" << false << QStringList()
            << QStringList{"Could not create dir '%R/a/f' because it already exists and is not a dir"};
        // A name without any directory part is refused, and the message repeats the name as given.
        QTest::newRow("relative name without directory part")
            << ""
            << "relname" << false << QStringList() << QStringList{"Could not create dir relname"};
        QTest::newRow("level that cannot be made") << "a/"
                                                   << "%R/a/" + longName + "/c" << false << QStringList()
                                                   << QStringList{"unable to create dir %R/a/" + longName};
    }

    void dirCreate()
    {
        QFETCH(QString, existing);
        QFETCH(QString, path);
        QFETCH(bool, ok);
        QFETCH(QStringList, records);
        QFETCH(QStringList, messages);
        m_Tree.make(existing);
        RollbackDataList list;
        DirCreateTaskSpecification task(m_Tree.expand(path), &list, nullptr, 0.5);
        QSignalSpy msgs(&task, &TaskSpecification::message);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        task.execute();
        // Done inside execute(), without an event-loop turn.
        QCOMPARE(task.state(), ok ? Finished : Failed);
        // Whether the task ends Finished or Failed, exactly one of finished and canceled must have
        // been emitted.
        QCOMPARE(finished.count() + canceled.count(), 1);
        // Expected messages are expanded only here, once init() has fixed this case's root.
        for (QString& m : messages)
            m = m_Tree.expand(m);
        QCOMPARE(texts(msgs), messages);
        QCOMPARE(describe(list, m_Tree.root), records);
        // r.mid(2) drops the one-digit op and its space, so "2 a/b" becomes "a/b"; each recorded
        // level must now be a directory.
        for (const QString& r : records)
            QVERIFY(QFileInfo(m_Tree.root + "/" + r.mid(2)).isDir());
        // Nothing but the recorded levels was made.
        QVERIFY(!QFileInfo::exists(m_Tree.root + "/a/b/b"));

        // Rollback removes what was made, innermost first, and nothing that was there before.
        QVERIFY(list.rollbackAll(nullptr));
        // After rollback none of the recorded levels may remain. On rows that expect no records,
        // this loop checks nothing.
        for (const QString& r : records)
            QVERIFY(!QFileInfo::exists(m_Tree.root + "/" + r.mid(2)));
        // Rows whose tree starts with "a/" had "a" before the task, so "a" must survive both
        // creation and rollback.
        if (existing.startsWith("a/"))
            QVERIFY(QFileInfo(m_Tree.root + "/a").isDir());
    }

    void dirCreateWithoutListRecordsNothing()
    {
        // With a null rollback list the task still makes both levels, and it must still end
        // Finished.
        DirCreateTaskSpecification task(m_Tree.root + "/n/m", nullptr, nullptr, 1.0);
        task.execute();
        QCOMPARE(task.state(), Finished);
        QVERIFY(QFileInfo(m_Tree.root + "/n/m").isDir());
    }

    void deleteList_data()
    {
        QTest::addColumn<QString>("tree");
        // The entry text is split at its last ':' (see deleteList), and a trailing "1" alone marks
        // an entry as recursive.
        QTest::addColumn<QStringList>("entries");  // "<path>:<0|1 recursive>"
        QTest::addColumn<QStringList>("messages");  // after "Starting deleting files"
        QTest::addColumn<QStringList>("gone");
        QTest::addColumn<QStringList>("kept");

        const QStringList none;
        QTest::newRow("file") << "f=x" << QStringList{"f:0"} << QStringList{"Deleted file '%R/f'"} << QStringList{"f"}
                              << none;
        // A missing entry adds no message after the start line, yet the list task still ends
        // Finished.
        QTest::newRow("missing entry: no message, still finishes")
            << "" << QStringList{"nothing:0"} << none << none << none;
        QTest::newRow("empty directory") << "d/" << QStringList{"d:0"} << QStringList{"Deleted directory '%R/d'"}
                                         << QStringList{"d"} << none;
        // Without the recursive flag, a non-empty directory stays with its content. No message is
        // given and the list still finishes.
        QTest::newRow("non-empty directory without recursive flag")
            << "d/x=1" << QStringList{"d:0"} << none << none << QStringList{"d/x"};
        QTest::newRow("recursive directory")
            << "d/x=1;d/e/y=2" << QStringList{"d:1"} << QStringList{"Recursively deleted directory '%R/d'"}
            << QStringList{"d"} << none;
        // Deleting "a/b/c" also removes "b" and then "a" once they are empty, but root itself must
        // remain.
        QTest::newRow("emptied parents go, up to the installation directory")
            << "a/b/c/" << QStringList{"a/b/c:0"} << QStringList{"Deleted directory '%R/a/b/c'"} << QStringList{"a"}
            << QStringList{"%R"};
        QTest::newRow("emptied parents stop at a non-empty one")
            << "a/b/c/;a/keep=1" << QStringList{"a/b/c:0"} << QStringList{"Deleted directory '%R/a/b/c'"}
            << QStringList{"a/b"} << QStringList{"a/keep"};
        // A link is deleted as a file, and the file it points to outside root stays.
        QTest::newRow("link to a file") << "%O/target=1;l->%O/target" << QStringList{"l:0"}
                                        << QStringList{"Deleted file '%R/l'"} << QStringList{"l"}
                                        << QStringList{"%O/target"};
        // Even with the recursive flag, a link to a directory is removed as a link; nothing in the
        // target directory is touched.
        QTest::newRow("link to a directory, recursive")
            << "%O/dir/x=1;%O/dir/sub/y=2;l->%O/dir" << QStringList{"l:1"} << QStringList{"Deleted file '%R/l'"}
            << QStringList{"l"} << QStringList{"%O/dir/x", "%O/dir/sub/y"};
        QTest::newRow("link to an empty directory, not recursive")
            << "%O/empty/;l->%O/empty" << QStringList{"l:0"} << QStringList{"Deleted file '%R/l'"} << QStringList{"l"}
            << QStringList{"%O/empty"};
        QTest::newRow("dangling link") << "l->%O/absent" << QStringList{"l:0"} << QStringList{"Deleted file '%R/l'"}
                                       << QStringList{"l"} << none;
        // The entry reaches the outside tree only through the linked directory p. It is left alone
        // with no message, and both the link and the target's content stay.
        QTest::newRow("entry below a linked directory")
            << "%O/dir/sub/y=2;p->%O/dir" << QStringList{"p/sub:1"} << none << none << QStringList{"%O/dir/sub/y", "p"};
        // A path that ends in "." names the link's target when it is opened: the deletion
        // works on the cleaned path, the link.
        for (const char* entry : {"link/.", "link//.", "./link/.", "link/./"}) {
            // The entry is put into the row name so that each of the four spellings is a distinct
            // row.
            QTest::newRow(qPrintable(QString("%1, recursive, link to a directory").arg(entry)))
                << "%O/dir/x=1;%O/dir/sub/y=2;link->%O/dir" << QStringList{QString(entry) + ":1"}
                << QStringList{"Deleted file '%R/link'"} << QStringList{"link"}
                << QStringList{"%O/dir/x", "%O/dir/sub/y"};
        }
        QTest::newRow("link/., not recursive, link to an empty directory")
            << "%O/empty/;link->%O/empty" << QStringList{"link/.:0"} << QStringList{"Deleted file '%R/link'"}
            << QStringList{"link"} << QStringList{"%O/empty"};
        // An absolute entry is refused with the warning, and the file it names stays.
        QTest::newRow("absolute entry refused")
            << "%O/keep=1" << QStringList{"%O/keep:0"}
            << QStringList{"Warning: product ini contains invalid line in section delete"} << none
            << QStringList{"%O/keep"};
        // "../outside/keep" is relative but climbs out of root, so it is refused too. The refusal
        // does not stop the list, and "f" after it is still deleted.
        QTest::newRow("escaping entry refused, the rest deleted")
            << "%O/keep=1;f=x" << QStringList{"../outside/keep:0", "f:0"}
            << QStringList{"Warning: product ini contains invalid line in section delete", "Deleted file '%R/f'"}
            << QStringList{"f"} << QStringList{"%O/keep"};
    }

    void deleteList()
    {
        QFETCH(QString, tree);
        QFETCH(QStringList, entries);
        QFETCH(QStringList, messages);
        QFETCH(QStringList, gone);
        QFETCH(QStringList, kept);
        m_Tree.make(tree);
        QList<DeleteEntry> list;
        for (const QString& e : entries)
            list.append(DeleteEntry{m_Tree.expand(e.section(':', 0, -2)), e.section(':', -1) == "1"});
        Configuration config;
        config.m_installDir = m_Tree.root;
        FileDeleteListTaskSpecification task(&list, &config, nullptr, 0.05);
        QSignalSpy msgs(&task, &TaskSpecification::message);
        task.execute();
        QVERIFY(waitDone(task, WAIT_MS));
        QCOMPARE(task.state(), Finished);
        // "Starting deleting files" is expected first on every row, even when nothing is deleted.
        QStringList expected{"Starting deleting files"};
        for (const QString& m : messages)
            expected << m_Tree.expand(m);
        QCOMPARE(texts(msgs), expected);
        for (const QString& g : gone)
            QVERIFY2(!m_Tree.present(g), qPrintable(g));
        for (const QString& k : kept)
            QVERIFY2(m_Tree.present(k), qPrintable(k));
    }

    // From the product ini's values through the planner to the deletions.
    void deleteValuesFromProductIni()
    {
        // The tree has plain files, a directory with one file, a nested directory, and links into
        // the outside tree: link2 points to a directory and linkedfile1 to a file.
        m_Tree.make("file0=x;file1=x;dir1/keep=1;dir2/sub/x=1;%O/dir/keep=1;link2->%O/dir;linkedfile1->%O/dir/keep");
        const QString temp = m_Dir.filePath(QString("case%1/work").arg(m_Case));
        // Seven keys are written under [delete] with values 0, 1 and 2; "missing" names nothing in
        // the tree.
        writeBytes(temp + "/qf3_client_linux_x86.ini",
                   "[delete]\nfile0=0\nfile1=1\ndir1=1\ndir2=2\nlink2=2\nlinkedfile1=1\nmissing=2\n");
        Configuration config;
        config.m_clientUpdate = 1;
        config.m_tempDir = temp;
        config.m_installDir = m_Tree.root;
        const auto plan = std::make_shared<DownloadReplaceLists>();
        DownloadReplaceLists& lists = *plan;
        QVERIFY(MakeDownloadReplaceListFunc(&config, plan).run());
        // Six of the seven keys must reach the plan. Which one is dropped is not asserted here,
        // only the effects checked below.
        QCOMPARE(lists.deleteList.size(), 6);
        FileDeleteListTaskSpecification task(&lists.deleteList, &config, nullptr, 0.05);
        task.execute();
        QVERIFY(waitDone(task, WAIT_MS));
        QCOMPARE(task.state(), Finished);
        // dir2 goes with its nested content. Both links go while their outside targets stay, and
        // dir1 keeps its file.
        for (const QString& gone : QStringList{"file0", "file1", "dir2", "link2", "linkedfile1"})
            QVERIFY2(!m_Tree.present(gone), qPrintable(gone));
        for (const QString& kept : QStringList{"dir1/keep", "%O/dir/keep"})
            QVERIFY2(m_Tree.present(kept), qPrintable(kept));
    }

    // The same through the planner, with the keys as a release writes them (Qt's writer
    // spells "/" in a key as a backslash).
    void deleteThroughLinkFromProductIni_data()
    {
        // Each key names the link with a trailing ".", extra slashes, a leading "./" or
        // backslashes. The planner must reduce every one to the plain entry "link".
        QTest::addColumn<QString>("key");
        QTest::newRow("link/.") << "link/.";
        QTest::newRow("link//.") << "link//.";
        QTest::newRow("./link/.") << "./link/.";
        QTest::newRow("link/./") << "link/./";
        QTest::newRow("link\\.") << "link\\.";
        QTest::newRow(".\\link\\.") << ".\\link\\.";
    }

    void deleteThroughLinkFromProductIni()
    {
        QFETCH(QString, key);
        m_Tree.make("%O/dir/x=1;%O/dir/sub/y=2;link->%O/dir;keep=1");
        QStringList msgs;
        // planAndDelete fails unless the single planned entry is exactly "link". Afterwards the
        // link must be gone while its target's content and the unrelated "keep" remain.
        QVERIFY(planAndDelete(key + "=2", "link", &msgs));
        QVERIFY(!m_Tree.present("link"));
        for (const QString& kept : QStringList{"keep", "%O/dir/x", "%O/dir/sub/y"})
            QVERIFY2(m_Tree.present(kept), qPrintable(kept));
    }

    // A listed link whose target has gone is deleted as a link, from the product ini through
    // the planner; whatever it points to stays as it is.
    void deleteDanglingLinkFromProductIni_data()
    {
        QTest::addColumn<QString>("tree");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QStringList>("kept");

        QTest::newRow("target gone") << QString("l->%O/absent") << QString("l=0") << QString("l") << QStringList{};
        QTest::newRow("target gone, recursive")
            << QString("l->%O/absent/dir") << QString("l=2") << QString("l") << QStringList{};
        // The backslash spelling "sub\\l" must plan as "sub/l". The link's target lies inside root
        // but is gone, and the sibling "sub/keep" stays.
        QTest::newRow("target inside the installation gone")
            << QString("sub/l->%R/sub/gone;sub/keep=1") << QString("sub\\l=1") << QString("sub/l")
            << QStringList{"sub/keep"};
        QTest::newRow("named with a trailing dot")
            << QString("l->%O/absent") << QString("l\\.=2") << QString("l") << QStringList{};
        // l points to m, itself a dangling link inside root. Only l is deleted, and m must remain.
        QTest::newRow("link to a dangling link")
            << QString("l->%R/m;m->%O/absent") << QString("l=2") << QString("l") << QStringList{"m"};
    }

    void deleteDanglingLinkFromProductIni()
    {
        QFETCH(QString, tree);
        QFETCH(QString, line);
        QFETCH(QString, entry);
        QFETCH(QStringList, kept);
        m_Tree.make(tree);
        QStringList msgs;
        QVERIFY(planAndDelete(line, entry, &msgs));
        // Exactly the start line and one "Deleted file" message are expected, so the dangling link
        // is handled as a file.
        QCOMPARE(msgs, (QStringList{"Starting deleting files", "Deleted file '" + m_Tree.root + "/" + entry + "'"}));
        QVERIFY(!m_Tree.present(entry));
        for (const QString& k : kept)
            QVERIFY2(m_Tree.present(k), qPrintable(k));
        // The outside directory must still exist and stay empty, system entries included. Nothing
        // may be made there while the link is handled, such as a directory for "absent".
        QVERIFY(QFileInfo(m_Tree.outside).isDir());
        QCOMPARE(QDir(m_Tree.outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), QStringList());
    }

    void deleteListRunsOneAfterAnotherWithEqualShares()
    {
        m_Tree.make("a=1;b=2;c=3;d=4");
        // These relative paths are taken below the installation directory, as the messages naming
        // root + "/a" and so on show.
        QList<DeleteEntry> list{{"a", false}, {"b", false}, {"c", false}, {"d", false}};
        Configuration config;
        config.m_installDir = m_Tree.root;
        FileDeleteListTaskSpecification task(&list, &config, nullptr, 0.05);
        QSignalSpy msgs(&task, &TaskSpecification::message);
        task.execute();
        // execute() has already built one subtask per entry. Each gets an equal share of 1/4,
        // independent of the list task's own weight of 0.05.
        QCOMPARE(task.allTasks().size(), 4);
        for (TaskSpecification* t : task.allTasks())
            QCOMPARE(t->weight(), 0.25);
        QVERIFY(waitDone(task, WAIT_MS));
        QCOMPARE(task.state(), Finished);
        // The deletions are reported in list order, showing that the entries run one after
        // another.
        QCOMPARE(texts(msgs),
                 (QStringList{"Starting deleting files", "Deleted file '" + m_Tree.root + "/a'",
                              "Deleted file '" + m_Tree.root + "/b'", "Deleted file '" + m_Tree.root + "/c'",
                              "Deleted file '" + m_Tree.root + "/d'"}));
    }

    void emptyDeleteListFinishesAtOnce()
    {
        QList<DeleteEntry> list;
        Configuration config;
        config.m_installDir = m_Tree.root;
        FileDeleteListTaskSpecification task(&list, &config, nullptr, 0.05);
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        task.execute();
        // An empty list ends inside execute() without any wait. The last progress it reports
        // equals the task's own weight, 0.05.
        QCOMPARE(task.state(), Finished);
        QCOMPARE(progress.last().first().toReal(), 0.05);
    }

    void deleteWithFailOnError()
    {
        // The leading true is the fail-on-error switch the test name refers to. With it, a missing
        // path makes the task fail with a message, whereas a missing entry in the list is silent.
        FileDeleteTaskSpecification task(true, m_Tree.root + "/absent", false, nullptr, 1.0);
        QSignalSpy msgs(&task, &TaskSpecification::message);
        task.execute();
        QCOMPARE(task.state(), Failed);
        QCOMPARE(texts(msgs), QStringList{"Could not delete '" + m_Tree.root + "/absent'"});
    }

    void rename()
    {
        m_Tree.make("from=data");
        RollbackDataList list;
        // The target's directory "new" does not exist yet, so the rename has to make it.
        FileRenameTaskSpecification task(m_Tree.root + "/from", m_Tree.root + "/new/to", &list, nullptr, 1.0);
        task.execute();
        QCOMPARE(task.state(), Finished);
        QCOMPARE(readBytes(m_Tree.root + "/new/to"), QByteArray("data"));
        // Only the rename is recorded, as op 0 with the new path, and oldPath keeps the source.
        // Rollback moves the content back to "from".
        QCOMPARE(describe(list, m_Tree.root), QStringList{"0 new/to"});
        QCOMPARE(list.first().oldPath, m_Tree.root + "/from");
        QVERIFY(list.rollbackAll(nullptr));
        QCOMPARE(readBytes(m_Tree.root + "/from"), QByteArray("data"));
    }

    // In a shared installation, what the update makes below an existing directory takes that
    // directory's rights level by level, whatever the umask; the existing directory keeps its own.
    void madeDirectoriesTakeTheRightsOfTheirParent_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<QStringList>("made");  // below "shared", outermost first
        QTest::newRow("directory creation") << "create" << QStringList{"shared/a", "shared/a/b"};
        QTest::newRow("rename into a new directory") << "rename" << QStringList{"shared/new"};
    }

    void madeDirectoriesTakeTheRightsOfTheirParent()
    {
        QFETCH(QString, task);
        QFETCH(QStringList, made);
        // Giving the directory a group other than the caller's needs root, so the test is skipped
        // otherwise.
        if (::geteuid() != 0)
            QSKIP("needs root to give the directory a group of its own");
        const QString shared = m_Tree.root + "/shared";
        QVERIFY(QDir().mkdir(shared));
        // The owner is root and the group id is arbitrary; made directories are expected to carry
        // this same group.
        QVERIFY(::chown(QFile::encodeName(shared).constData(), 0, 4250) == 0);
        QVERIFY(::chmod(QFile::encodeName(shared).constData(), 0750) == 0);
        m_Tree.make("from=data");
        // Umask 077 would strip the group bits from new directories, so a 0750 result shows that
        // the task sets the rights itself. The old mask is restored right after execute so later
        // cases are not affected.
        const mode_t mask = ::umask(077);
        RollbackDataList list;
        std::unique_ptr<FastFileOpTaskSpecification> op;
        if (task == "create")
            op = std::make_unique<DirCreateTaskSpecification>(shared + "/a/b", &list, nullptr, 1.0);
        else
            op = std::make_unique<FileRenameTaskSpecification>(m_Tree.root + "/from", shared + "/new/to", &list,
                                                               nullptr, 1.0);
        op->execute();
        ::umask(mask);
        QCOMPARE(op->state(), Finished);
        // "shared" is checked as well, to show that the existing directory keeps its own group and
        // mode.
        for (const QString& dir : made + QStringList{"shared"}) {
            struct stat st;
            // lstat does not follow links, so each path must itself be a directory.
            QVERIFY2(::lstat(QFile::encodeName(m_Tree.root + "/" + dir).constData(), &st) == 0, qPrintable(dir));
            QVERIFY(S_ISDIR(st.st_mode));
            QCOMPARE(st.st_gid, gid_t(4250));
            // The 07777 mask keeps the setuid, setgid and sticky bits along with the permissions,
            // so any extra special bit also fails the compare.
            QCOMPARE(st.st_mode & 07777, mode_t(0750));
        }
    }

    void renameFailure()
    {
        RollbackDataList list;
        const QString from = m_Tree.root + "/absent", to = m_Tree.root + "/to";
        FileRenameTaskSpecification task(from, to, &list, nullptr, 1.0);
        QSignalSpy msgs(&task, &TaskSpecification::message);
        task.execute();
        QCOMPARE(task.state(), Failed);
        QCOMPARE(texts(msgs), QStringList{QString("Could not rename '%1' to '%2'").arg(from, to)});
        // A failed rename records nothing, so a rollback would have nothing to undo.
        QVERIFY(list.isEmpty());
    }

    void copy_data()
    {
        QTest::addColumn<QString>("tree");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("withList");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("targetAfter");  // empty: no target
        QTest::newRow("new file, with list") << "src=payload"
                                             << "dst" << true << true << QByteArray("payload");
        QTest::newRow("new file, no list") << "src=payload"
                                           << "dst" << false << true << QByteArray("payload");
        // An existing target makes the copy fail, and the target keeps its old content.
        QTest::newRow("existing target stays untouched") << "src=payload;dst=old"
                                                         << "dst" << true << false << QByteArray("old");
        // The target's directory is not created for a copy, so the copy fails and no target
        // appears.
        QTest::newRow("missing target directory") << "src=payload"
                                                  << "no/dst" << true << false << QByteArray();
        // Copying a file onto itself fails, and the source keeps its content.
        QTest::newRow("target is the source") << "src=payload"
                                              << "src" << true << false << QByteArray("payload");
    }

    void copy()
    {
        QFETCH(QString, tree);
        QFETCH(QString, target);
        QFETCH(bool, withList);
        QFETCH(bool, ok);
        QFETCH(QByteArray, targetAfter);
        m_Tree.make(tree);
        RollbackDataList list;
        const QString src = m_Tree.root + "/src", dst = m_Tree.root + "/" + target;
        // With a null list the copy is made without recording anything.
        FileCopyTaskSpecification task(withList ? &list : nullptr, src, dst, nullptr, 0.4);
        QSignalSpy msgs(&task, &TaskSpecification::message);
        task.execute();
        QVERIFY(waitDone(task, WAIT_MS));
        QCOMPARE(task.state(), ok ? Finished : Failed);
        QCOMPARE(texts(msgs), ok ? QStringList() : QStringList{QString("Could not copy '%1' to '%2'").arg(src, dst)});
        // A record "1 <target>" is expected only when the copy succeeded and a list was passed.
        QCOMPARE(describe(list, m_Tree.root), ok && withList ? QStringList{"1 " + target} : QStringList());
        QCOMPARE(QFileInfo::exists(dst), !targetAfter.isEmpty());
        if (!targetAfter.isEmpty())
            QCOMPARE(readBytes(dst), targetAfter);
        // The source must be unchanged on every row, including when it was also the target.
        QCOMPARE(readBytes(src), QByteArray("payload"));
    }
};

// The tests run with a QCoreApplication and no GUI. The moc file included after this holds the
// meta-object code for the Q_OBJECT class defined in this .cpp.
QTEST_GUILESS_MAIN(TestFileOperations)
#include "tst_fileoperations.moc"

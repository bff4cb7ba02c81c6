#include "configuration.h"
#include "downloadreplacelists.h"
#include "fastfileoptaskspecification.h"
#include "filecommittaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "replacestaging.h"
#include "rollbackdata.h"

#include "childprocess.h"
#include "eventdrain.h"
#include "fileutil.h"
#include "qtfiles.h"
#include "replacefixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRunnable>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <atomic>
#include <memory>
#include <sys/stat.h>

using namespace replacetest;
using testsupport::drainEvents;
using testsupport::fixtureBytes;
using testsupport::readBytes;
using testsupport::texts;
using testsupport::writeBytes;

namespace {

// An installation and a work directory as the download stage leaves them, and the replace list
// that goes with them.
class Release
{
public:
    Release()
    {
        m_Inst = m_Root.path() + "/inst";
        m_Work = m_Root.path() + "/work";
        QDir().mkpath(m_Inst);
        QDir().mkpath(m_Work);
        config.m_installDir = m_Inst;
        config.m_tempDir = m_Work;
    }

    QString inst() const { return m_Inst; }
    QString work() const { return m_Work; }

    void install(const QString& rel, const QByteArray& content, mode_t mode = 0644)
    {
        writeBytes(m_Inst + "/" + rel, content);
        ::chmod(QFile::encodeName(m_Inst + "/" + rel).constData(), mode);
    }

    // A file line downloaded in its installed form.
    ReplaceEntry plain(const QString& rel, const QByteArray& content)
    {
        writeBytes(m_Work + "/" + rel, content);
        ReplaceEntry e;
        e.fileName = rel;
        return e;
    }

    // A packed file line: download name, the bytes downloaded, and the installed result's digest.
    ReplaceEntry packed(const QString& rel, const QString& downloadName, const QByteArray& download,
                        const QByteArray& content)
    {
        writeBytes(m_Work + "/" + downloadName, download);
        ReplaceEntry e;
        e.fileName = downloadName;
        e.targetName = rel;
        e.sha512 = sha512Hex(content);
        return e;
    }

    ReplaceEntry gz(const QString& rel, const QByteArray& content)
    {
        return packed(rel, rel + ".gz", gzipBytes(content), content);
    }

    ReplaceEntry lzma(const QString& rel, const QByteArray& content)
    {
        return packed(rel, rel + "._lzma2_", lzma2Container(content), content);
    }

    // A packed line for which the planner chose a patch from oldContent (the installed file).
    ReplaceEntry patched(const QString& rel, const QByteArray& oldContent, const QByteArray& content)
    {
        writeBytes(m_Work + "/" + rel + "._patch_", ensemblePatch(oldContent, content));
        ReplaceEntry e;
        e.fileName = rel + "._lzma2_";
        e.targetName = rel;
        e.sha512 = sha512Hex(content);
        e.patchName = rel + "._patch_";
        return e;
    }

    Configuration config;
    QList<ReplaceEntry> entries;
    QList<DeleteEntry> deletes;

private:
    QTemporaryDir m_Root;
    QString m_Inst;
    QString m_Work;
};

// Runs the stage to its end; the messages it sent are returned through messages.
TaskState runList(Release& r, QStringList* messages = nullptr, int cancelAtEntry = -1)
{
    QObject owner;
    auto* task = new FileReplaceListTaskSpecification(&r.entries, &r.deletes, &r.config, &owner, 1.0);
    QStringList seen;
    QString cancelText;
    if (cancelAtEntry >= 0)
        cancelText = QString("add/replace %1").arg(r.entries.at(cancelAtEntry).fileName);
    QObject::connect(task, &TaskSpecification::message, [&](const QString& text) {
        seen << text;
        if (text == cancelText)
            task->cancel();
    });
    task->execute();
    [&] { QTRY_VERIFY_WITH_TIMEOUT(task->state() != Running, 30000); }();
    [] { QVERIFY(drainEvents()); }();
    if (messages)
        *messages = seen;
    return task->state();
}

bool containsText(const QStringList& messages, const QString& part)
{
    for (const QString& m : messages) {
        if (m.contains(part))
            return true;
    }
    return false;
}

QStringList leftoversBelow(const QString& root)
{
    QStringList out;
    for (const QString& line : snapshot(root)) {
        if (isReplaceLeftoverName(QFileInfo(line.section(' ', 0, 0)).fileName()))
            out << line;
    }
    return out;
}

int modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The contents of the installation the rollback table starts from, and of the release.
const QByteArray OLD_README = "readme, previous release\n";
const QByteArray NEW_README = "readme, this release\n";
const QByteArray OLD_LIB = fixtureBytes(40000, 1);
const QByteArray OLD_DATA = fixtureBytes(30000, 3);
const QByteArray OLD_SCRIPT = "#!/bin/sh\necho previous\n";
const QByteArray NEW_SCRIPT = "#!/bin/sh\necho this release\n";
const QByteArray OLD_VICTIM = fixtureBytes(5000, 5);

QByteArray newLib()
{
    QByteArray b = OLD_LIB;
    b.replace(1000, 200, fixtureBytes(300, 2));
    return b;
}

void installBase(Release& r)
{
    r.install("readme.txt", OLD_README);
    r.install("lib/libcore.so.1", OLD_LIB, 0755);
    r.install("data/pack.dat", OLD_DATA, 0600);
    r.install("qf3client_runscript.sh", OLD_SCRIPT, 0644);
    r.install("victim.bin", OLD_VICTIM, 0640);
    r.install("victim.dir/inner.txt", "inside a directory");
    QFile::link("lib/libcore.so.1", r.inst() + "/link.so");
}

void addBaseEntries(Release& r)
{
    r.entries << r.plain("readme.txt", NEW_README)  // an existing plain file
              << r.gz("bin/tool", fixtureBytes(20000, 11))  // new, in a new directory
              << r.patched("lib/libcore.so.1", OLD_LIB, newLib()) << r.lzma("data/pack.dat", fixtureBytes(25000, 13))
              << r.plain("plugins/extra/new.txt", "a new plugin file")  // new, in two new directories
              << r.gz("qf3client_runscript.sh", NEW_SCRIPT);
}

// The entry that fails, by kind; it always names an installed file (or directory) that must
// survive unchanged.
ReplaceEntry failingEntry(Release& r, const QString& kind)
{
    const QByteArray content = fixtureBytes(64000, 21);
    if (kind == "digest mismatch")
        return r.packed("victim.bin", "victim.bin.gz", gzipBytes(content), content + "x");
    if (kind == "corrupt gzip")
        return r.packed("victim.bin", "victim.bin.gz", gzipBytes(content).left(20000), content);
    if (kind == "bad patch") {
        writeBytes(r.work() + "/victim.bin._patch_", ensemblePatch(fixtureBytes(5000, 6), content));
        ReplaceEntry e;
        e.fileName = "victim.bin._lzma2_";
        e.targetName = "victim.bin";
        e.sha512 = sha512Hex(content);
        e.patchName = "victim.bin._patch_";
        return e;
    }
    if (kind == "directory in the way")
        return r.gz("victim.dir", content);
    if (kind == "disk full")
        return r.gz("victim.bin", fixtureBytes(2 * 1024 * 1024, 22));
    if (kind == "previous file neither kept nor put back")
        return r.gz("victim.bin", content);
    return ReplaceEntry();
}

// Counts the debug lines that start with a prefix, from any thread, while it lives; every line
// still goes on to the handler before it.
class DebugLineCounter
{
public:
    explicit DebugLineCounter(const QString& prefix)
    {
        s_Prefix = prefix;
        s_Count = 0;
        s_Previous = qInstallMessageHandler(&DebugLineCounter::handle);
    }
    ~DebugLineCounter() { qInstallMessageHandler(s_Previous); }
    int count() const { return s_Count.load(); }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (text.startsWith(s_Prefix))
            ++s_Count;
        if (s_Previous)
            s_Previous(type, context, text);
    }
    static inline QString s_Prefix;
    static inline std::atomic<int> s_Count{0};
    static inline QtMessageHandler s_Previous = nullptr;
};

// Holds every thread of the global pool until released, so that work started meanwhile waits.
class PoolHold
{
public:
    PoolHold()
        : m_Threads(QThreadPool::globalInstance()->maxThreadCount())
    {
        for (int i = 0; i < m_Threads; ++i)
            QThreadPool::globalInstance()->start([this] { m_Release.acquire(); });
    }
    ~PoolHold()
    {
        release();
        QThreadPool::globalInstance()->waitForDone();
    }
    void release()
    {
        m_Release.release(m_Threads - m_Released);
        m_Released = m_Threads;
    }

private:
    int m_Threads;
    int m_Released = 0;
    QSemaphore m_Release;
};

FileCommitTaskSpecification* commitTaskOf(const FileReplaceListTaskSpecification* list)
{
    return list->allTasks().isEmpty() ? nullptr : qobject_cast<FileCommitTaskSpecification*>(list->allTasks().last());
}

// Runs the replace list in a child process with the interposer preload loaded and the given extra
// environment; the state it ended in is returned, its messages through messages.
int runInterposed(Release& r, const char* preload, const QStringList& environment, QStringList* messages)
{
    QStringList args{r.inst(), r.work(), QString::number(1024 * 1024 * 1024)};
    for (const ReplaceEntry& e : qAsConst(r.entries))
        args << QStringList{e.fileName, e.sha512, e.targetName, e.patchName}.join('|');
    QProcessEnvironment env = testsupport::childEnvironment();
    env.insert("LD_PRELOAD", preload);
    for (const QString& setting : environment)
        env.insert(setting.section('=', 0, 0), setting.section('=', 1));
    // The watcher is loaded ahead of the sanitizers' runtime in an instrumented build.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setProcessEnvironment(env);
    child.start(REPLACELIST_DRIVER, args);
    if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit)
        return -1;
    if (messages)
        *messages = QString::fromUtf8(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    return child.exitCode();
}

// The same watched by the sync-order interposer, which logs to log.
int runWatched(Release& r, const QString& log, const QStringList& environment, QStringList* messages)
{
    return runInterposed(r, SYNCORDER_PRELOAD, QStringList(environment) << "SYNCORDER_LOG=" + log, messages);
}

// What a path is, not following a link: inode, mode, and a file's bytes or a link's target.
QString identity(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return "absent";
    const QString what =
        S_ISLNK(st.st_mode) ? "link to " + QFile::symLinkTarget(path) : "bytes " + sha512Hex(readBytes(path));
    return QString("inode %1 mode %2 links %3 %4").arg(st.st_ino).arg(st.st_mode, 0, 8).arg(st.st_nlink).arg(what);
}

}  // namespace

class TestFileReplaceList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!testsupport::haveTool("gzip"))
            QSKIP("gzip is needed to make the release files");
    }

    // ---- one replacement ----

    void subtasksByKindOfEntry_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("plan");

        QTest::newRow("plain") << "plain"
                               << QStringList{"FileCopyTaskSpecification 1", "FileCommitTaskSpecification 0"};
        // The file is made by one step whose own steps run one after the other; the check and
        // the commit follow it.
        const auto packed = [](const QString& making) {
            return QStringList{QString("PackedFileTaskSpecification 0.8 (%1)").arg(making),
                               "CheckSignatureTaskSpecification 0.2", "FileCommitTaskSpecification 0"};
        };
        QTest::newRow("gzip by .gz") << "bin/tool.gz" << packed("FileUnpackTaskSpecification_zip 1");
        QTest::newRow("gzip without suffix") << "bin/tool" << packed("FileUnpackTaskSpecification_zip 1");
        QTest::newRow("lzma2 container") << "bin/tool._lzma2_" << packed("FileUnpackTaskSpecification_lzma2 1");
        QTest::newRow("lzma2 ending inside the name")
            << "bin/tool._lzma2_.gz" << packed("FileUnpackTaskSpecification_zip 1");
        QTest::newRow("patch") << "patch" << packed("FileCopyTaskSpecification 0, FileTaskSpecification_patch 1");
    }

    void subtasksByKindOfEntry()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, plan);
        Release r;
        ReplaceEntry e;
        if (kind == "plain") {
            e.fileName = "bin/tool";
        } else if (kind == "patch") {
            r.install("bin/tool", "old");
            e.fileName = "bin/tool._lzma2_";
            e.targetName = "bin/tool";
            e.patchName = "bin/tool._patch_";
            e.sha512 = sha512Hex("new");
        } else {
            e.fileName = kind;
            e.targetName = "bin/tool";
            e.sha512 = sha512Hex("new");
        }
        RollbackDataList parentList;
        QObject owner;
        auto* task = new FileReplaceTaskSpecification(e, &r.deletes, &parentList, &r.config, &owner, 0.5);
        task->execute();
        QVERIFY(drainEvents());
        QCOMPARE(task->state(), Failed);  // no download lies there
        // Only now has the making of the file made its own steps.
        QCOMPARE(subtaskPlan(task), plan);
        QVERIFY(parentList.isEmpty());
    }

    // The copy of a plain file never overwrites; an outdated installed file must still be updated.
    void existingPlainFileIsReplaced()
    {
        Release r;
        r.install("doc/readme.txt", OLD_README, 0640);
        RollbackDataList parentList;
        QObject owner;
        auto* task = new FileReplaceTaskSpecification(r.plain("doc/readme.txt", NEW_README), &r.deletes, &parentList,
                                                      &r.config, &owner, 1.0);
        task->execute();
        QTRY_VERIFY(task->state() != Running);
        QCOMPARE(task->state(), Finished);
        QCOMPARE(readBytes(r.inst() + "/doc/readme.txt"), NEW_README);
        QCOMPARE(modeOf(r.inst() + "/doc/readme.txt"), 0640);
        QCOMPARE(parentList.size(), 1);
        QCOMPARE(parentList.at(0).op, int(RollbackData::FILE_REPLACE));
        QVERIFY(parentList.rollbackAll(nullptr));
        QCOMPARE(readBytes(r.inst() + "/doc/readme.txt"), OLD_README);
        QCOMPARE(leftoversBelow(r.inst()), QStringList());
    }

    void digestMismatchFailsAndLeavesTheInstalledFile()
    {
        Release r;
        r.install("bin/tool", "installed");
        const QStringList before = snapshot(r.inst());
        ReplaceEntry e = r.gz("bin/tool", "released");
        e.sha512 = sha512Hex("something else");
        RollbackDataList parentList;
        QObject owner;
        auto* task = new FileReplaceTaskSpecification(e, &r.deletes, &parentList, &r.config, &owner, 1.0);
        QSignalSpy messages(task, &TaskSpecification::message);
        task->execute();
        QTRY_VERIFY(task->state() != Running);
        QCOMPARE(task->state(), Failed);
        QVERIFY(texts(messages).contains(
            QString("Signature check failed for %1").arg(stagingPathFor(r.inst() + "/bin/tool"))));
        QVERIFY(parentList.isEmpty());
        QCOMPARE(snapshot(r.inst()), before);
    }

    void patchReadsAFreshCopyOfTheInstalledFile()
    {
        Release r;
        r.install("lib/libcore.so.1", OLD_LIB, 0755);
        const ReplaceEntry e = r.patched("lib/libcore.so.1", OLD_LIB, newLib());
        // A copy from an earlier attempt must not be what the patch reads.
        writeBytes(r.work() + "/lib/libcore.so.1_old", "stale");
        RollbackDataList parentList;
        QObject owner;
        auto* task = new FileReplaceTaskSpecification(e, &r.deletes, &parentList, &r.config, &owner, 1.0);
        QSignalSpy messages(task, &TaskSpecification::message);
        task->execute();
        QTRY_VERIFY(task->state() != Running);
        QCOMPARE(task->state(), Finished);
        QVERIFY(texts(messages).contains("Patching lib/libcore.so.1"));
        QCOMPARE(readBytes(r.work() + "/lib/libcore.so.1_old"), OLD_LIB);
        QCOMPARE(readBytes(r.inst() + "/lib/libcore.so.1"), newLib());
        QCOMPARE(modeOf(r.inst() + "/lib/libcore.so.1"), 0755);
    }

    void patchCreatesTheOldCopysDirectory()
    {
        Release r;
        r.install("a/b/c.dat", OLD_LIB);
        RollbackDataList parentList;
        QObject owner;
        auto* task = new FileReplaceTaskSpecification(r.patched("a/b/c.dat", OLD_LIB, newLib()), &r.deletes,
                                                      &parentList, &r.config, &owner, 1.0);
        task->execute();
        QTRY_VERIFY(task->state() != Running);
        QCOMPARE(task->state(), Finished);
        QCOMPARE(readBytes(r.work() + "/a/b/c.dat_old"), OLD_LIB);
    }

    void failedOldCopyFailsTheReplacement()
    {
        Release r;
        r.install("lib/libcore.so.1", OLD_LIB);
        ReplaceEntry e = r.patched("lib/libcore.so.1", OLD_LIB, newLib());
        QVERIFY(QFile::rename(r.work() + "/" + e.patchName, r.work() + "/libcore.patch"));
        e.patchName = "libcore.patch";
        // The old copy's directory cannot be made: a file stands where it belongs.
        QVERIFY(QDir(r.work() + "/lib").removeRecursively());
        writeBytes(r.work() + "/lib", "a file, not a directory");
        const QStringList before = snapshot(r.inst());
        RollbackDataList parentList;
        QObject owner;
        auto* task = new FileReplaceTaskSpecification(e, &r.deletes, &parentList, &r.config, &owner, 1.0);
        QSignalSpy messages(task, &TaskSpecification::message);
        task->execute();
        QTRY_VERIFY(task->state() != Running);
        QCOMPARE(task->state(), Failed);
        const QString copyText = QString("Could not copy '%1' to '%2'")
                                     .arg(r.inst() + "/lib/libcore.so.1", r.work() + "/lib/libcore.so.1_old");
        QVERIFY2(texts(messages).contains(copyText), qPrintable(texts(messages).join('\n')));
        QVERIFY(!containsText(texts(messages), "Could not patch"));
        QCOMPARE(snapshot(r.inst()), before);
    }

    // A replacement reset between the copy of the installed file and the patch starts no patch:
    // once the reset has returned, nothing may write beside the installed file.
    void resetBetweenTheCopyAndThePatchStartsNoPatch()
    {
        Release r;
        r.install("lib/libcore.so.1", OLD_LIB);
        const ReplaceEntry e = r.patched("lib/libcore.so.1", OLD_LIB, newLib());
        const QStringList before = snapshot(r.inst());
        RollbackDataList parentList;
        QObject owner;
        auto* task = new FileReplaceTaskSpecification(e, &r.deletes, &parentList, &r.config, &owner, 1.0);
        task->execute();
        QVERIFY(runUpToThePatch(task));
        task->reset();
        QVERIFY(drainEvents());
        QCOMPARE(task->state(), Idle);
        QCOMPARE(snapshot(r.inst()), before);
        QVERIFY(parentList.isEmpty());
    }

    void executableNames_data()
    {
        QTest::addColumn<QString>("rel");
        QTest::addColumn<int>("mode");
        QTest::newRow("update") << "update" << 0755;
        QTest::newRow("run script") << "qf3client_runscript.sh" << 0755;
        QTest::newRow("library so.5") << "lib/libfoo.so.5" << 0755;
        QTest::newRow("library so.5.6") << "lib/libfoo.so.5.6" << 0644;
        QTest::newRow("case matters") << "Update" << 0644;
        QTest::newRow("plain data") << "data.txt" << 0644;
    }

    void executableNames()
    {
        QFETCH(QString, rel);
        QFETCH(int, mode);
        Release r;
        ReplaceEntry e = r.plain(rel, "content");
        QVERIFY(QFile::setPermissions(r.work() + "/" + rel,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        QDir().mkpath(QFileInfo(r.inst() + "/" + rel).path());
        RollbackDataList parentList;
        QObject owner;
        auto* task = new FileReplaceTaskSpecification(e, &r.deletes, &parentList, &r.config, &owner, 1.0);
        task->execute();
        QTRY_VERIFY(task->state() != Running);
        QCOMPARE(task->state(), Finished);
        QCOMPARE(modeOf(r.inst() + "/" + rel), mode);
        QCOMPARE(FileReplaceTaskSpecification::isExecutableName(r.inst() + "/" + rel), mode == 0755);
    }

    // ---- the stage ----

    void emptyListFinishesAtOnce()
    {
        Release r;
        QObject owner;
        auto* task = new FileReplaceListTaskSpecification(&r.entries, &r.deletes, &r.config, &owner, 0.4);
        QSignalSpy messages(task, &TaskSpecification::message);
        task->execute();
        QCOMPARE(task->state(), Finished);
        QCOMPARE(texts(messages), QStringList{"Starting file updates"});
        QVERIFY(task->allTasks().isEmpty());
    }

    void directoryTasks_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("existingDirs");
        QTest::addColumn<QStringList>("plan");

        QTest::newRow("plugins missing") << QStringList{"plugins/a.so", "plugins/b.so", "top.txt", "plugins/c.so"}
                                         << QStringList{}
                                         << QStringList{"DirCreateTaskSpecification @/plugins 0.1",
                                                        "FileReplaceTaskSpecification 0.225",
                                                        "FileReplaceTaskSpecification 0.225",
                                                        "FileReplaceTaskSpecification 0.225",
                                                        "FileReplaceTaskSpecification 0.225"};
        QTest::newRow("every directory present")
            << QStringList{"plugins/a.so", "b.txt", "c.txt"} << QStringList{"plugins"}
            << QStringList{"FileReplaceTaskSpecification 0.333333", "FileReplaceTaskSpecification 0.333333",
                           "FileReplaceTaskSpecification 0.333333"};
        QTest::newRow("nested, sorted outer first")
            << QStringList{"a/b/y", "a/x"} << QStringList{}
            << QStringList{"DirCreateTaskSpecification @/a 0.05", "DirCreateTaskSpecification @/a/b 0.05",
                           "FileReplaceTaskSpecification 0.45", "FileReplaceTaskSpecification 0.45"};
    }

    void directoryTasks()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, existingDirs);
        QFETCH(QStringList, plan);
        Release r;
        for (const QString& d : existingDirs)
            QVERIFY(QDir().mkpath(r.inst() + "/" + d));
        for (const QString& n : names)
            r.entries << r.plain(n, n.toUtf8());
        QObject owner;
        auto* task = new FileReplaceListTaskSpecification(&r.entries, &r.deletes, &r.config, &owner, 0.4);
        const auto describe = [&](TaskSpecification* t) {
            QString line = t->metaObject()->className();
            if (auto* dir = qobject_cast<FastFileOpTaskSpecification*>(t))
                line += " " + QString(dir->path()).replace(r.inst(), "@");
            return line + " " + QString::number(t->weight());
        };
        QStringList got;
        // A replacement is made when its turn comes, and says so as it starts.
        connect(task, &TaskSpecification::message, [&](const QString& text) {
            if (text.startsWith("add/replace "))
                got << describe(task->allTasks().last());
        });
        task->execute();
        for (TaskSpecification* t : task->allTasks())
            got << describe(t);
        QTRY_VERIFY(task->state() != Running);
        QCOMPARE(task->state(), Finished);
        QCOMPARE(got, plan);
        for (const QString& n : names)
            QCOMPARE(readBytes(r.inst() + "/" + n), n.toUtf8());
    }

    void wholeReleaseIsInstalled()
    {
        Release r;
        installBase(r);
        addBaseEntries(r);
        QStringList messages;
        QCOMPARE(runList(r, &messages), Finished);
        QVERIFY(!messages.contains("rolling back file updates"));
        QCOMPARE(readBytes(r.inst() + "/readme.txt"), NEW_README);
        QCOMPARE(readBytes(r.inst() + "/bin/tool"), fixtureBytes(20000, 11));
        QCOMPARE(readBytes(r.inst() + "/lib/libcore.so.1"), newLib());
        QCOMPARE(readBytes(r.inst() + "/data/pack.dat"), fixtureBytes(25000, 13));
        QCOMPARE(readBytes(r.inst() + "/plugins/extra/new.txt"), QByteArray("a new plugin file"));
        QCOMPARE(readBytes(r.inst() + "/qf3client_runscript.sh"), NEW_SCRIPT);
        QCOMPARE(modeOf(r.inst() + "/qf3client_runscript.sh"), 0755);
        QCOMPARE(modeOf(r.inst() + "/data/pack.dat"), 0600);
        QCOMPARE(modeOf(r.inst() + "/lib/libcore.so.1"), 0755);
        QCOMPARE(readBytes(r.inst() + "/victim.bin"), OLD_VICTIM);
        QCOMPARE(QFileInfo(r.inst() + "/link.so").symLinkTarget(), r.inst() + "/lib/libcore.so.1");
        QCOMPARE(leftoversBelow(r.inst()), QStringList());
    }

    // The details name a patch right after its replacement's start, before the replacement that
    // starts beside it.
    void patchIsAnnouncedAsItsReplacementStarts()
    {
        Release r;
        r.install("lib/libcore.so.1", OLD_LIB);
        r.install("readme.txt", OLD_README);
        r.entries << r.patched("lib/libcore.so.1", OLD_LIB, newLib()) << r.plain("readme.txt", NEW_README);
        QStringList messages;
        QCOMPARE(runList(r, &messages), Finished);
        QCOMPARE(messages.mid(0, 4),
                 (QStringList{"Starting file updates", "add/replace lib/libcore.so.1._lzma2_",
                              "Patching lib/libcore.so.1", "add/replace readme.txt"}));
    }

    // A finished stage has let go of the previous files: a reset afterwards cannot undo half of
    // it (remove the added files but leave the replaced ones).
    void resetAfterFinishedStageKeepsTheRelease()
    {
        Release r;
        installBase(r);
        addBaseEntries(r);
        QObject owner;
        auto* task = new FileReplaceListTaskSpecification(&r.entries, &r.deletes, &r.config, &owner, 1.0);
        task->execute();
        QTRY_VERIFY(task->state() != Running);
        QCOMPARE(task->state(), Finished);
        QVERIFY(drainEvents());
        const QStringList installed = snapshot(r.inst());
        QCOMPARE(leftoversBelow(r.inst()), QStringList());
        task->reset();
        QVERIFY(drainEvents());
        QCOMPARE(task->state(), Idle);
        QCOMPARE(snapshot(r.inst()), installed);
    }

    // For each way a replacement can fail, at the first, a middle and the last entry: the stage
    // ends without success and the installation is byte for byte what it was, nothing added,
    // nothing left behind. Where the disk fails both the move of the previous file to its backup
    // name and the exchange back, the previous file waits at the staging name, and neither the
    // stage's removal of its staging files nor anything else may take it before the rollback puts
    // it back: the installed file itself, with its inode.
    void failureRollsBackEverything_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("k");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");

        const struct
        {
            const char* kind;
            const char* text;
        } kinds[] = {
            {"digest mismatch", "Signature check failed for "},
            {"corrupt gzip", "Could not unzip "},
            {"bad patch", "Could not patch "},
            {"directory in the way", "Could not replace "},
            {"cancel", ""},
            {"disk full", "Could not unzip "},
            {"previous file neither kept nor put back", "Could not replace "},
        };
        for (const auto& kind : kinds) {
            for (int k : {0, 3, 6}) {
                const bool cancel = QString(kind.kind) == "cancel";
                if (cancel && k == 6)
                    k = 5;  // the base list has six entries; nothing is inserted
                QTest::addRow("%s at %d", kind.kind, k)
                    << kind.kind << k << int(cancel ? Cancelled : Failed) << QString(kind.text);
            }
        }
    }

    void failureRollsBackEverything()
    {
        QFETCH(QString, kind);
        QFETCH(int, k);
        QFETCH(int, state);
        QFETCH(QString, text);

        Release r;
        installBase(r);
        addBaseEntries(r);
        if (kind != "cancel")
            r.entries.insert(k, failingEntry(r, kind));
        const QStringList before = snapshot(r.inst());
        const QString victimBefore = identity(r.inst() + "/victim.bin");

        QStringList messages;
        if (kind == "previous file neither kept nor put back") {
            QTemporaryDir logDir;
            QCOMPARE(runWatched(r, logDir.path() + "/renames.log", {"SYNCORDER_BACKUP_EIO=victim.bin"}, &messages),
                     state);
        } else if (kind == "disk full") {
            // In a child process whose files may not grow past 1 MiB; every other file is smaller.
            QStringList args{r.inst(), r.work(), QString::number(1024 * 1024)};
            for (const ReplaceEntry& e : qAsConst(r.entries))
                args << QStringList{e.fileName, e.sha512, e.targetName, e.patchName}.join('|');
            QProcess child;
            // A sanitizer report or a crash of the driver then shows in the test output. No leak
            // check in the driver: a pool thread that ends after OpenSSL's exit handler has run
            // leaves its error state behind now and then; the rows in this process check leaks.
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.setProcessEnvironment(testsupport::childEnvironment());
            child.start(REPLACELIST_DRIVER, args);
            QVERIFY(child.waitForFinished(60000));
            QCOMPARE(child.exitStatus(), QProcess::NormalExit);
            messages = QString::fromUtf8(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
            QVERIFY2(child.exitCode() == state,
                     qPrintable(QString("exit code %1, messages:\n%2").arg(child.exitCode()).arg(messages.join('\n'))));
        } else {
            QCOMPARE(int(runList(r, &messages, kind == "cancel" ? k : -1)), state);
        }
        QVERIFY2(containsText(messages, text), qPrintable(messages.join('\n')));
        QVERIFY(messages.contains("rolling back file updates"));
        QCOMPARE(snapshot(r.inst()), before);
        QCOMPARE(identity(r.inst() + "/victim.bin"), victimBefore);
    }

    // Another writer of the installation puts a link to a file of someone else's at a staging
    // name after the stage removed what stood there, just before the write opens the name. The
    // write makes its file new, so it fails there: the stage rolls back, the installation is the
    // old one, and the link and the file it leads to are left as they were. The same for a second
    // name of that file, and for a file of that writer's own, which the write must neither
    // truncate nor write into.
    void linkAtTheStagingNameIsNotWrittenThrough_data()
    {
        QTest::addColumn<QString>("rel");  // the installed file whose staging name gets the link
        QTest::addColumn<QString>("planted");  // "symbolic link", "hard link" or "file"
        QTest::addColumn<QString>("text");  // the failure the stage reports
        QTest::newRow("gzip file") << "qf3client_runscript.sh"
                                   << "symbolic link"
                                   << "Could not unzip";
        QTest::newRow("LZMA2 file") << "data/pack.dat"
                                    << "symbolic link"
                                    << "Could not unpack";
        QTest::newRow("patched file") << "lib/libcore.so.1"
                                      << "symbolic link"
                                      << "Could not patch";
        QTest::newRow("gzip file, hard link") << "qf3client_runscript.sh"
                                              << "hard link"
                                              << "Could not unzip";
        QTest::newRow("gzip file, another writer's file") << "qf3client_runscript.sh"
                                                          << "file"
                                                          << "Could not unzip";
    }

    void linkAtTheStagingNameIsNotWrittenThrough()
    {
        QFETCH(QString, rel);
        QFETCH(QString, planted);
        QFETCH(QString, text);
        Release r;
        installBase(r);
        addBaseEntries(r);
        QTemporaryDir outside;
        const QString victim = outside.filePath("private.dat");
        writeBytes(victim, fixtureBytes(7000, 31));
        QCOMPARE(::chmod(QFile::encodeName(victim).constData(), 0600), 0);
        if (planted == "file") {
            // The planted file takes the victim's owner: another user's, which the stage's
            // clean-up, taking away only its own staging files, leaves.
            if (::geteuid() != 0)
                QSKIP("needs root to give the planted file another owner");
            QCOMPARE(::chown(QFile::encodeName(victim).constData(), 4243, 4243), 0);
        }
        QString victimBefore = identity(victim);
        const QStringList before = snapshot(r.inst());
        const QString staging = stagingPathFor(r.inst() + "/" + rel);
        QStringList environment{"STAGELINK_NAME=" + QFileInfo(staging).fileName(), "STAGELINK_TARGET=" + victim};
        if (planted != "symbolic link")
            environment << "STAGELINK_KIND=" + planted;

        QStringList messages;
        const int state = runInterposed(r, STAGELINK_PRELOAD, environment, &messages);
        QVERIFY2(state == int(Failed), qPrintable(QString("state %1:\n%2").arg(state).arg(messages.join('\n'))));
        // A second name adds one to the file's links, and stays; nothing else of it changes.
        if (planted == "hard link")
            victimBefore.replace(" links 1 ", " links 2 ");
        QCOMPARE(identity(victim), victimBefore);
        const QString stagingRel = QDir(r.inst()).relativeFilePath(staging);
        QString stagingLine;
        if (planted == "symbolic link") {
            QCOMPARE(QFileInfo(staging).symLinkTarget(), victim);
            stagingLine = QString("%1 link 0777 %2").arg(stagingRel, victim);
        } else if (planted == "hard link") {
            QCOMPARE(identity(staging), victimBefore);
            stagingLine = QString("%1 file 0600 %2").arg(stagingRel, sha512Hex(readBytes(victim)).left(16));
        } else {
            const QByteArray plantedBytes = "planted by another writer\n";
            QCOMPARE(readBytes(staging), plantedBytes);
            struct stat st;
            QCOMPARE(::lstat(QFile::encodeName(staging).constData(), &st), 0);
            QCOMPARE(int(st.st_uid), 4243);
            QCOMPARE(int(st.st_nlink), 1);
            stagingLine = QString("%1 file 0644 %2").arg(stagingRel, sha512Hex(plantedBytes).left(16));
        }
        // The installation as it was, the planted name aside.
        QStringList after = snapshot(r.inst());
        QVERIFY2(after.removeAll(stagingLine) == 1, qPrintable(after.join('\n')));
        QCOMPARE(after, before);
        // It failed at the write, as a write that meets a full disk does.
        QVERIFY2(containsText(messages, text), qPrintable(messages.join('\n')));
        QVERIFY(messages.contains("rolling back file updates"));
    }

    // A process running from the installed file keeps running from the previous file; the
    // installed path holds the new one, which starts as such.
    void runningExecutableIsReplaced()
    {
        if (!testsupport::haveTool("clang-14"))
            QSKIP("clang-14 is needed to build the executables");
        QTemporaryDir build;
        const QString v1 = buildEchoProgram(build.path(), "v1");
        const QString v2 = buildEchoProgram(build.path(), "v2");
        QVERIFY(!v1.isEmpty() && !v2.isEmpty());

        Release r;
        r.install("qf3client_linux_x86", readBytes(v1), 0755);
        QProcess running;
        running.start(r.inst() + "/qf3client_linux_x86", QStringList());
        QVERIFY(running.waitForStarted());
        running.write("before\n");
        QTRY_VERIFY(running.canReadLine());
        QCOMPARE(running.readLine(), QByteArray("v1 before\n"));

        r.entries << r.gz("qf3client_linux_x86", readBytes(v2));
        QCOMPARE(runList(r), Finished);

        QCOMPARE(running.state(), QProcess::Running);
        running.write("after\n");
        QTRY_VERIFY(running.canReadLine());
        QCOMPARE(running.readLine(), QByteArray("v1 after\n"));
        running.closeWriteChannel();
        QVERIFY(running.waitForFinished());
        QCOMPARE(running.exitCode(), 0);

        QCOMPARE(readBytes(r.inst() + "/qf3client_linux_x86"), readBytes(v2));
        QCOMPARE(modeOf(r.inst() + "/qf3client_linux_x86"), 0755);
        QProcess fresh;
        fresh.start(r.inst() + "/qf3client_linux_x86", QStringList());
        QVERIFY(fresh.waitForStarted());
        fresh.write("now\n");
        fresh.closeWriteChannel();
        QVERIFY(fresh.waitForFinished());
        QCOMPARE(fresh.readAllStandardOutput(), QByteArray("v2 now\n"));
    }

    // A power cut right after a rename must not leave an installed name on a file whose bytes
    // never reached the disk: the stage runs in a child process whose writes, syncs and renames
    // are watched from inside it, and every staging file must have been synced after it was last
    // written and before it was renamed. Where a sync of the whole file system does not reach the
    // disk or hides a failed write, the watcher counts such syncs for nothing. Where the file
    // system can neither exchange two names nor link, the previous file is kept as a copy, which a
    // rollback would put back: it too must be on disk before the rename that replaces its original.
    void renameNeverPrecedesItsFilesSync_data()
    {
        QTest::addColumn<QStringList>("environment");
        QTest::newRow("file system synced as a whole") << QStringList{};
        QTest::newRow("FUSE") << QStringList{"SYNCORDER_FS_TYPE=0x65735546"};
        QTest::newRow("eCryptfs") << QStringList{"SYNCORDER_FS_TYPE=0xf15f"};
        QTest::newRow("kernel 5.4") << QStringList{"SYNCORDER_KERNEL=5.4.0-150-generic"};
        QTest::newRow("kernel 4.19") << QStringList{"SYNCORDER_KERNEL=4.19.0"};
        QTest::newRow("FUSE without exchange")
            << QStringList{"SYNCORDER_FS_TYPE=0x65735546", "SYNCORDER_NO_EXCHANGE=1"};
        QTest::newRow("FUSE without exchange or hard links")
            << QStringList{"SYNCORDER_FS_TYPE=0x65735546", "SYNCORDER_NO_EXCHANGE=1", "SYNCORDER_NO_LINK=EPERM"};
        QTest::newRow("kernel 5.4 without exchange or hard links")
            << QStringList{"SYNCORDER_KERNEL=5.4.0-150-generic", "SYNCORDER_NO_EXCHANGE=1", "SYNCORDER_NO_LINK=EXDEV"};
    }

    void renameNeverPrecedesItsFilesSync()
    {
        QFETCH(QStringList, environment);
        const bool copies = environment.filter("SYNCORDER_NO_LINK=").size() == 1 &&
            environment.filter("SYNCORDER_NO_EXCHANGE=").size() == 1;
        Release r;
        installBase(r);
        addBaseEntries(r);
        for (int i = 0; i < 20; ++i)
            r.entries << r.plain(QString("many/d%1/f%2.dat").arg(i % 3).arg(i), fixtureBytes(3000 + i, 40 + i));
        int replaced = 0;
        for (const ReplaceEntry& e : qAsConst(r.entries))
            replaced += QFileInfo::exists(installedPath(r.inst(), e)) ? 1 : 0;
        QVERIFY(replaced > 0);
        QTemporaryDir logDir;
        const QString log = logDir.path() + "/renames.log";
        QCOMPARE(runWatched(r, log, environment, nullptr), int(Finished));
        QCOMPARE(readBytes(r.inst() + "/readme.txt"), NEW_README);

        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        // One rename of a staging file per entry, each judged on writes that were seen; without
        // exchange or hard links, one kept copy per file replaced, judged as it is replaced.
        const int kept = lines.filter(QFileInfo(backupPathFor("x")).fileName().chopped(1)).size();
        QCOMPARE(kept, copies ? replaced : 0);
        QCOMPARE(lines.size(), r.entries.size() + kept);
        for (const QString& line : lines)
            QVERIFY2(line.startsWith("ok "), qPrintable(lines.join('\n')));
    }

    // Where exchange and hard links fail, the previous file is kept as a copy; one whose source reported its
    // end too soon is no copy to roll back to: the stage fails and takes everything back, each
    // installed file whole as it was.
    void shortKeptCopyFailsTheStage()
    {
        Release r;
        r.install("readme.txt", OLD_README);
        r.install("data/pack.dat", OLD_DATA, 0600);
        r.entries << r.gz("readme.txt", NEW_README) << r.lzma("data/pack.dat", fixtureBytes(25000, 13))
                  << r.gz("bin/tool", fixtureBytes(20000, 11));
        const QStringList before = snapshot(r.inst());
        QTemporaryDir logDir;
        QStringList messages;
        QCOMPARE(runWatched(r, logDir.path() + "/renames.log",
                            {"SYNCORDER_NO_EXCHANGE=1", "SYNCORDER_NO_LINK=EPERM", "SYNCORDER_SHORT_COPY=1"},
                            &messages),
                 int(Failed));
        QVERIFY2(containsText(messages, "Could not replace '"), qPrintable(messages.join('\n')));
        QVERIFY(messages.contains("rolling back file updates"));
        QCOMPARE(snapshot(r.inst()), before);
        QCOMPARE(leftoversBelow(r.inst()), QStringList());
    }

    // A plain download copied short (its source reported its end too soon) is not installed as
    // a whole file: the stage fails and takes everything back.
    void shortPlainCopyFailsTheStage()
    {
        Release r;
        r.install("readme.txt", OLD_README);
        r.entries << r.plain("readme.txt", NEW_README) << r.plain("doc/new.txt", "a new file")
                  << r.plain("doc/more.txt", fixtureBytes(70000, 7));
        const QStringList before = snapshot(r.inst());
        QTemporaryDir logDir;
        QStringList messages;
        QCOMPARE(runWatched(r, logDir.path() + "/renames.log", {"SYNCORDER_SHORT_COPY=1"}, &messages), int(Failed));
        QVERIFY2(containsText(messages, "Could not copy '"), qPrintable(messages.join('\n')));
        QVERIFY(messages.contains("rolling back file updates"));
        QCOMPARE(snapshot(r.inst()), before);
    }

    // A cancel (a confirmed close, a termination signal) while the batch puts the files in place:
    // before its renames it stops there; during them it lets them end; one that comes as the
    // batch has ended, before the stage has taken up its end, counts as well. Each way the stage
    // ends Cancelled and the installation is as it was, nothing added and nothing left beside it.
    void cancelDuringTheBatchTakesItBack_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::newRow("before the renames") << "before";
        QTest::newRow("during the renames") << "during";
        QTest::newRow("as the batch ends") << "end";
    }

    void cancelDuringTheBatchTakesItBack()
    {
        QFETCH(QString, moment);
        const bool beforeTheRenames = moment == "before";
        Release r;
        installBase(r);
        addBaseEntries(r);
        for (int i = 0; i < 300; ++i)
            r.entries << r.plain(QString("many/d%1/f%2.dat").arg(i / 100).arg(i), fixtureBytes(1000 + i, 60 + i));
        if (beforeTheRenames) {
            // A download that cannot be copied: a batch that stops before its first file never
            // comes to it.
            const QString download = r.work() + "/" + r.entries.last().fileName;
            QVERIFY(QFile::remove(download));
            QVERIFY(QDir().mkpath(download));
        }
        const QStringList before = snapshot(r.inst());
        const QString keptReadme = backupPathFor(r.inst() + "/readme.txt");

        DebugLineCounter replaced("Replaced ");
        std::unique_ptr<PoolHold> hold;
        bool cancelled = false;
        QObject owner;
        auto* task = new FileReplaceListTaskSpecification(&r.entries, &r.deletes, &r.config, &owner, 1.0);
        QStringList messages;
        connect(task, &TaskSpecification::message, [&](const QString& text) { messages << text; });
        // As the batch is added, before it starts: the pool is held, so that its work cannot begin
        // before the cancel below; or the cancel is made ready for the batch's end, after the
        // stage has seen it and before the stage takes it up.
        connect(
            task, &ComposedTaskSpecification::startNextTask, &owner,
            [&] {
                FileCommitTaskSpecification* commit = commitTaskOf(task);
                if (!commit || commit->state() != Idle || cancelled)
                    return;
                if (beforeTheRenames && !hold)
                    hold = std::make_unique<PoolHold>();
                if (moment == "end") {
                    cancelled = true;
                    connect(commit, &TaskSpecification::finished, &owner, [&] { task->cancel(); });
                }
            },
            Qt::DirectConnection);
        // Queued behind the batch's own start, and ahead of its result.
        connect(
            task, &ComposedTaskSpecification::startNextTask, &owner,
            [&] {
                FileCommitTaskSpecification* commit = commitTaskOf(task);
                if (cancelled || !commit || commit->state() != Running)
                    return;
                cancelled = true;
                if (moment == "during") {
                    // The previous readme is kept only as the renames begin, and stays until the
                    // stage ends, which needs this thread.
                    QElapsedTimer waited;
                    waited.start();
                    while (!QFileInfo::exists(keptReadme) && waited.elapsed() < 30000)
                        QThread::yieldCurrentThread();
                    QVERIFY(QFileInfo::exists(keptReadme));
                }
                task->cancel();
                if (hold)
                    hold->release();
            },
            Qt::QueuedConnection);

        task->execute();
        QTRY_VERIFY_WITH_TIMEOUT(task->state() != Running, 30000);
        QVERIFY(drainEvents());
        QVERIFY(cancelled);
        QCOMPARE(int(task->state()), int(Cancelled));
        QVERIFY2(messages.contains("rolling back file updates"), qPrintable(messages.join('\n')));
        QVERIFY2(!containsText(messages, "Could not"), qPrintable(messages.join('\n')));
        QCOMPARE(snapshot(r.inst()), before);
        QCOMPARE(leftoversBelow(r.inst()), QStringList());
        // Stopped before it moved anything, or let every rename end.
        QCOMPARE(replaced.count(), beforeTheRenames ? 0 : r.entries.size());
    }

    // What an abruptly ended stage left is gone when the next stage starts.
    void crashLeftoversAreRemovedAtTheStart()
    {
        Release r;
        r.install("a.txt", "installed");
        r.install(".qf3update-new-a.txt", "half written");
        r.install("sub/.qf3update-prev-b.txt", "kept previous");
        // An install command that ran from the installation as a copy beside itself.
        r.install("tools/.qf3update-run-setup.sh", "a command's executable copy");
        QObject owner;
        auto* task = new FileReplaceListTaskSpecification(&r.entries, &r.deletes, &r.config, &owner, 0.4);
        task->execute();
        QCOMPARE(task->state(), Finished);
        QCOMPARE(leftoversBelow(r.inst()), QStringList());
        QVERIFY(!QFileInfo::exists(r.inst() + "/tools/.qf3update-run-setup.sh"));
        QCOMPARE(readBytes(r.inst() + "/a.txt"), QByteArray("installed"));
    }
};

QTEST_GUILESS_MAIN(TestFileReplaceList)
#include "tst_filereplacelisttaskspecification.moc"

/*
 * Tests for UpdateSelfUnzipTaskSpecification, the stage that builds the new updater's files in the
 * work directory. It works from plain, gzip, LZMA2 and patch entries, checks their digests, and
 * writes a work-directory update.ini with the updater translations. The helpers write download
 * files into the work directory and build ReplaceEntry records for the shared m_Entries list.
 * run() then executes the stage on a fresh task and returns its messages, errors and subtask plan.
 * Most tests start with installUpdater, and run() fails the test if anything in the installation
 * changed.
 */
#include "configuration.h"
#include "downloadreplacelists.h"
#include "filereplacelisttaskspecification.h"
#include "globals.h"
#include "updateinidata.h"

#include "eventdrain.h"
#include "fileutil.h"
#include "isolatedenv.h"
#include "qtfiles.h"
#include "replacefixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

using namespace replacetest;
using testsupport::drainEvents;
using testsupport::fixtureBytes;
using testsupport::IsolatedEnv;
using testsupport::readBytes;
using testsupport::texts;
using testsupport::writeBytes;

namespace {
int modeOf(const QString& path)
{
    struct stat st;
    // lstat, so a link reports its own mode; the mask keeps permission, setuid, setgid and sticky
    // bits, and a missing path gives -1.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

const QByteArray OLD_UPDATER = fixtureBytes(60000, 31);
const int BIG_FILE_SIZE = 8 * 1024 * 1024;

QByteArray newUpdater()
{
    QByteArray b = OLD_UPDATER;
    // Swaps 100 bytes at offset 5000 for 400 fixture bytes, so the new updater is 60300 bytes and
    // differs from the old one only in that span.
    b.replace(5000, 100, fixtureBytes(400, 32));
    return b;
}
}  // namespace

class TestUpdateSelfUnzip : public QObject
{
    Q_OBJECT

    std::unique_ptr<IsolatedEnv> m_Env;
    std::unique_ptr<Configuration> m_Config;
    QList<ReplaceEntry> m_Entries;

    QString inst() const { return m_Env->app(); }
    // The work directory is the configuration's m_tempDir, created in init.
    QString work() const { return m_Config->m_tempDir; }

    // The installed updater of step one, its translations and its session record.
    void installUpdater()
    {
        writeBytes(inst() + "/update", OLD_UPDATER);
        // The installed updater is owner-only (0700), while the tests expect 0755 on the updater
        // in the work directory.
        QVERIFY(QFile::setPermissions(inst() + "/update", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        writeBytes(inst() + "/lib/libfoo.so.5", "installed library");
        writeBytes(inst() + "/translations/update_de.qm", "de");
        writeBytes(inst() + "/translations/update_fr.qm", "fr");
        writeBytes(inst() + "/translations/qt_de.qm", "qt de");
        // A session of version 12 for the work directory with the updater type; the work
        // directory's update.ini is built from it.
        QVERIFY(UpdateIniData::modify(12, work(), inst(), defaultClientType(0)));
    }

    ReplaceEntry packed(const QString& rel, const QString& downloadName, const QByteArray& download,
                        const QByteArray& content)
    {
        // The download is written under its own name, but the digest is of the expected content,
        // so a download that unpacks to other bytes fails the check.
        writeBytes(work() + "/" + downloadName, download);
        ReplaceEntry e;
        e.fileName = downloadName;
        e.targetName = rel;
        e.sha512 = sha512Hex(content);
        return e;
    }

    ReplaceEntry patched(const QString& rel, const QByteArray& oldContent, const QByteArray& content)
    {
        return patchedWith(rel, ensemblePatch(oldContent, content), content);
    }

    ReplaceEntry patchedWith(const QString& rel, const QByteArray& patch, const QByteArray& content)
    {
        // Only the patch is written; such entries are planned as a copy of the installed file
        // followed by the patch.
        writeBytes(work() + "/" + rel + "._patch_", patch);
        ReplaceEntry e;
        e.fileName = rel + "._lzma2_";
        e.targetName = rel;
        e.sha512 = sha512Hex(content);
        e.patchName = rel + "._patch_";
        return e;
    }

    ReplaceEntry plain(const QString& rel, const QByteArray& content)
    {
        writeBytes(work() + "/" + rel, content);
        ReplaceEntry e;
        // No target or digest: a plain entry gets no subtask and no digest check.
        e.fileName = rel;
        return e;
    }

    // Runs the stage to its end. Everything it does must stay inside the work directory.
    TaskState run(QStringList* messages = nullptr, QStringList* errors = nullptr, QStringList* plan = nullptr)
    {
        // Taken before the stage starts, so the end of run can show the installation was not
        // touched.
        const QStringList before = snapshot(inst());
        QObject owner;
        // Parented to the local owner, so the task is deleted when run returns.
        auto* task = new UpdateSelfUnzipTaskSpecification(&m_Entries, m_Config.get(), &owner, 0.4);
        QSignalSpy messageSpy(task, &TaskSpecification::message);
        QSignalSpy errorSpy(task, &TaskSpecification::error);
        task->execute();
        // QTRY_VERIFY and QVERIFY return void on failure, which a function returning TaskState
        // cannot do, so each is wrapped in a lambda; the wait allows up to 30 seconds.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(task->state() != Running, 30000); }();
        // Processes what is still queued, so late signals are counted before the texts are read.
        [] { QVERIFY(drainEvents()); }();
        if (plan)
            *plan = subtaskPlan(task);
        if (messages)
            *messages = texts(messageSpy);
        if (errors)
            *errors = texts(errorSpy);
        [&] { QCOMPARE(snapshot(inst()), before); }();
        return task->state();
    }

private slots:
    void initTestCase()
    {
        if (!testsupport::haveTool("gzip"))
            QSKIP("gzip is needed to make the release files");
    }

    void init()
    {
        m_Env = std::make_unique<IsolatedEnv>();
        QVERIFY(m_Env->isValid());
        setApplicationDirOverride(m_Env->app());
        m_Config = std::make_unique<Configuration>();
        m_Config->m_clientUpdate = 0;
        m_Config->m_installDir = m_Env->app();
        // quillfern_temp_0 under the temporary directory is the work directory form that
        // UpdateIniData::get accepts.
        m_Config->m_tempDir = m_Env->tmp() + "/quillfern_temp_0";
        QVERIFY(QDir().mkpath(m_Config->m_tempDir));
        m_Entries.clear();
    }

    void cleanup()
    {
        m_Config.reset();
        setApplicationDirOverride(QString());
        m_Env.reset();
    }

    void plainEntriesOnlyNeedNoSubtasks()
    {
        installUpdater();
        m_Entries << plain("update", newUpdater()) << plain("readme.txt", "text");
        QStringList plan;
        QCOMPARE(run(nullptr, nullptr, &plan), Finished);
        QCOMPARE(plan, QStringList());
        QCOMPARE(modeOf(work() + "/update"), 0755);
        QSettings ini(work() + "/update.ini", QSettings::IniFormat);
        QCOMPARE(ini.value("current/version").toInt(), 12);
        // The installed session's type update_linux_x86 becomes the client type in the work
        // directory's copy.
        QCOMPARE(ini.value("current/type").toString(), defaultClientType(1));
        QCOMPARE(ini.value("current/dir").toString(), work());
        QCOMPARE(ini.value("current/qf3dir").toString(), inst());
        QCOMPARE(readBytes(work() + "/translations/update_de.qm"), QByteArray("de"));
        QCOMPARE(readBytes(work() + "/translations/update_fr.qm"), QByteArray("fr"));
        // Only the update_*.qm translations are carried over; qt_de.qm stays behind.
        QVERIFY(!QFileInfo::exists(work() + "/translations/qt_de.qm"));
    }

    // Every packed kind lands at its installed name below the work directory with exactly the
    // released bytes; the installation is not touched (run() compares it). Each unpack or patch
    // makes its file new, refusing whatever stands at its name; what an earlier attempt of the
    // session left at one of them (a file cut off, say) is taken away first, and the stage completes.
    void packedEntriesAreAssembledAndChecked_data()
    {
        QTest::addColumn<QString>("leftover");  // the target an earlier attempt left a file at, or none
        QTest::newRow("fresh work directory") << QString();
        QTest::newRow("earlier attempt's patched file") << "update";
        QTest::newRow("earlier attempt's LZMA2 file") << "lib/libfoo.so.5";
        QTest::newRow("earlier attempt's gzip file") << "plugins/libbar.so";
    }

    void packedEntriesAreAssembledAndChecked()
    {
        QFETCH(QString, leftover);
        installUpdater();
        // The leftover sits at the target's own name, so the stage has to clear it before writing
        // the new file.
        if (!leftover.isEmpty())
            writeBytes(work() + "/" + leftover, "cut off by an earlier attempt");
        const QByteArray lib = fixtureBytes(30000, 33);
        const QByteArray plugin = fixtureBytes(20000, 34);
        m_Entries << patched("update", OLD_UPDATER, newUpdater())
                  << packed("lib/libfoo.so.5", "lib/libfoo.so.5._lzma2_", lzma2Container(lib), lib)
                  << plain("readme.txt", "text")
                  << packed("plugins/libbar.so", "plugins/libbar.so.gz", gzipBytes(plugin), plugin);
        QStringList messages, plan;
        QCOMPARE(run(&messages, nullptr, &plan), Finished);
        // One step per file, each a third of the stage; the digest checks follow.
        QCOMPARE(plan,
                 (QStringList{"PackedFileTaskSpecification 0.333333 (FileCopyTaskSpecification 0, "
                              "FileTaskSpecification_patch 1)",
                              "PackedFileTaskSpecification 0.333333 (FileUnpackTaskSpecification_lzma2 1)",
                              "PackedFileTaskSpecification 0.333333 (FileUnpackTaskSpecification_zip 1)",
                              "CheckSignatureTaskSpecification 0", "CheckSignatureTaskSpecification 0",
                              "CheckSignatureTaskSpecification 0"}));
        // Only the patch announces itself; unpacks and plain entries send no message.
        QCOMPARE(messages, QStringList{"Patching update"});
        QCOMPARE(readBytes(work() + "/update"), newUpdater());
        QCOMPARE(modeOf(work() + "/update"), 0755);
        // The copy of the installed updater stays in the work directory as update_old.
        QCOMPARE(readBytes(work() + "/update_old"), OLD_UPDATER);
        QCOMPARE(readBytes(work() + "/lib/libfoo.so.5"), lib);
        QCOMPARE(readBytes(work() + "/plugins/libbar.so"), plugin);
    }

    // A file that unpacks without complaint but is not the released one must stop step one
    // before the new updater could be started from the work directory.
    void tamperedAssembledFileFailsTheStage_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("gzip of other bytes") << "gzip";
        QTest::newRow("container of other bytes") << "lzma2";
        QTest::newRow("patch to other bytes") << "patch";
    }

    void tamperedAssembledFileFailsTheStage()
    {
        QFETCH(QString, kind);
        installUpdater();
        const QByteArray released = fixtureBytes(30000, 35);
        QByteArray tampered = released;
        // Flips the lowest bit of one byte, so the download unpacks cleanly to bytes whose digest
        // is not the released one.
        tampered[100] = char(tampered[100] ^ 1);
        ReplaceEntry e;
        if (kind == "gzip") {
            e = packed("lib/libfoo.so.5", "lib/libfoo.so.5.gz", gzipBytes(tampered), released);
        } else if (kind == "lzma2") {
            e = packed("lib/libfoo.so.5", "lib/libfoo.so.5._lzma2_", lzma2Container(tampered), released);
        } else {
            // The patch turns the installed library's bytes into the tampered ones, and the digest
            // is then set to the released bytes.
            e = patched("lib/libfoo.so.5", "installed library", tampered);
            e.sha512 = sha512Hex(released);
        }
        m_Entries << e;
        QStringList messages;
        QCOMPARE(run(&messages), Failed);
        QVERIFY2(messages.contains(QString("Signature check failed for %1").arg(work() + "/lib/libfoo.so.5")),
                 qPrintable(messages.join('\n')));
    }

    // The stage runs two files at a time; each patch must still read the whole copy of its
    // installed file, made just before it. Large files keep a copy at work long enough for a
    // patch started beside it to find it missing or short.
    void patchesSideBySideEachReadTheirWholeCopy()
    {
        installUpdater();
        const QByteArray oldBig = fixtureBytes(BIG_FILE_SIZE, 38);
        QByteArray newBig = oldBig;
        newBig.replace(BIG_FILE_SIZE / 2, 300, fixtureBytes(500, 39));
        const QByteArray patch = ensemblePatch(oldBig, newBig);
        QStringList announced;
        // Six identical 8 MiB entries share one patch, so any patch that read a short or missing
        // copy would produce other bytes.
        for (int i = 0; i < 6; ++i) {
            const QString rel = QString("lib/libbig%1.so").arg(i);
            writeBytes(inst() + "/" + rel, oldBig);
            m_Entries << patchedWith(rel, patch, newBig);
            announced << "Patching " + rel;
        }
        QStringList messages;
        QCOMPARE(run(&messages), Finished);
        // Announcements arrive in entry order.
        QCOMPARE(messages, announced);
        for (const ReplaceEntry& e : qAsConst(m_Entries)) {
            QCOMPARE(readBytes(work() + "/" + e.targetName + "_old"), oldBig);
            QCOMPARE(readBytes(work() + "/" + e.targetName), newBig);
        }
    }

    // The patch must not run without a complete copy of the installed file: the file fails with
    // the copy's own text, and every patch was announced before (in the order planned).
    void failedCopyOfTheInstalledFileFailsThePatch_data()
    {
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("installed file missing") << "missing";
        QTest::newRow("directory in the copy's place") << "directory";
    }

    void failedCopyOfTheInstalledFileFailsThePatch()
    {
        QFETCH(QString, obstacle);
        installUpdater();
        const QByteArray lib = fixtureBytes(30000, 37);
        // The broken entry comes first; the three patch entries are each announced, the gzip entry
        // sends no message.
        m_Entries << patched("lib/libfoo.so.5", "installed library", lib)
                  << patched("update", OLD_UPDATER, newUpdater())
                  << packed("plugins/libbar.so", "plugins/libbar.so.gz", gzipBytes(lib), lib)
                  << patched("lib/libbaz.so", "installed baz", lib);
        writeBytes(inst() + "/lib/libbaz.so", "installed baz");
        const QString copy = work() + "/lib/libfoo.so.5_old";
        if (obstacle == "missing") {
            QVERIFY(QFile::remove(inst() + "/lib/libfoo.so.5"));
        } else {
            // Writing a file below the copy's path makes that path a directory, so the copy cannot
            // be created there.
            writeBytes(copy + "/inside", "a directory, not a copy");
        }
        QStringList messages;
        QCOMPARE(run(&messages), Failed);
        QCOMPARE(messages,
                 (QStringList{"Patching lib/libfoo.so.5", "Patching update", "Patching lib/libbaz.so",
                              QString("Could not copy '%1' to '%2'").arg(inst() + "/lib/libfoo.so.5", copy)}));
        // A target whose copy failed is never written.
        QVERIFY(!QFileInfo::exists(work() + "/lib/libfoo.so.5"));
    }

    // A stage reset while a file is between the copy of the installed file and its patch writes
    // nothing more.
    void resetBetweenTheCopyAndThePatchStartsNoPatch()
    {
        installUpdater();
        m_Entries << patched("update", OLD_UPDATER, newUpdater());
        QObject owner;
        auto* task = new UpdateSelfUnzipTaskSpecification(&m_Entries, m_Config.get(), &owner, 0.4);
        task->execute();
        // Brings the task to where the copy exists and the patch has not begun.
        QVERIFY(runUpToThePatch(task));
        task->reset();
        QVERIFY(drainEvents());
        QCOMPARE(task->state(), Idle);
        // Copy present and target absent: nothing was patched after the reset.
        QCOMPARE(readBytes(work() + "/update_old"), OLD_UPDATER);
        QVERIFY(!QFileInfo::exists(work() + "/update"));
    }

    void failedUnpackFailsTheStageAfterTheHandOver()
    {
        installUpdater();
        const QByteArray lib = fixtureBytes(30000, 36);
        // The gzip stream is cut to its first 5000 bytes, so unpacking fails.
        m_Entries << packed("lib/libfoo.so.5", "lib/libfoo.so.5.gz", gzipBytes(lib).left(5000), lib);
        QStringList messages;
        QCOMPARE(run(&messages), Failed);
        QVERIFY(messages.contains(
            QString("Could not unzip '%1' to '%2'").arg(work() + "/lib/libfoo.so.5.gz", work() + "/lib/libfoo.so.5")));
        // The steps after the subtasks run whatever their result.
        QVERIFY(QFileInfo::exists(work() + "/update.ini"));
        QVERIFY(QFileInfo::exists(work() + "/translations/update_de.qm"));
    }

    void missingSessionFailsWithTheWriteText()
    {
        installUpdater();
        // Without the installed session there is nothing for modifyTempIni to copy, so the stage
        // fails with the write error text.
        QVERIFY(QFile::remove(inst() + "/update.ini"));
        m_Entries << plain("update", newUpdater());
        QStringList errors;
        QCOMPARE(run(nullptr, &errors), Failed);
        QCOMPARE(errors,
                 QStringList{"Failed to write temp update.ini. The updater does not seem to have the "
                             "required write permissions."});
        QVERIFY(!QFileInfo::exists(work() + "/update.ini"));
        // The translations are not copied either once the update.ini copy fails.
        QVERIFY(!QFileInfo::exists(work() + "/translations/update_de.qm"));
    }

    void presentTranslationIsKeptAndMissingUpdaterIsNoError()
    {
        installUpdater();
        writeBytes(work() + "/translations/update_de.qm", "already here");
        // No entries at all, and the stage still finishes.
        QCOMPARE(run(), Finished);
        // A translation already in the work directory is not overwritten.
        QCOMPARE(readBytes(work() + "/translations/update_de.qm"), QByteArray("already here"));
        QCOMPARE(readBytes(work() + "/translations/update_fr.qm"), QByteArray("fr"));
        // With no updater entry none is placed, and that is not an error.
        QVERIFY(!QFileInfo::exists(work() + "/update"));
    }
};

QTEST_GUILESS_MAIN(TestUpdateSelfUnzip)
#include "tst_updateselfunziptaskspecification.moc"

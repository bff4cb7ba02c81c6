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
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

const QByteArray OLD_UPDATER = fixtureBytes(60000, 31);

QByteArray newUpdater()
{
    QByteArray b = OLD_UPDATER;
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
    QString work() const { return m_Config->m_tempDir; }

    // The installed updater of step one, its translations and its session record.
    void installUpdater()
    {
        writeBytes(inst() + "/update", OLD_UPDATER);
        QVERIFY(QFile::setPermissions(inst() + "/update", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        writeBytes(inst() + "/lib/libfoo.so.5", "installed library");
        writeBytes(inst() + "/translations/update_de.qm", "de");
        writeBytes(inst() + "/translations/update_fr.qm", "fr");
        writeBytes(inst() + "/translations/qt_de.qm", "qt de");
        QVERIFY(UpdateIniData::modify(12, work(), inst(), defaultClientType(0)));
    }

    ReplaceEntry packed(const QString& rel, const QString& downloadName, const QByteArray& download,
                        const QByteArray& content)
    {
        writeBytes(work() + "/" + downloadName, download);
        ReplaceEntry e;
        e.fileName = downloadName;
        e.targetName = rel;
        e.sha512 = sha512Hex(content);
        return e;
    }

    ReplaceEntry patched(const QString& rel, const QByteArray& oldContent, const QByteArray& content)
    {
        writeBytes(work() + "/" + rel + "._patch_", ensemblePatch(oldContent, content));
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
        e.fileName = rel;
        return e;
    }

    // Runs the stage to its end. Everything it does must stay inside the work directory.
    TaskState run(QStringList* messages = nullptr, QStringList* errors = nullptr, QStringList* plan = nullptr)
    {
        const QStringList before = snapshot(inst());
        QObject owner;
        auto* task = new UpdateSelfUnzipTaskSpecification(&m_Entries, m_Config.get(), &owner, 0.4);
        QSignalSpy messageSpy(task, &TaskSpecification::message);
        QSignalSpy errorSpy(task, &TaskSpecification::error);
        task->execute();
        if (plan) {
            for (TaskSpecification* t : task->allTasks())
                *plan << QString("%1 %2").arg(t->metaObject()->className()).arg(t->weight());
        }
        [&] { QTRY_VERIFY_WITH_TIMEOUT(task->state() != Running, 30000); }();
        [] { QVERIFY(drainEvents()); }();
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
        QCOMPARE(ini.value("current/type").toString(), defaultClientType(1));
        QCOMPARE(ini.value("current/dir").toString(), work());
        QCOMPARE(ini.value("current/qf3dir").toString(), inst());
        QCOMPARE(readBytes(work() + "/translations/update_de.qm"), QByteArray("de"));
        QCOMPARE(readBytes(work() + "/translations/update_fr.qm"), QByteArray("fr"));
        QVERIFY(!QFileInfo::exists(work() + "/translations/qt_de.qm"));
    }

    // Every packed kind lands at its installed name below the work directory with exactly the
    // released bytes; the installation is not touched (run() compares it).
    void packedEntriesAreAssembledAndChecked()
    {
        installUpdater();
        const QByteArray lib = fixtureBytes(30000, 33);
        const QByteArray plugin = fixtureBytes(20000, 34);
        m_Entries << patched("update", OLD_UPDATER, newUpdater())
                  << packed("lib/libfoo.so.5", "lib/libfoo.so.5._lzma2_", lzma2Container(lib), lib)
                  << plain("readme.txt", "text")
                  << packed("plugins/libbar.so", "plugins/libbar.so.gz", gzipBytes(plugin), plugin);
        QStringList messages, plan;
        QCOMPARE(run(&messages, nullptr, &plan), Finished);
        QCOMPARE(plan,
                 (QStringList{"FileTaskSpecification_patch 0.333333", "FileUnpackTaskSpecification_lzma2 0.333333",
                              "FileUnpackTaskSpecification_zip 0.333333"}));
        QVERIFY(messages.contains("Patching update"));
        QCOMPARE(readBytes(work() + "/update"), newUpdater());
        QCOMPARE(modeOf(work() + "/update"), 0755);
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
        tampered[100] = char(tampered[100] ^ 1);
        ReplaceEntry e;
        if (kind == "gzip") {
            e = packed("lib/libfoo.so.5", "lib/libfoo.so.5.gz", gzipBytes(tampered), released);
        } else if (kind == "lzma2") {
            e = packed("lib/libfoo.so.5", "lib/libfoo.so.5._lzma2_", lzma2Container(tampered), released);
        } else {
            e = patched("lib/libfoo.so.5", "installed library", tampered);
            e.sha512 = sha512Hex(released);
        }
        m_Entries << e;
        QStringList messages;
        QCOMPARE(run(&messages), Failed);
        QVERIFY2(messages.contains(QString("Signature check failed for %1").arg(work() + "/lib/libfoo.so.5")),
                 qPrintable(messages.join('\n')));
    }

    void failedUnpackFailsTheStageAfterTheHandOver()
    {
        installUpdater();
        const QByteArray lib = fixtureBytes(30000, 36);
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
        QVERIFY(QFile::remove(inst() + "/update.ini"));
        m_Entries << plain("update", newUpdater());
        QStringList errors;
        QCOMPARE(run(nullptr, &errors), Failed);
        QCOMPARE(errors,
                 QStringList{"Failed to write temp update.ini. The updater does not seem to have the "
                             "required write permissions."});
        QVERIFY(!QFileInfo::exists(work() + "/update.ini"));
        QVERIFY(!QFileInfo::exists(work() + "/translations/update_de.qm"));
    }

    void presentTranslationIsKeptAndMissingUpdaterIsNoError()
    {
        installUpdater();
        writeBytes(work() + "/translations/update_de.qm", "already here");
        QCOMPARE(run(), Finished);
        QCOMPARE(readBytes(work() + "/translations/update_de.qm"), QByteArray("already here"));
        QCOMPARE(readBytes(work() + "/translations/update_fr.qm"), QByteArray("fr"));
        QVERIFY(!QFileInfo::exists(work() + "/update"));
    }
};

QTEST_GUILESS_MAIN(TestUpdateSelfUnzip)
#include "tst_updateselfunziptaskspecification.moc"

#include "configuration.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "globals.h"
#include "maintaskspecification.h"
#include "prepostinstalltaskspecification.h"

#include "eventdrain.h"
#include "faultserver.h"
#include "fileutil.h"
#include "qtfiles.h"
#include "releasebuilder.h"
#include "taskwait.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using testsupport::drainEvents;
using testsupport::texts;
using testsupport::treeContents;
using testsupport::writeBytes;

namespace {

struct Stage
{
    QString className;
    qreal weight;
};

QList<Stage> stagesOf(const MainTaskSpecification& task)
{
    QList<Stage> out;
    for (const TaskSpecification* stage : task.allTasks())
        out.append({stage->metaObject()->className(), stage->weight()});
    return out;
}

QString describe(const QList<Stage>& stages)
{
    QStringList parts;
    for (const Stage& s : stages)
        parts << QString("%1 %2").arg(s.className).arg(s.weight);
    return parts.join(", ");
}

// Version 1 as installed and version 2 as the release makes it: a file rewritten, one added, and
// three entries of the delete list (two files, then a directory with its contents).
const QMap<QString, QByteArray> VERSION_1 = {
    {"update", "the updater, the same in both versions\n"},
    {"data/catalog.dat", "catalog of version 1\n"},
    {"gone-1.txt", "dropped by version 2\n"},
    {"gone-2.txt", "dropped by version 2 as well\n"},
    {"plugins/old/libold.so", "an old plugin the new client would load\n"},
};
const QMap<QString, QByteArray> VERSION_2 = {
    {"update", "the updater, the same in both versions\n"},
    {"data/catalog.dat", "catalog of version 2, rewritten\n"},
    {"data/new/notes.txt", "new in version 2\n"},
};

// What treeContents reads from an installation holding exactly these files.
QMap<QString, QByteArray> asInstalled(const QMap<QString, QByteArray>& files)
{
    QMap<QString, QByteArray> out;
    for (auto it = files.begin(); it != files.end(); ++it) {
        out.insert(it.key(), it.value());
        for (QString dir = QFileInfo(it.key()).path(); dir != "."; dir = QFileInfo(dir).path())
            out.insert(dir, "<dir>");
    }
    return out;
}

// How an installation differs from what it should hold: "+ path" that should not be there,
// "- path" missing, "~ path" with other content.
QStringList differences(const QMap<QString, QByteArray>& expected, const QMap<QString, QByteArray>& actual)
{
    QStringList out;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!actual.contains(it.key()))
            out << "- " + it.key();
        else if (actual.value(it.key()) != it.value())
            out << "~ " + it.key();
    }
    for (auto it = actual.begin(); it != actual.end(); ++it) {
        if (!expected.contains(it.key()))
            out << "+ " + it.key();
    }
    return out;
}

void writeTree(const QString& root, const QMap<QString, QByteArray>& files)
{
    for (auto it = files.begin(); it != files.end(); ++it)
        writeBytes(root + "/" + it.key(), it.value());
}

}  // namespace

class TestMainTaskSpecification : public QObject
{
    Q_OBJECT

    QTemporaryDir m_Root;
    std::unique_ptr<FaultServer> m_Server;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        if (!testsupport::haveTool("python3"))
            QSKIP("python3 is needed for the file server");
        const QString key = qEnvironmentVariable("UPDATE_BINARY_DIR") + "/signing/private.der";
        if (!QFile::exists(key))
            QSKIP("the built-in key's private half is not in this build directory");
        const QString old = m_Root.path() + "/version1";
        const QString tree = m_Root.path() + "/version2";
        writeTree(old, VERSION_1);
        writeTree(tree, VERSION_2);
        e2e::ReleaseSpec spec;
        spec.version = 2;
        spec.productKind = ClientProduct;
        spec.tree = tree;
        spec.previous = {{1, old}};
        spec.files = {{"data/catalog.dat", e2e::Packing::Gzip, e2e::Patches::None}};
        spec.deletes = {{"gone-1.txt", "0"}, {"gone-2.txt", "0"}, {"plugins", "2"}};
        spec.privateKey = key;
        e2e::ReleaseResult release;
        QString error;
        QVERIFY2(e2e::writeRelease(spec, m_Root.path() + "/releases", &release, &error), qPrintable(error));
        m_Server = std::make_unique<FaultServer>(m_Root.path() + "/releases");
        QVERIFY(m_Server->isRunning());
    }

    void stagesFollowTheProductKind_data()
    {
        QTest::addColumn<int>("productKind");
        QTest::addColumn<QString>("startMessage");
        QTest::addColumn<QString>("stages");
        const QString head = "IniDownloadTaskSpecification 0.1, MakeDownloadReplaceListTaskSpecification 0.05, "
                             "DownloadFileListTaskSpecification 0.4, PrePostInstallListTaskSpecification 0.1, ";
        QTest::newRow("step two: client") << 1 << "Starting update process for client"
                                          << head +
                "FileReplaceListTaskSpecification 0.4, "
                "FileDeleteListTaskSpecification 0.05, "
                "PrePostInstallListTaskSpecification 0.1";
        QTest::newRow("step one: updater") << 0 << "Starting update process for updater"
                                           << head +
                "UpdateSelfUnzipTaskSpecification 0.4, "
                "PrePostInstallListTaskSpecification 0.1";
        // The message tests against 0, the choice of stages against 1.
        QTest::newRow("other kind") << 2 << "Starting update process for client"
                                    << head +
                "UpdateSelfUnzipTaskSpecification 0.4, "
                "PrePostInstallListTaskSpecification 0.1";
    }

    void stagesFollowTheProductKind()
    {
        QFETCH(int, productKind);
        QFETCH(QString, startMessage);
        QFETCH(QString, stages);
        QTemporaryDir work;
        Configuration config;
        config.m_clientUpdate = productKind;
        config.m_tempDir = work.path();
        config.m_installDir = work.path();
        QNetworkAccessManager manager;
        {
            MainTaskSpecification task(&manager, &config, nullptr, 1.0);
            QSignalSpy messages(&task, &TaskSpecification::message);
            task.execute();
            QCOMPARE(texts(messages), QStringList{startMessage});
            QCOMPARE(int(task.state()), int(Running));
            QCOMPARE(describe(stagesOf(task)), stages);
            // Nothing has started yet: every start goes through the event loop.
            for (const TaskSpecification* stage : task.allTasks())
                QCOMPARE(int(stage->state()), int(Idle));
            for (const TaskSpecification* stage : task.allTasks())
                QCOMPARE(stage->parent(), &task);
        }
        QVERIFY(drainEvents());
    }

    void failedFirstStageStopsTheTreeAndResetDropsIt()
    {
        QTemporaryDir work;
        Configuration config;
        config.m_clientUpdate = 1;
        config.m_tempDir = work.path();
        config.m_installDir = work.path();
        QNetworkAccessManager manager;
        // Nothing listens there: the product ini cannot be fetched.
        g_downloadBaseUrl = "http://127.0.0.1:1/";
        MainTaskSpecification task(&manager, &config, nullptr, 1.0);
        task.execute();
        // The first stage fails, and so does the whole tree, without any later stage starting.
        QVERIFY(QTest::qWaitFor([&] { return task.state() != Running; }, 60000));
        QCOMPARE(int(task.state()), int(Failed));
        QCOMPARE(int(task.allTasks().at(0)->state()), int(Failed));
        // A stage starts from the event loop: one still queued when the tree ended would start
        // after the wait above returned. Decided once no start can be left.
        QVERIFY(drainEvents());
        for (int i = 1; i < task.allTasks().size(); ++i)
            QCOMPARE(int(task.allTasks().at(i)->state()), int(Idle));
        task.reset();
        QCOMPARE(int(task.state()), int(Idle));
        QVERIFY(task.allTasks().isEmpty());
        QVERIFY(task.lists().downloadList.isEmpty());
        QVERIFY(drainEvents());
    }

    // The replacement has deleted the previous files it kept once it has finished: a cancel from
    // then on lets the deletes of the release end and stops only what follows them. Before that
    // the replacement is taken back. Either way the installation holds one version.
    void cancelLeavesOneVersionInstalled_data()
    {
        QTest::addColumn<QString>("cancelAt");
        QTest::addColumn<bool>("versionTwo");
        QTest::newRow("as the replacement starts: version 1") << "replacement starts" << false;
        QTest::newRow("from the replacement's finished: version 2") << "replacement finished" << true;
        QTest::newRow("between two deletions: version 2") << "first deletion" << true;
    }

    void cancelLeavesOneVersionInstalled()
    {
        QFETCH(QString, cancelAt);
        QFETCH(bool, versionTwo);
        if (!m_Server)
            QSKIP("no release server");
        static int run = 0;
        const QString base = m_Root.path() + QString("/run%1").arg(++run);
        const QString installation = base + "/installation";
        writeTree(installation, VERSION_1);
        QVERIFY(QDir().mkpath(base + "/work"));
        Configuration config;
        config.m_clientUpdate = ClientProduct;
        config.m_version = 2;
        config.m_tempDir = base + "/work";
        config.m_installDir = installation;
        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy::NoProxy);
        g_downloadBaseUrl = m_Server->baseUrl();
        {
            MainTaskSpecification task(&manager, &config, nullptr, 1.0);
            task.execute();
            auto* replacement = qobject_cast<FileReplaceListTaskSpecification*>(task.allTasks().value(4));
            auto* deletes = qobject_cast<FileDeleteListTaskSpecification*>(task.allTasks().value(5));
            auto* postInstall = qobject_cast<PrePostInstallListTaskSpecification*>(task.allTasks().value(6));
            QVERIFY(replacement && deletes && postInstall);
            if (cancelAt == "replacement starts") {
                connect(replacement, &TaskSpecification::message, &task, [&task](const QString& text) {
                    if (text == "Starting file updates")
                        task.cancel();
                });
            } else if (cancelAt == "replacement finished") {
                connect(replacement, &TaskSpecification::finished, &task, [&task] { task.cancel(); });
            } else {
                // Sent from inside the first deletion, which then ends: the stage is between it
                // and the next one when the cancel comes.
                connect(deletes, &TaskSpecification::message, &task, [&task](const QString& text) {
                    if (text.startsWith("Deleted file") && !task.cancelRequested())
                        task.cancel();
                });
            }
            QSignalSpy errors(&task, &TaskSpecification::error);
            QVERIFY(testsupport::waitDone(task));
            const QStringList wrong =
                differences(asInstalled(versionTwo ? VERSION_2 : VERSION_1), treeContents(installation));
            QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(", ")));
            QVERIFY2(errors.isEmpty(), qPrintable(texts(errors).join('\n')));
            QVERIFY(task.cancelRequested());
            QCOMPARE(int(task.state()), int(Cancelled));
            QCOMPARE(int(replacement->state()), int(versionTwo ? Finished : Cancelled));
            QCOMPARE(int(deletes->state()), int(versionTwo ? Finished : Idle));
            // Nothing after the deletes runs, decided once no start of a stage can be left
            // queued behind the tree's end.
            QVERIFY(drainEvents());
            QCOMPARE(int(postInstall->state()), int(Idle));
        }
        QVERIFY(drainEvents());
        // Nothing changes it once the tree has ended and gone.
        QCOMPARE(treeContents(installation), asInstalled(versionTwo ? VERSION_2 : VERSION_1));
    }
};

QTEST_GUILESS_MAIN(TestMainTaskSpecification)
#include "tst_maintaskspecification.moc"

#include "configuration.h"
#include "globals.h"
#include "maintaskspecification.h"

#include "eventdrain.h"
#include "qtfiles.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using testsupport::drainEvents;
using testsupport::texts;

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

}  // namespace

class TestMainTaskSpecification : public QObject
{
    Q_OBJECT

private slots:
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
        for (int i = 1; i < task.allTasks().size(); ++i)
            QCOMPARE(int(task.allTasks().at(i)->state()), int(Idle));
        task.reset();
        QCOMPARE(int(task.state()), int(Idle));
        QVERIFY(task.allTasks().isEmpty());
        QVERIFY(task.lists().downloadList.isEmpty());
        QVERIFY(drainEvents());
    }
};

QTEST_GUILESS_MAIN(TestMainTaskSpecification)
#include "tst_maintaskspecification.moc"

// Runs the replacement stage of an update as a process of its own, the way the updater runs it:
// one FileReplaceListTaskSpecification over plain entries whose downloads lie in the work
// directory.
//
//   replace_list_driver INSTALL_DIR WORK_DIR LIST
//
// LIST names one download per line, relative to WORK_DIR; each is installed under the same
// relative name below INSTALL_DIR. The stage's own time (from its start to its end, in the event
// loop) goes to stdout in milliseconds. The exit status is 0 when the stage finished, 1 when it
// did not, 2 on bad arguments.
#include "allocatortuning.h"
#include "configuration.h"
#include "downloadreplacelists.h"
#include "filereplacelisttaskspecification.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    keepFreedMemoryForReuse();
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    Configuration config;
    config.m_installDir = args[1];
    config.m_tempDir = args[2];
    QFile listFile(args[3]);
    if (!listFile.open(QIODevice::ReadOnly | QIODevice::Text))
        return 2;
    QList<ReplaceEntry> entries;
    QTextStream in(&listFile);
    QString line;
    while (in.readLineInto(&line)) {
        if (line.isEmpty())
            continue;
        ReplaceEntry e;
        e.fileName = line;
        entries.append(e);
    }
    QList<DeleteEntry> deletes;

    QElapsedTimer timer;
    auto* task = new FileReplaceListTaskSpecification(&entries, &deletes, &config, nullptr, 1.0);
    const auto end = [&] {
        std::printf("%lld\n", static_cast<long long>(timer.elapsed()));
        app.exit(task->state() == Finished ? 0 : 1);
    };
    QObject::connect(task, &TaskSpecification::finished, end);
    QObject::connect(task, &TaskSpecification::canceled, end);
    QTimer::singleShot(0, task, [&] {
        timer.start();
        task->execute();
    });
    const int status = app.exec();
    delete task;
    return status;
}

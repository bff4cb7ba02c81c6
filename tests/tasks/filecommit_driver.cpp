// Puts staging files in place as the user it was started as (the tests start it through setpriv
// as members and outsiders of an installation's group), under the umask it is given, then takes
// the replacement back or lets it stand, as a replacement stage does at its end:
//   filecommit_driver <umask, octal> <single|batch|batch copying a download> <rollback|commit>
//                     <installation> <downloads> <path relative to the installation>...
// The staging files (or, copying a download, the downloads) are there already. Prints
// state=<each commit task's final state, comma-separated> and records=<each record's op>.
#include "configuration.h"
#include "downloadreplacelists.h"
#include "filecommittaskspecification.h"
#include "filereplacetaskspecification.h"
#include "replacestaging.h"
#include "rollbackdata.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTextStream>

#include <sys/stat.h>

namespace {
// Runs the task to its end.
TaskState run(FileCommitTaskSpecification* task)
{
    QEventLoop loop;
    QObject::connect(task, &TaskSpecification::finished, &loop, &QEventLoop::quit);
    QObject::connect(task, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
    task->execute();
    if (task->state() == Running)
        loop.exec();
    return task->state();
}
}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 7)
        return 64;
    bool octal = false;
    const mode_t mask = mode_t(args[1].toUInt(&octal, 8));
    const QString way = args[2];
    const QString end = args[3];
    if (!octal || (end != "rollback" && end != "commit"))
        return 64;
    ::umask(mask);

    Configuration config;
    config.m_installDir = args[4];
    config.m_tempDir = args[5];
    QList<ReplaceEntry> entries;
    for (int i = 6; i < args.size(); ++i) {
        ReplaceEntry e;
        e.fileName = args[i];
        entries.append(e);
    }

    RollbackDataList list;
    QStringList states;
    QObject owner;
    if (way == "single") {
        for (const ReplaceEntry& e : qAsConst(entries)) {
            const QString dst = installedPath(config.m_installDir, e);
            states << QString::number(int(run(new FileCommitTaskSpecification(
                &list, stagingPathFor(dst), dst, FileReplaceTaskSpecification::isExecutableName(dst), &owner, 0.0))));
        }
    } else if (way == "batch" || way == "batch copying a download") {
        QList<StagedFile> files;
        for (const ReplaceEntry& e : qAsConst(entries)) {
            const QString dst = installedPath(config.m_installDir, e);
            files.append(StagedFile{&e, &config, FileReplaceTaskSpecification::isExecutableName(dst), way != "batch"});
        }
        states << QString::number(int(run(new FileCommitTaskSpecification(&list, files, &owner, 0.0))));
    } else {
        return 64;
    }

    QStringList records;
    for (int i = 0; i < list.size(); ++i)
        records << QString::number(int(list.at(i).op));
    if (end == "rollback")
        list.rollbackAll(nullptr);
    else
        list.commitAll();
    QTextStream(stdout) << "state=" << states.join(',') << "\nrecords=" << records.join(',') << "\n";
    return 0;
}

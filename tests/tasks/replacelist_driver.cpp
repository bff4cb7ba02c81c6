// Runs one replacement stage in a process of its own whose files may not grow beyond a limit, so
// that a test can watch the stage meet a full disk. Arguments: installation directory, work
// directory, file size limit in bytes, then one "fileName|sha512|targetName|patchName" per
// replace entry. The exit status is the stage's final state.

#include "configuration.h"
#include "downloadreplacelists.h"
#include "filereplacelisttaskspecification.h"

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4)
        return 100;

    Configuration config;
    config.m_installDir = args[1];
    config.m_tempDir = args[2];
    QList<ReplaceEntry> entries;
    for (int i = 4; i < args.size(); ++i) {
        const QStringList f = args[i].split('|');
        if (f.size() != 4)
            return 101;
        ReplaceEntry e;
        e.fileName = f[0];
        e.sha512 = f[1];
        e.targetName = f[2];
        e.patchName = f[3];
        entries.append(e);
    }
    QList<DeleteEntry> deletes;

    // A write past the limit then fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = rlim_t(args[3].toULongLong());
    const struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
        return 102;

    FileReplaceListTaskSpecification task(&entries, &deletes, &config, nullptr, 1.0);
    QObject::connect(&task, &TaskSpecification::message, [](const QString& text) {
        std::printf("%s\n", qPrintable(text));
        std::fflush(stdout);
    });
    QObject::connect(&task, &TaskSpecification::finished, [&] { app.exit(int(task.state())); });
    QObject::connect(&task, &TaskSpecification::canceled, [&] { app.exit(int(task.state())); });
    QTimer::singleShot(0, &task, [&] { task.execute(); });
    return app.exec();
}

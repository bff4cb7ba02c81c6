// Runs the download stage of an update as a process of its own, the way the updater runs it: one
// DownloadFileListTaskSpecification over the engine's kind of network manager (no proxy), with
// the engine's once-a-second progress poll, each file checked against its SHA-512 digest.
//
//   download_list_driver [--thread-times] BASE_URL VERSION LIST WORK_DIR [STREAMS]
//
// LIST has one line per file: "<sha512 hex> <size> <directory on the server> <file name>"; a file
// is fetched from BASE_URL/VERSION/<directory>/<file name> into WORK_DIR/<file name>. The exit
// status is 0 when every file arrived and matched its digest, 1 otherwise, 2 on bad arguments.
// --thread-times prints the CPU time of each of the process's threads at the end (to stderr), so
// that a profile can tell which thread a change relieved.
#include "allocatortuning.h"
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadreplacelists.h"
#include "globals.h"
#include "listfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr int PROGRESS_POLL_MS = 1000;

bool readList(const QString& path, QList<DownloadEntry>* list)
{
    QVector<ListedFile> files;
    if (!readFileList(path, &files))
        return false;
    for (const ListedFile& listed : files) {
        DownloadEntry entry;
        entry.sha512 = listed.sha512;
        entry.size = listed.size;
        entry.remoteDir = listed.remoteDir;
        entry.fileName = listed.fileName;
        list->append(entry);
    }
    return true;
}

// User and system seconds of every thread of this process, from /proc.
void printThreadTimes()
{
    const double ticks = double(sysconf(_SC_CLK_TCK));
    const QStringList tasks = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& tid : tasks) {
        QFile stat("/proc/self/task/" + tid + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The name is in parentheses and may hold spaces; the fields after it are numbered from 3.
        const int close = line.lastIndexOf(')');
        const QByteArray name = line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1);
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 13)
            continue;
        std::fprintf(stderr, "thread %-16s user %.2f s sys %.2f s\n", name.constData(), fields[11].toDouble() / ticks,
                     fields[12].toDouble() / ticks);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // As the updater's main does.
    keepFreedMemoryForReuse();
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const bool threadTimes = args.removeAll("--thread-times") > 0;
    if (args.size() < 5 || args.size() > 6) {
        std::fprintf(stderr, "usage: %s [--thread-times] BASE_URL VERSION LIST WORK_DIR [STREAMS]\n", argv[0]);
        return 2;
    }
    // The updater writes its debug lines only when its log is switched on; off is the default.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});

    QList<DownloadEntry> list;
    if (!readList(args[3], &list)) {
        std::fprintf(stderr, "cannot read the list %s\n", qPrintable(args[3]));
        return 2;
    }
    setDownloadBaseUrl(args[1]);
    Configuration config;
    config.m_version = args[2].toInt();
    config.m_tempDir = args[4];
    if (args.size() == 6)
        config.m_streams = args[5].toInt();

    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    DownloadFileListTaskSpecification task(&list, &manager, &config, nullptr, 1.0);
    QObject::connect(&task, &TaskSpecification::finished, &app, &QCoreApplication::quit);
    QObject::connect(&task, &TaskSpecification::canceled, &app, &QCoreApplication::quit);
    QObject::connect(&task, &TaskSpecification::message, [](const QString& text) {
        if (text.startsWith("Signature check failed") || text.startsWith("Unable to"))
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&task] {
        quint64 received = 0, total = 0, delta = 0;
        bool active = false;
        task.getDownloadProgress(&received, &total, &delta, &active);
    });
    poll.start(PROGRESS_POLL_MS);

    task.execute();
    if (task.state() == Running)
        app.exec();
    QThreadPool::globalInstance()->waitForDone();
    if (threadTimes)
        printThreadTimes();
    return task.state() == Finished ? 0 : 1;
}

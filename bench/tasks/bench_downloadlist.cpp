// The download list over loopback: 200 files / 500 MB from the local test server with six
// parallel downloads (each checked against its SHA-512), against curl fetching the same URLs
// with the same parallelism. Run from the build tree with UPDATE_SOURCE_DIR set:
//   UPDATE_SOURCE_DIR=<source> bench/tasks/bench_downloadlist
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadreplacelists.h"
#include "faultserver.h"
#include "globals.h"

#include "fileutil.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Every fixture size below comes from FILES and FILE_SIZE, and so does the byte count given to the
// benchmark.
constexpr int FILES = 200;
constexpr int FILE_SIZE = 2500 * 1000;  // 200 x 2.5 MB = 500 MB
// This is both the directory under srv/ that holds the files and config.m_version, so the task
// asks for paths below 3/, and so does curl.
constexpr int VERSION = 3;
// This one count feeds both config.m_streams and curl's --parallel-max, so both sides run the same
// number of transfers at once.
constexpr int STREAMS = 6;

// The temporary directory lives for the whole run and holds the server's tree; main deletes it
// only after the server.
QTemporaryDir* g_Root = nullptr;
FaultServer* g_Server = nullptr;
// Every iteration reuses these entries; the task is given a pointer to them, so they must outlive
// each task.
QList<DownloadEntry> g_List;

// Runs once before any benchmark: it writes the files, records their digests and sizes, and starts
// the server over them.
void makeFiles()
{
    g_Root = new QTemporaryDir;
    const std::vector<uint8_t> base = testsupport::randomBytes(size_t(FILE_SIZE), 1);
    QByteArray data(reinterpret_cast<const char*>(base.data()), int(base.size()));
    for (int i = 0; i < FILES; ++i) {
        // Overwrites the first sizeof(int) bytes with the index, so one random buffer gives 200
        // different contents and digests.
        memcpy(data.data(), &i, sizeof i);
        const QString name = QString("f%1.bin").arg(i);
        // For example i = 7 gives <root>/srv/3/data/f7.bin; the server is rooted at srv, so the
        // file's URL path is 3/data/f7.bin.
        const QString path = QString("%1/srv/%2/data/%3").arg(g_Root->path()).arg(VERSION).arg(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
            qFatal("cannot write fixture");
        DownloadEntry e;
        e.remoteDir = "data";
        e.fileName = name;
        // The digest is taken over the exact bytes just written, so a whole download always
        // matches.
        e.sha512 = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
        e.size = data.size();
        g_List << e;
    }
    g_Server = new FaultServer(g_Root->path() + "/srv");
    if (!g_Server->isRunning())
        qFatal("server did not start");
    // Both benchmarks build their URLs from this global, so the task and curl hit the same server.
    g_downloadBaseUrl = g_Server->baseUrl();
}

// Each iteration gets a new work directory and network manager, so no earlier download is reused
// or resumed.
void BM_DownloadList(benchmark::State& state)
{
    for (auto _ : state) {
        QTemporaryDir work;
        Configuration config;
        config.m_tempDir = work.path();
        config.m_version = VERSION;
        config.m_streams = STREAMS;
        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy::NoProxy);
        DownloadFileListTaskSpecification task(&g_List, &manager, &config, nullptr, 0.4);
        QEventLoop loop;
        QObject::connect(&task, &TaskSpecification::finished, &loop, &QEventLoop::quit);
        QObject::connect(&task, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
        // If execute() already ended the task, finished was emitted before the loop existed;
        // entering the loop then would never return.
        task.execute();
        if (task.state() == Running)
            loop.exec();
        if (task.state() != Finished)
            state.SkipWithError("download list failed");
        // Waits for any work the task left on the global pool before `work` is removed at the end
        // of the iteration.
        QThreadPool::globalInstance()->waitForDone();
    }
    // Each iteration counts 200 × 2,500,000 = 500,000,000 bytes.
    state.SetBytesProcessed(state.iterations() * qint64(FILES) * FILE_SIZE);
}

// The baseline runs one curl process over all 200 URLs, each followed by its -o path, and checks
// no digests; --fail turns an HTTP error into a non-zero exit.
void BM_Curl(benchmark::State& state)
{
    for (auto _ : state) {
        QTemporaryDir work;
        QStringList args{"-s", "--fail", "--parallel", "--parallel-max", QString::number(STREAMS), "--noproxy", "*"};
        for (const DownloadEntry& e : qAsConst(g_List))
            args << QString("%1%2/data/%3").arg(g_downloadBaseUrl).arg(VERSION).arg(e.fileName) << "-o"
                 << work.path() + "/" + e.fileName;
        QProcess p;
        p.start("curl", args);
        if (!p.waitForFinished(-1) || p.exitCode() != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * qint64(FILES) * FILE_SIZE);
}

}  // namespace

// Real time is measured because the work runs in other threads and in a child process; three fixed
// iterations keep the 500 MB runs short.
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv)
{
    // The application object must exist before the server and the network managers are made.
    QCoreApplication app(argc, argv);
    // Every Qt message is dropped so that the benchmark's table is all that is printed.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    makeFiles();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    delete g_Server;
    delete g_Root;
    return 0;
}

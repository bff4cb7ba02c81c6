// The planner over a synthetic installation (2000 files, 1 GB, all up to date so every file is
// hashed) against sha512sum over the same files (one process, and six at a time) and against
// OpenSSL's one-core SHA-512 rate over memory. Run from the build tree:  bench/tasks/bench_planner
#include "configuration.h"
#include "downloadreplacelists.h"
#include "makedownloadreplacelistfunc.h"

#include "fileutil.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <sys/resource.h>

namespace {

constexpr int FILES = 2000;
constexpr qint64 FILE_SIZE = 512 * 1024;  // 2000 x 512 KiB = 1000 MiB

// Removing the two temporary directories when g_Inst is deleted deletes the whole fixture.
struct Installation
{
    QTemporaryDir install;
    QTemporaryDir work;
    // The paths here are relative to install; sha512sum gets them as arguments and runs in that
    // directory.
    QStringList files;
};

Installation* g_Inst = nullptr;

// Writes 2000 files spread over d0 to d39 by i % 40, so file 41 goes to d1/file41.bin. The work
// directory's ini lists each one under [bin] as "rel=<sha512 hex>::<size>".
void makeInstallation()
{
    g_Inst = new Installation;
    QString ini = "[bin]\n";
    const std::vector<uint8_t> base = testsupport::randomBytes(size_t(FILE_SIZE), 1);
    QByteArray data(reinterpret_cast<const char*>(base.data()), int(base.size()));
    for (int i = 0; i < FILES; ++i) {
        const QString rel = QString("d%1/file%2.bin").arg(i % 40).arg(i);
        memcpy(data.data(), &i, sizeof i);  // every file distinct
        QDir().mkpath(QFileInfo(g_Inst->install.path() + "/" + rel).path());
        QFile f(g_Inst->install.path() + "/" + rel);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
            qFatal("cannot write fixture");
        g_Inst->files << rel;
        const QByteArray sha = QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex();
        // For example "d1/file41.bin=<hex>::524288"; because it lists the digest of exactly what
        // was written, the planner should find nothing to replace.
        ini += rel + "=" + QString::fromLatin1(sha) + "::" + QString::number(data.size()) + "\n";
    }
    QFile f(g_Inst->work.path() + "/qf3_client_linux_x86.ini");
    if (!f.open(QIODevice::WriteOnly) || f.write(ini.toUtf8()) < 0)
        qFatal("cannot write product ini");
}

// ru_maxrss is the peak resident size in KiB on Linux, not the current size, so a difference of
// two readings shows only how far the peak rose.
long maxRssKiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Each iteration builds a new plan through a shared pointer. A failed run, or any file the planner
// wants replaced, means the fixture is wrong, not that the planner is slow.
void BM_Planner(benchmark::State& state)
{
    Configuration config;
    config.m_clientUpdate = 1;
    config.m_tempDir = g_Inst->work.path();
    config.m_installDir = g_Inst->install.path();
    // This is read after the fixture was built, so maxRssGrowthKiB is 0 unless the planner pushes
    // the peak above what setup already reached.
    const long rssBefore = maxRssKiB();
    for (auto _ : state) {
        const auto plan = std::make_shared<DownloadReplaceLists>();
        DownloadReplaceLists& lists = *plan;
        MakeDownloadReplaceListFunc func(&config, plan);
        if (!func.run() || !lists.replaceList.isEmpty())
            state.SkipWithError("plan not empty: fixture broken");
    }
    // Each iteration counts 2000 × 524,288 = 1,048,576,000 bytes.
    state.SetBytesProcessed(state.iterations() * FILES * FILE_SIZE);
    state.counters["maxRssGrowthKiB"] = double(maxRssKiB() - rssBefore);
}

void BM_Sha512sum(benchmark::State& state)
{
    for (auto _ : state) {
        QProcess p;
        p.setWorkingDirectory(g_Inst->install.path());
        // The digests are discarded; only the time spent reading and hashing is measured.
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start("sha512sum", g_Inst->files);
        if (!p.waitForFinished(-1) || p.exitCode() != 0)
            state.SkipWithError("sha512sum failed");
    }
    state.SetBytesProcessed(state.iterations() * FILES * FILE_SIZE);
}

// sha512sum over the same files, six processes at a time (as many as the planner reads at once).
void BM_Sha512sumSixAtATime(benchmark::State& state)
{
    for (auto _ : state) {
        QProcess p;
        p.setWorkingDirectory(g_Inst->install.path());
        p.setStandardOutputFile(QProcess::nullDevice());
        // The file names become the script's positional parameters ("sh" fills $0). printf puts
        // one name on each line, and xargs hands them out 50 at a time, so 40 batches run with up
        // to 6 sha512sum processes at once.
        p.start("sh", QStringList{"-c", "printf '%s\\n' \"$@\" | xargs -P 6 -n 50 sha512sum", "sh"} + g_Inst->files);
        if (!p.waitForFinished(-1) || p.exitCode() != 0)
            state.SkipWithError("sha512sum failed");
    }
    state.SetBytesProcessed(state.iterations() * FILES * FILE_SIZE);
}

// The ceiling: OpenSSL's SHA-512 on one core over data already in memory.
void BM_OpenSslMemory(benchmark::State& state)
{
    // One 512 KiB buffer is hashed 2000 times, so the rate has no file I/O in it.
    const std::vector<uint8_t> data = testsupport::randomBytes(size_t(FILE_SIZE), 2);
    unsigned char out[64];
    unsigned int len = 0;
    for (auto _ : state) {
        for (int i = 0; i < FILES; ++i)
            EVP_Digest(data.data(), data.size(), out, &len, EVP_sha512(), nullptr);
        // Keeps the compiler from dropping the digest loop, whose result is otherwise never read.
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * FILES * FILE_SIZE);
}

}  // namespace

// The benchmarks run in the order they are registered here.
BENCHMARK(BM_OpenSslMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sha512sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sha512sumSixAtATime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Planner)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Debug categories are switched off and every other message is dropped, so only the
    // benchmark's table is printed.
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    qSetMessagePattern("");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    makeInstallation();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    delete g_Inst;
    return 0;
}

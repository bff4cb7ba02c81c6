// Root's check of an installation of 100,000 files in 1,000 directories (100 each, two levels),
// as root's run makes it before anything else: every directory's and file's status, ACLs where
// the group bits let them write. Files 0644 (no ACL read) and 0664 (root's umask 002: an ACL read
// for each). Warm cache. Run as root from the build tree:  bench/rootcheck/bench_rootonlytree
#include "rootonlytree.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int DIRS = 1000;
constexpr int FILES_PER_DIR = 100;

// The tree with its files in fileMode, made once per mode.
QString installation(mode_t fileMode)
{
    static QTemporaryDir* trees[2] = {};
    QTemporaryDir*& dir = trees[fileMode == 0664 ? 1 : 0];
    if (dir)
        return dir->path();
    dir = new QTemporaryDir;
    const QByteArray top = QFile::encodeName(dir->path());
    ::chmod(top.constData(), 0755);
    for (int d = 0; d < DIRS; ++d) {
        const QByteArray sub = top + "/g" + QByteArray::number(d % 10) + "/d" + QByteArray::number(d);
        QDir().mkpath(QFile::decodeName(sub));
        for (int f = 0; f < FILES_PER_DIR; ++f) {
            const QByteArray name = sub + "/file" + QByteArray::number(f) + ".bin";
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, "x", 1) != 1 || ::fchmod(fd, fileMode) != 0)
                qFatal("cannot write the tree");
            ::close(fd);
        }
    }
    return dir->path();
}

void BM_RootCheck(benchmark::State& state)
{
    const mode_t fileMode = mode_t(state.range(0));
    const QString tree = installation(fileMode);
    for (auto _ : state) {
        RootOnlyTree check;
        const OtherWriter other = check.tree(tree);
        if (other.kind != OtherWriter::Kind::None) {
            state.SkipWithError(qPrintable("the tree is not root's alone (run as root): " + other.path));
            break;
        }
    }
    state.counters["entries"] = DIRS * (FILES_PER_DIR + 1);
    state.counters["per_entry"] =
        benchmark::Counter(double(DIRS * (FILES_PER_DIR + 1)),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RootCheck)->Arg(0644)->Arg(0664)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

// Disassembly of large real executables: probing and disassembling (ParseExecutable), then
// encoding, as the patch path does for each old element. Inputs are files installed by the
// project's package list; BINPATCH_BENCH_INPUTS (colon-separated paths) adds more.
//
// Two ways of timing the same work:
//   Disassemble/NAME, DisassembleEncode/NAME: each iteration in a fresh child process, on the
//     file mapped and read once (the applier maps the old file and checks its CRC before it
//     disassembles), so that every buffer is new memory the kernel must fault in and zero, as in
//     a real apply. This is the figure to compare with an apply.
//   ...Warm/NAME: many iterations in one process on a vector. From the second iteration on, the
//     allocator hands back memory the first one already faulted in, so these runs leave out the
//     page faults that take a large share of an apply's time (a third or more on a virtual
//     machine); they measure the engine's own instructions only.
//
// Reports bytes per second, the instruction count and the peak resident memory (of the child
// for the fresh runs, of this process for the warm ones).

#include "encodedprogram.h"
#include "executabledetection.h"
#include "instructionprogram.h"
#include "mappedfile.h"
#include "patchcrc.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace binpatch;

namespace {

std::vector<uint8_t> readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double peakRssMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Parses (and encodes) once; the instruction count, or -1 when a step fails.
long long parseOnce(const uint8_t* data, uint32_t size, bool encode)
{
    InstructionProgram* program = nullptr;
    if (ParseExecutable(data, size, &program) != STATUS_OK)
        return -1;
    const long long instructions = static_cast<long long>(program->instructions().count());
    bool ok = true;
    if (encode) {
        EncodedProgram* encoded = nullptr;
        ok = TrimProgramLabels(program) == STATUS_OK && EncodeProgram(program, &encoded) == STATUS_OK;
        FreeEncodedProgram(encoded);
    }
    FreeInstructionProgram(program);
    return ok ? instructions : -1;
}

struct ChildResult
{
    double seconds = 0;
    long long instructions = -1;
};

// One parse in a child process that has touched nothing of the engine's memory before.
bool parseInChild(const std::string& path, bool encode, ChildResult* result, double* peakMb)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        ChildResult r;
        MappedFile file;
        file.OpenAndMap(path);
        if (file.IsMapped()) {
            // The applier's CRC check reads the whole old file before it disassembles.
            benchmark::DoNotOptimize(PatchCrc(file.MappedData(), file.MappedLength()));
            const auto start = std::chrono::steady_clock::now();
            r.instructions = parseOnce(file.MappedData(), file.MappedLength(), encode);
            r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        const ssize_t written = write(fds[1], &r, sizeof r);
        _exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fds[1]);
    const ssize_t got = read(fds[0], result, sizeof *result);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return false;
    *peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return got == static_cast<ssize_t>(sizeof *result) && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        result->instructions >= 0;
}

void BM_Fresh(benchmark::State& state, std::string path, bool encode)
{
    MappedFile probe;
    probe.OpenAndMap(path);
    if (!probe.IsMapped()) {
        state.SkipWithError(("cannot map " + path).c_str());
        return;
    }
    const double megabytes = static_cast<double>(probe.MappedLength()) / (1024.0 * 1024.0);
    const int64_t size = probe.MappedLength();
    probe.CloseMapping();
    ChildResult result;
    double peakMb = 0;
    for (auto _ : state) {
        if (!parseInChild(path, encode, &result, &peakMb)) {
            state.SkipWithError("parsing in a child process failed");
            return;
        }
        state.SetIterationTime(result.seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["input_MB"] = megabytes;
    state.counters["instructions"] = static_cast<double>(result.instructions);
    state.counters["peak_rss_MB"] = peakMb;
}

void BM_Warm(benchmark::State& state, std::string path, bool encode)
{
    const std::vector<uint8_t> data = readAll(path);
    if (data.empty()) {
        state.SkipWithError(("cannot read " + path).c_str());
        return;
    }
    long long instructions = 0;
    for (auto _ : state) {
        instructions = parseOnce(data.data(), static_cast<uint32_t>(data.size()), encode);
        if (instructions < 0) {
            state.SkipWithError("parsing failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["input_MB"] = static_cast<double>(data.size()) / (1024.0 * 1024.0);
    state.counters["instructions"] = static_cast<double>(instructions);
    state.counters["peak_rss_MB"] = peakRssMb();
}

int registerInputs()
{
    std::vector<std::string> inputs = {
        "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus",  // ELF64, ~35 MB
        "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll",  // PE32+
    };
    if (const char* extra = std::getenv("BINPATCH_BENCH_INPUTS")) {
        std::string list = extra;
        size_t from = 0;
        while (from <= list.size()) {
            const size_t colon = list.find(':', from);
            const std::string item = list.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
            if (!item.empty())
                inputs.push_back(item);
            if (colon == std::string::npos)
                break;
            from = colon + 1;
        }
    }
    for (const std::string& path : inputs) {
        const std::string name = path.substr(path.find_last_of('/') + 1);
        for (const bool encode : {false, true}) {
            const std::string kind = encode ? "DisassembleEncode" : "Disassemble";
            benchmark::RegisterBenchmark((kind + "/" + name).c_str(), BM_Fresh, path, encode)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((kind + "Warm/" + name).c_str(), BM_Warm, path, encode)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return 0;
}

const int registered = registerInputs();

}  // namespace

BENCHMARK_MAIN();

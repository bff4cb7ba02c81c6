// Disassembly of large real executables: probing and disassembling (ParseExecutable), then
// encoding, as the patch path does for each old element. Inputs are files installed by the
// project's package list; BINPATCH_BENCH_INPUTS (colon-separated paths) adds more.
//
// Reports bytes per second, the instruction count and the process's peak resident memory.

#include "encodedprogram.h"
#include "executabledetection.h"
#include "instructionprogram.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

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

void BM_ParseExecutable(benchmark::State& state, std::string path, bool encode)
{
    const std::vector<uint8_t> data = readAll(path);
    if (data.empty()) {
        state.SkipWithError(("cannot read " + path).c_str());
        return;
    }
    size_t instructions = 0;
    for (auto _ : state) {
        InstructionProgram* program = nullptr;
        if (ParseExecutable(data.data(), static_cast<uint32_t>(data.size()), &program) != STATUS_OK) {
            state.SkipWithError("ParseExecutable failed");
            return;
        }
        instructions = program->instructions().count();
        if (encode) {
            EncodedProgram* encoded = nullptr;
            if (TrimProgramLabels(program) != STATUS_OK || EncodeProgram(program, &encoded) != STATUS_OK) {
                state.SkipWithError("encoding failed");
                FreeInstructionProgram(program);
                return;
            }
            FreeEncodedProgram(encoded);
        }
        FreeInstructionProgram(program);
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
        benchmark::RegisterBenchmark(("Disassemble/" + name).c_str(), BM_ParseExecutable, path, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("DisassembleEncode/" + name).c_str(), BM_ParseExecutable, path, true)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int registered = registerInputs();

}  // namespace

BENCHMARK_MAIN();

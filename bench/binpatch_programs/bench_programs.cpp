// Program pipeline at executable scale: building an instruction program (pushes and label
// lookups), numbering, encoding, writing the streams, reading them back and assembling.
// The "peak_rss_MiB" counter is the process's peak resident size; run one benchmark per
// process (run-bench.sh) to read it per stage.

#include "programgenerator.h"

#include "bytesink.h"
#include "bytesinkset.h"
#include "bytesourceset.h"
#include "encodedprogram.h"
#include "instructionprogram.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <random>
#include <vector>

using namespace binpatch;

namespace {

// ru_maxrss is in kilobytes on Linux, so this gives MiB. It is the peak over the process's life so
// far, which includes the cached pipelines and any earlier benchmark.
double peakRssMiB()
{
    struct rusage usage
    { };
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// About 11 million instructions over some 50 MB of region bytes.
constexpr size_t kGeneratorItems = 4500000;

// Each stage's input, built once so that a benchmark times only its own stage against the products
// of the others.
struct Pipeline
{
    programtest::GeneratedProgram generated;
    std::unique_ptr<EncodedProgram> encoded;
    std::vector<uint8_t> flat;
    // The assembled size; the ensemble patch reserves its output from the patch's size hint, so
    // the benchmarks reserve the same.
    size_t outputSize = 0;
};

// Builds the pipeline for kind on first use and keeps it for the process: a generated program
// (first argument 42, 4.5 million items, with a relocation table), label indexes assigned and
// labels trimmed, then encoded, saved and flattened, and assembled once to learn outputSize.
// Statuses are not checked here. Every caller calls this before its timed loop, so the build is
// never timed.
Pipeline& pipeline(ExecutableKind kind)
{
    static std::unique_ptr<Pipeline> cached[8];
    // kind indexes the cache directly, so it must be below 8.
    std::unique_ptr<Pipeline>& p = cached[kind];
    if (!p) {
        p = std::make_unique<Pipeline>();
        programtest::GeneratorOptions options;
        options.items = kGeneratorItems;
        options.relocationTable = true;
        p->generated = programtest::generateProgram(42, kind, options);
        p->generated.program->AssignLabelIndexes();
        TrimProgramLabels(p->generated.program.get());
        EncodedProgram* encoded = nullptr;
        EncodeProgram(p->generated.program.get(), &encoded);
        p->encoded.reset(encoded);
        ByteSinkSet set;
        ByteSink flat;
        SaveEncodedProgram(encoded, &set);
        set.FlattenTo(&flat);
        p->flat.assign(flat.data(), flat.data() + flat.length());
        ByteSink out;
        AssembleProgram(p->encoded.get(), &out);
        p->outputSize = out.length();
    }
    return *p;
}

void setCounters(benchmark::State& state, const Pipeline& p)
{
    state.counters["instructions"] = static_cast<double>(p.generated.program->instructions().count());
    state.counters["region_MB"] = static_cast<double>(p.generated.image.size()) / 1e6;
    state.counters["streams_MB"] = static_cast<double>(p.flat.size()) / 1e6;
    state.counters["peak_rss_MiB"] = peakRssMiB();
    // For every stage the bytes processed are the generated region's size, so rates compare across
    // stages even though each stage reads different data.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.generated.image.size()));
}

// Ten million pushes: literal bytes, byte runs, rel32 and abs32 references to 500k targets.
void BM_BuildProgram(benchmark::State& state)
{
    // i % 5 picks the push: 0 and 1 push a single byte, 2 an 8-byte run of 0x90, 3 a rel32 and 4
    // an abs32, so there are two million of each reference kind. Targets are 0x1000 plus 4 times a
    // number below 500000 (rng() % 500000 == 3 gives 0x100C), which caps the labels at 500k per
    // kind.
    constexpr size_t kInstructions = 10000000;
    std::mt19937 rng(1);
    std::vector<uint32_t> targets(kInstructions);
    for (uint32_t& t : targets)
        t = 0x1000 + (rng() % 500000) * 4;
    std::vector<uint8_t> data(64, 0x90);
    size_t labels = 0;
    for (auto _ : state) {
        // A fresh program per iteration, so both building and destroying it are timed.
        InstructionProgram program(EXE_WIN_32_X86);
        program.PushOrigin(0x1000);
        for (size_t i = 0; i < kInstructions; ++i) {
            switch (i % 5) {
            case 0:
            case 1:
                program.PushByte(static_cast<uint8_t>(i));
                break;
            case 2:
                program.PushByteRun(data.data(), 8);
                break;
            case 3:
                program.PushRel32(program.FindOrMakeRel32Label(targets[i]));
                break;
            default:
                program.PushAbs32(program.FindOrMakeAbs32Label(targets[i]));
                break;
            }
        }
        program.AssignLabelIndexes();
        // Labels created by the FindOrMake calls, counted for the last iteration.
        labels = program.rel32Labels().size() + program.abs32Labels().size();
        benchmark::DoNotOptimize(program.instructions().count());
    }
    state.counters["instructions"] = static_cast<double>(kInstructions);
    state.counters["labels"] = static_cast<double>(labels);
    state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_BuildProgram)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Encode(benchmark::State& state)
{
    Pipeline& p = pipeline(static_cast<ExecutableKind>(state.range(0)));
    for (auto _ : state) {
        EncodedProgram* encoded = nullptr;
        // Re-encodes the cached program, already numbered and trimmed; freeing the result is timed
        // too.
        EncodeProgram(p.generated.program.get(), &encoded);
        FreeEncodedProgram(encoded);
    }
    setCounters(state, p);
}

void BM_WriteStreams(benchmark::State& state)
{
    Pipeline& p = pipeline(static_cast<ExecutableKind>(state.range(0)));
    for (auto _ : state) {
        ByteSinkSet set;
        ByteSink flat;
        SaveEncodedProgram(p.encoded.get(), &set);
        set.FlattenTo(&flat);
        benchmark::DoNotOptimize(flat.length());
    }
    setCounters(state, p);
}

void BM_ReadStreams(benchmark::State& state)
{
    Pipeline& p = pipeline(static_cast<ExecutableKind>(state.range(0)));
    for (auto _ : state) {
        ByteSourceSet sources;
        // Parses the flattened bytes that pipeline() saved once.
        sources.InitFromBuffer(p.flat.data(), p.flat.size());
        EncodedProgram* program = nullptr;
        if (LoadEncodedProgram(&sources, &program) != STATUS_OK)
            state.SkipWithError("load failed");
        FreeEncodedProgram(program);
    }
    setCounters(state, p);
}

void BM_Assemble(benchmark::State& state)
{
    Pipeline& p = pipeline(static_cast<ExecutableKind>(state.range(0)));
    for (auto _ : state) {
        // Loading, reserving and freeing run with the timer paused, so only AssembleProgram is
        // measured.
        state.PauseTiming();
        ByteSourceSet sources;
        sources.InitFromBuffer(p.flat.data(), p.flat.size());
        EncodedProgram* program = nullptr;
        LoadEncodedProgram(&sources, &program);
        ByteSink out;
        out.ReserveBytes(p.outputSize);
        state.ResumeTiming();
        if (AssembleProgram(program, &out) != STATUS_OK)
            state.SkipWithError("assembly failed");
        benchmark::DoNotOptimize(out.length());
        state.PauseTiming();
        FreeEncodedProgram(program);
        state.ResumeTiming();
    }
    setCounters(state, p);
}

// The whole path an element takes through a patch: encode, write, read, assemble.
void BM_Pipeline(benchmark::State& state)
{
    Pipeline& p = pipeline(static_cast<ExecutableKind>(state.range(0)));
    for (auto _ : state) {
        EncodedProgram* encoded = nullptr;
        EncodeProgram(p.generated.program.get(), &encoded);
        ByteSinkSet set;
        ByteSink flat;
        SaveEncodedProgram(encoded, &set);
        FreeEncodedProgram(encoded);
        set.FlattenTo(&flat);
        ByteSourceSet sources;
        // Reads back this iteration's own flattened bytes, not the cached ones, so every step of
        // the path is timed.
        sources.InitFromBuffer(flat.data(), flat.length());
        EncodedProgram* program = nullptr;
        LoadEncodedProgram(&sources, &program);
        ByteSink out;
        out.ReserveBytes(p.outputSize);
        if (AssembleProgram(program, &out) != STATUS_OK)
            state.SkipWithError("assembly failed");
        FreeEncodedProgram(program);
        benchmark::DoNotOptimize(out.length());
    }
    setCounters(state, p);
}

// Each stage runs for 32-bit ELF x86 and ARM with three iterations, so the cache only ever builds
// those two kinds.
#define PROGRAM_BENCH(fn)                                                                                              \
    BENCHMARK(fn)->Arg(EXE_ELF_32_X86)->Arg(EXE_ELF_32_ARM)->Unit(benchmark::kMillisecond)->Iterations(3)
PROGRAM_BENCH(BM_Encode);
PROGRAM_BENCH(BM_WriteStreams);
PROGRAM_BENCH(BM_ReadStreams);
PROGRAM_BENCH(BM_Assemble);
PROGRAM_BENCH(BM_Pipeline);

}  // namespace

BENCHMARK_MAIN();

// Throughput of the engine's two hot readers on real files of several MB, next to the tools
// of the same job: ReadLzma2Block against `xz -d --format=raw`, ApplyBsdiffPatch against
// Debian's `bspatch`.
//
//   bench_binpatch [benchmark flags]            run the benchmarks (inputs made in a temp dir)
//   bench_binpatch --prepare DIR                write the inputs into DIR and exit
//   bench_binpatch --read-lzma2 BLOCK OUT       decode one block file into OUT (for peak memory)
//   bench_binpatch --apply-bsdiff OLD PATCH OUT apply one sub-patch file (for peak memory)

#include "bsdiff.h"
#include "bytesink.h"
#include "bytesource.h"
#include "lzma2block.h"
#include "mappedfile.h"
#include "writewholefile.h"

#include "fileutil.h"
#include "tempdir.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

using namespace binpatch;
using testsupport::Bytes;

namespace {

// A real shared library as the old file; the new file is the same library after the kind of
// changes a rebuild makes: shifted addresses in many places, inserted and removed code.
const char* const kOldCandidates[] = {"/usr/lib/x86_64-linux-gnu/libQt5Gui.so.5.15.8",
                                      "/usr/lib/x86_64-linux-gnu/libQt5Widgets.so.5.15.8",
                                      "/usr/lib/x86_64-linux-gnu/libQt5Core.so.5.15.8"};

// Builds the new file in one pass: each byte whose index is a multiple of 1531 gets 8 added
// (wrapping in uint8_t, so 0xFA becomes 0x02); after each index with i % 400009 == 200000 (200000,
// 600009, ...) 3000 noise bytes are inserted; after each index with i % 700001 == 350000, 2000 old
// bytes are dropped, unless too few remain.
Bytes makeNewVersion(const Bytes& old)
{
    Bytes out;
    out.reserve(old.size() + 64 * 1024);
    const Bytes noise = testsupport::randomBytes(1 << 16, 77);
    size_t n = 0;
    for (size_t i = 0; i < old.size(); ++i) {
        uint8_t b = old[i];
        if (i % 1531 == 0)
            b = uint8_t(b + 8);  // an address moved by a few bytes
        out.push_back(b);
        if (i % 400009 == 200000) {  // new code
            out.insert(out.end(), noise.begin() + n, noise.begin() + n + 3000);
            // Wrapping the start modulo 62536 (65536 - 3000) keeps n + 3000 inside the pool: after
            // 60000 the next start is 63000 % 62536 = 464.
            n = (n + 3000) % (noise.size() - 3000);
        }
        // With the loop's ++i the next byte read is i + 2001, so exactly the 2000 bytes after the
        // current one are left out, and none of them gets the +8 change or an insertion.
        if (i % 700001 == 350000 && i + 2000 < old.size())
            i += 2000;  // removed code
    }
    return out;
}

bool prepare(const std::string& dir)
{
    std::string oldPath;
    for (const char* c : kOldCandidates) {
        if (testsupport::fileExists(c)) {
            oldPath = c;
            break;
        }
    }
    if (oldPath.empty()) {
        std::fprintf(stderr, "no input library found\n");
        return false;
    }
    const Bytes old = testsupport::readFile(oldPath);
    const Bytes nw = makeNewVersion(old);
    testsupport::writeFile(dir + "/old", old);
    testsupport::writeFile(dir + "/new", nw);

    // LZMA2: xz makes the raw stream; the block wraps it with xz's 8 MiB dictionary property.
    if (testsupport::runCommand("xz --format=raw --lzma2=preset=6 -c " + dir + "/new > " + dir + "/new.raw") != 0)
        return false;
    const Bytes raw = testsupport::readFile(dir + "/new.raw");
    ByteSink block;
    const uint8_t property = 22;  // 8 MiB
    // Block layout: one dictionary-property byte, the decoded size as a varint, then the raw
    // stream unchanged; the size is cut to 32 bits.
    block.WriteBytes(&property, 1);
    block.WriteVarint(uint32_t(nw.size()));
    block.WriteBytes(raw.data(), raw.size());
    testsupport::writeFile(dir + "/new.block", Bytes(block.data(), block.data() + block.length()));

    // Methods 0 and 1 give patch0 and patch1, which the bsdiff benchmarks pick with range(0).
    for (int method : {0, 1}) {
        ByteSource oldSource(old.data(), old.size()), newSource(nw.data(), nw.size());
        ByteSink patch;
        if (!CreateBsdiffPatch(&oldSource, &newSource, &patch, false, BsdiffCompression(method)))
            return false;
        testsupport::writeFile(dir + "/patch" + std::to_string(method),
                               Bytes(patch.data(), patch.data() + patch.length()));
    }
    return testsupport::runCommand("bsdiff " + dir + "/old " + dir + "/new " + dir + "/patch.bsdiff") == 0;
}

// State shared by all benchmarks; ok stays false unless prepare succeeded, and only then are the
// buffers filled.
struct Inputs
{
    testsupport::TempDir dir;
    Bytes old, nw, block, patch0, patch1;
    bool ok = false;
};

Inputs& inputs()
{
    // Runs once, on the first call from whichever benchmark comes first. The object is never
    // deleted, so dir and its files last for the whole process. The buffers are read back from
    // disk because prepare, the same code --prepare runs, only writes files.
    static Inputs* in = [] {
        auto* i = new Inputs;
        std::fprintf(stderr, "preparing inputs in %s ...\n", i->dir.path().c_str());
        i->ok = prepare(i->dir.path());
        if (i->ok) {
            i->old = testsupport::readFile(i->dir.file("old"));
            i->nw = testsupport::readFile(i->dir.file("new"));
            i->block = testsupport::readFile(i->dir.file("new.block"));
            i->patch0 = testsupport::readFile(i->dir.file("patch0"));
            i->patch1 = testsupport::readFile(i->dir.file("patch1"));
        }
        return i;
    }();
    return *in;
}

// True only when the block decodes and every output byte reaches outPath; a failed decode skips
// the write.
bool readLzma2File(const std::string& blockPath, const std::string& outPath)
{
    MappedFile file;
    file.OpenAndMap(blockPath);
    if (!file.IsMapped())
        return false;
    ByteSource source(file.MappedData(), file.MappedLength());
    ByteSink out;
    return source.ReadLzma2Block(&out) && writeWholeFile(outPath, out.data(), out.length()) == out.length();
}

// Same shape as readLzma2File: both files are mapped, the result is built in memory and written in
// one go, and it returns false if either mapping, the apply or the write fails.
bool applyBsdiffFile(const std::string& oldPath, const std::string& patchPath, const std::string& outPath)
{
    MappedFile oldFile, patchFile;
    oldFile.OpenAndMap(oldPath);
    patchFile.OpenAndMap(patchPath);
    if (!oldFile.IsMapped() || !patchFile.IsMapped())
        return false;
    ByteSource oldSource(oldFile.MappedData(), oldFile.MappedLength());
    ByteSource patchSource(patchFile.MappedData(), patchFile.MappedLength());
    ByteSink out;
    return ApplyBsdiffPatch(&oldSource, &patchSource, &out, false) &&
        writeWholeFile(outPath, out.data(), out.length()) == out.length();
}

// Times an external command per iteration (process start included: a few hundred microseconds
// against runs of tens of milliseconds).
void timeCommand(benchmark::State& state, const std::string& command, size_t bytes)
{
    // The time measured around runCommand is what the UseManualTime registrations report; the
    // first failing command ends the run.
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (testsupport::runCommand(command) != 0) {
            state.SkipWithError(("failed: " + command).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // For every tool the bytes counted are the new file's size, so the engine's rates and the
    // external tools' rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_ReadLzma2Block(benchmark::State& state)
{
    Inputs& in = inputs();
    if (!in.ok)
        return state.SkipWithError("no inputs");
    for (auto _ : state) {
        // A new source each iteration, so every decode starts at the block's first byte; the
        // length check catches a decode that stops short.
        ByteSource source(in.block.data(), in.block.size());
        ByteSink out;
        if (!source.ReadLzma2Block(&out) || out.length() != in.nw.size())
            return state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.nw.size()));
}

void BM_ReadLzma2BlockFileToFile(benchmark::State& state)
{
    Inputs& in = inputs();
    if (!in.ok)
        return state.SkipWithError("no inputs");
    for (auto _ : state) {
        // Mapping, decoding and writing out.lzma2 are all timed on the wall clock, to match the
        // external xz run.
        if (!readLzma2File(in.dir.file("new.block"), in.dir.file("out.lzma2")))
            return state.SkipWithError("decode failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.nw.size()));
}

void BM_XzDecodeRawFileToFile(benchmark::State& state)
{
    Inputs& in = inputs();
    if (!in.ok)
        return state.SkipWithError("no inputs");
    // new.raw has no header, so xz is given the dictionary size on its command line.
    timeCommand(state,
                "xz -d --format=raw --lzma2=dict=8MiB -c " + in.dir.file("new.raw") + " > " + in.dir.file("out.xz"),
                in.nw.size());
}

void BM_ApplyBsdiffPatch(benchmark::State& state)
{
    Inputs& in = inputs();
    if (!in.ok)
        return state.SkipWithError("no inputs");
    // range(0) is the 0 or 1 from the Arg calls at registration.
    const Bytes& patch = state.range(0) ? in.patch1 : in.patch0;
    for (auto _ : state) {
        ByteSource oldSource(in.old.data(), in.old.size()), patchSource(patch.data(), patch.size());
        ByteSink out;
        if (!ApplyBsdiffPatch(&oldSource, &patchSource, &out, false) || out.length() != in.nw.size())
            return state.SkipWithError("apply failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.nw.size()));
    state.SetLabel(state.range(0) ? "method 1 (three LZMA2 blocks)" : "method 0 (uncompressed)");
}

void BM_ApplyBsdiffPatchFileToFile(benchmark::State& state)
{
    Inputs& in = inputs();
    if (!in.ok)
        return state.SkipWithError("no inputs");
    const std::string patch = in.dir.file(state.range(0) ? "patch1" : "patch0");
    for (auto _ : state) {
        if (!applyBsdiffFile(in.dir.file("old"), patch, in.dir.file("out.qf")))
            return state.SkipWithError("apply failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.nw.size()));
    state.SetLabel(state.range(0) ? "method 1 (three LZMA2 blocks)" : "method 0 (uncompressed)");
}

void BM_BspatchFileToFile(benchmark::State& state)
{
    Inputs& in = inputs();
    if (!in.ok)
        return state.SkipWithError("no inputs");
    timeCommand(state,
                "bspatch " + in.dir.file("old") + " " + in.dir.file("out.bs") + " " + in.dir.file("patch.bsdiff"),
                in.nw.size());
}

BENCHMARK(BM_ReadLzma2Block)->Unit(benchmark::kMillisecond);
// File-to-file runs use wall-clock time, external commands use the time that timeCommand sets, and
// in-memory runs use the library's default CPU time.
BENCHMARK(BM_ReadLzma2BlockFileToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XzDecodeRawFileToFile)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ApplyBsdiffPatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyBsdiffPatchFileToFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BspatchFileToFile)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv)
{
    // The single-run modes are matched on exact argument counts before benchmark::Initialize. Any
    // other command line goes to the library, and the program exits with 1 on arguments the
    // library does not know.
    if (argc == 3 && std::strcmp(argv[1], "--prepare") == 0)
        return prepare(argv[2]) ? 0 : 1;
    if (argc == 4 && std::strcmp(argv[1], "--read-lzma2") == 0)
        return readLzma2File(argv[2], argv[3]) ? 0 : 1;
    if (argc == 5 && std::strcmp(argv[1], "--apply-bsdiff") == 0)
        return applyBsdiffFile(argv[2], argv[3], argv[4]) ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

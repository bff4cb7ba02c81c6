// Command-line front of the engine's two entry points and of the tests' patch writer, so that
// the benchmark script can time each one as its own process (time and peak RSS per run).
//   ensemble_tool make-patch OLD NEW PATCH [independent]
//                                            whole-file element when both are executables; labels
//                                            aligned with the old ones unless "independent"
//   ensemble_tool patch-stats OLD NEW PATCH  make-patch with aligned labels, then one line of
//                                            sizes for aligned and for independent numbering
//   ensemble_tool apply OLD PATCH NEW
//   ensemble_tool compress IN OUT plain|preprocess
//   ensemble_tool unpack IN OUT
#include "bytesink.h"
#include "bytesinkset.h"
#include "bytesource.h"
#include "bytesourceset.h"
#include "ensemble.h"
#include "ensemblewriter.h"
#include "lzmaioout.h"
#include "preprocessedlzma.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace {

bool readAll(const char* path, ensembletest::Bytes* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool writeAll(const char* path, const ensembletest::Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

size_t packedSize(const ensembletest::Bytes& bytes)
{
    binpatch::ByteSink packed;
    binpatch::CompressLzma2(bytes.data(), bytes.size(), &packed);
    return packed.length();
}

// The element set with every program's label-index tables (streams 3 and 4 of an encoded
// program: abs32, then rel32) emptied; empty when the set does not hold count programs.
ensembletest::Bytes withoutIndexTables(const ensembletest::Bytes& elementSet, size_t count)
{
    binpatch::ByteSourceSet set;
    binpatch::ByteSinkSet outer;
    if (!set.InitFromBuffer(elementSet.data(), elementSet.size()))
        return {};
    for (size_t i = 0; i < count; ++i) {
        binpatch::ByteSourceSet one;
        if (!set.ReadNestedSet(&one))
            return {};
        binpatch::ByteSinkSet inner;
        inner.SetStreamCount(one.count());
        for (size_t j = 0; j < one.count(); ++j) {
            binpatch::ByteSource* in = one.StreamAt(j);
            if (j == 3 || j == 4)
                inner.StreamAt(j)->WriteVarint(0);
            else
                inner.StreamAt(j)->WriteBytes(in->cursor(), in->RemainingBytes());
        }
        outer.WriteNestedSet(&inner);
    }
    binpatch::ByteSink flat;
    outer.FlattenTo(&flat);
    return ensembletest::Bytes(flat.data(), flat.data() + flat.length());
}

// Bytes the label-index tables cost in the patch: how much smaller it comes out when they are
// left out of both element sets (the rest of the patch unchanged).
size_t indexCost(const ensembletest::EnsembleDraft& draft)
{
    const size_t n = draft.alignment.size();
    ensembletest::EnsembleDraft stripped = draft;
    stripped.streams[binpatch::ENSEMBLE_STREAM_TRANSFORMED] = ensembletest::bsdiffPatch(
        withoutIndexTables(draft.transformedElements, n), withoutIndexTables(draft.correctedElements, n));
    const size_t with = ensembletest::serialize(draft).size(), without = ensembletest::serialize(stripped).size();
    return with > without ? with - without : 0;
}

int patchStats(const ensembletest::Bytes& oldFile, const ensembletest::Bytes& newFile, const char* patchPath)
{
    const auto elements = ensembletest::wholeFileElements(oldFile, newFile);
    std::string error;
    ensembletest::EnsembleDraft aligned, independent;
    if (!ensembletest::draftPatch(oldFile, newFile, elements, &aligned, &error) ||
        !ensembletest::draftPatch(oldFile, newFile, elements, &independent, &error,
                                  ensembletest::LabelNumbering::Independent)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const ensembletest::Bytes patch = ensembletest::serialize(aligned);
    const size_t independentSize = ensembletest::serialize(independent).size();
    size_t labels = 0, byTarget = 0, byReference = 0;
    for (const auto& counts : aligned.alignment) {
        labels += counts.labels;
        byTarget += counts.byTarget;
        byReference += counts.byReference;
    }
    std::printf("elements %zu aligned %zu independent %zu index-aligned %zu index-independent %zu labels %zu "
                "by-target %zu by-reference %zu stream2 %zu stream3 %zu\n",
                elements.size(), patch.size(), independentSize, indexCost(aligned), indexCost(independent), labels,
                byTarget, byReference, packedSize(aligned.streams[binpatch::ENSEMBLE_STREAM_TRANSFORMED]),
                packedSize(aligned.streams[binpatch::ENSEMBLE_STREAM_FINAL]));
    return writeAll(patchPath, patch) ? 0 : 1;
}

// The engine makes its outputs new and refuses to write over anything; a run of the benchmark
// writes the same output names again, so the tool clears them first.
void removeOutput(const char* path)
{
    ::unlink(path);
}

int usage()
{
    std::fprintf(stderr, "usage: ensemble_tool make-patch|patch-stats|apply|compress|unpack ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    if ((command == "make-patch" && (argc == 5 || (argc == 6 && std::strcmp(argv[5], "independent") == 0))) ||
        (command == "patch-stats" && argc == 5)) {
        ensembletest::Bytes oldFile, newFile;
        if (!readAll(argv[2], &oldFile) || !readAll(argv[3], &newFile))
            return 1;
        if (command == "patch-stats")
            return patchStats(oldFile, newFile, argv[4]);
        const auto elements = ensembletest::wholeFileElements(oldFile, newFile);
        std::string error;
        const ensembletest::Bytes patch = ensembletest::makeEnsemblePatch(
            oldFile, newFile, elements, &error,
            argc == 6 ? ensembletest::LabelNumbering::Independent : ensembletest::LabelNumbering::Aligned);
        if (patch.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::printf("elements %zu\n", elements.size());
        return writeAll(argv[4], patch) ? 0 : 1;
    }
    if (command == "apply" && argc == 5) {
        removeOutput(argv[4]);
        const int status = binpatch::ApplyEnsembleFiles(argv[2], argv[3], argv[4]);
        if (status != binpatch::STATUS_OK)
            std::fprintf(stderr, "status %d\n", status);
        return status == binpatch::STATUS_OK ? 0 : 1;
    }
    if (command == "compress" && argc == 5) {
        removeOutput(argv[3]);
        return binpatch::CompressPreprocessedLzma(argv[2], argv[3], std::strcmp(argv[4], "preprocess") == 0) ? 0 : 1;
    }
    if (command == "unpack" && argc == 4) {
        removeOutput(argv[3]);
        return binpatch::UnpackPreprocessedLzma(argv[2], argv[3]) ? 0 : 1;
    }
    return usage();
}

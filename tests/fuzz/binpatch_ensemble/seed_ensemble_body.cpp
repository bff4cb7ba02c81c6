// Seeds: old file, new-file checksum and raw body of patches made by the tests' writer, for text
// files (no elements) and two builds of executables (one element each). Every seed must apply
// through the harness's own wrapping, or the seeder fails: that proves the harness reaches the
// end of a valid body.
#include "ensemblebody.h"
#include "ensembleseeds.h"
#include "ensemblewriter.h"
#include "seedfixtures.h"
#include "seedwriter.h"

#include "bytesource.h"

#include <cstdio>
#include <string>

using ensembletest::Bytes;

namespace {

bool appliesThroughTheHarness(const Bytes& seed, const Bytes& newFile)
{
    ensemblebody::BodyInput input;
    binpatch::ByteSink patch;
    if (!ensemblebody::splitInput(seed.data(), seed.size(), &input) || !ensemblebody::wrapBody(input, &patch))
        return false;
    binpatch::ByteSource old(input.old, input.oldLength);
    binpatch::ByteSource patchSource(patch.data(), patch.length());
    binpatch::ByteSink out;
    return binpatch::ApplyEnsembleStreams(&old, &patchSource, &out) == binpatch::STATUS_OK &&
        Bytes(out.data(), out.data() + out.length()) == newFile;
}

// false when the seed cannot be made or written; a pair too large for the length prefix is left out
bool writeBodySeed(const std::string& dir, const std::string& name, const Bytes& oldFile, const Bytes& newFile,
                   const std::vector<ensembletest::ElementPair>& elements)
{
    const std::string path = dir + "/" + name;
    Bytes seed;
    if (!startWithOldFile(oldFile, &seed))
        return true;
    ensembletest::EnsembleDraft draft;
    std::string error;
    if (!ensembletest::draftPatch(oldFile, newFile, elements, &draft, &error)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    std::vector<Bytes> streams(draft.streams, draft.streams + 4);
    streams.resize(draft.streamCount);
    const Bytes body = ensembletest::flatSet(streams);
    for (int shift = 0; shift < 32; shift += 8)
        seed.push_back(uint8_t(draft.targetCrc >> shift));
    seed.insert(seed.end(), body.begin(), body.end());
    if (!appliesThroughTheHarness(seed, newFile)) {
        std::fprintf(stderr, "%s: does not apply through the harness\n", path.c_str());
        return false;
    }
    return writeSeed(dir, name, seed);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    for (const EnsembleSeedInput& input : ensembleSeedInputs()) {
        if (!writeBodySeed(dir, input.name, input.oldFile, input.newFile, input.elements))
            return 1;
    }
    return 0;
}

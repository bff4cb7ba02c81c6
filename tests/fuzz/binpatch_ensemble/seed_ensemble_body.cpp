// Seeds: old file, new-file checksum and raw body of patches made by the tests' writer, for text
// files (no elements) and two builds of executables (one element each). Every seed must apply
// through the harness's own wrapping, or the seeder fails: that proves the harness reaches the
// end of a valid body.
#include "ensemblebody.h"
#include "ensemblewriter.h"
#include "seedfixtures.h"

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
bool writeSeed(const std::string& path, const Bytes& oldFile, const Bytes& newFile,
               const std::vector<ensembletest::ElementPair>& elements)
{
    if (oldFile.size() > 0xFFFFFF)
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
    Bytes seed = {uint8_t(oldFile.size()), uint8_t(oldFile.size() >> 8), uint8_t(oldFile.size() >> 16)};
    seed.insert(seed.end(), oldFile.begin(), oldFile.end());
    for (int shift = 0; shift < 32; shift += 8)
        seed.push_back(uint8_t(draft.targetCrc >> shift));
    seed.insert(seed.end(), body.begin(), body.end());
    if (!appliesThroughTheHarness(seed, newFile)) {
        std::fprintf(stderr, "%s: does not apply through the harness\n", path.c_str());
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(seed.data(), 1, seed.size(), f) == seed.size();
    return std::fclose(f) == 0 && ok;
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    int n = 0;
    const Bytes oldText = text("an old file with a few lines\nand a second line\n");
    const Bytes newText = text("an old file with more lines\nand a second line\nand a third\n");
    for (const auto& files :
         {std::make_pair(oldText, newText), std::make_pair(Bytes(), oldText), std::make_pair(newText, Bytes())}) {
        if (!writeSeed(dir + "/seed" + std::to_string(n++), files.first, files.second, {}))
            return 1;
    }
    for (const SeedPair& pair : buildSeedPairs({"elf32-x86", "elf64-x64", "elf32-arm-thumb", "pe32", "macho64"})) {
        const auto elements = ensembletest::wholeFileElements(pair.oldImage, pair.newImage);
        if (!writeSeed(dir + "/seed-" + pair.name, pair.oldImage, pair.newImage, elements))
            return 1;
    }
    return 0;
}

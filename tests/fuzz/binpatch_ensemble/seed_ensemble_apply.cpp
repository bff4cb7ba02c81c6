// Seeds: the old file and a patch made by the tests' writer, for text files (no elements) and
// two builds of executables (one element each).
#include "ensemblewriter.h"
#include "seedfixtures.h"

#include <cstdio>
#include <string>

using ensembletest::Bytes;

namespace {

bool writeSeed(const std::string& path, const Bytes& old, const Bytes& patch)
{
    if (old.size() > 0xFFFFFF)
        return true;  // does not fit the length prefix; not a seed
    Bytes seed = {uint8_t(old.size()), uint8_t(old.size() >> 8), uint8_t(old.size() >> 16)};
    seed.insert(seed.end(), old.begin(), old.end());
    seed.insert(seed.end(), patch.begin(), patch.end());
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
    std::string error;
    const Bytes oldText = text("an old file with a few lines\nand a second line\n");
    const Bytes newText = text("an old file with more lines\nand a second line\nand a third\n");
    for (const auto& files :
         {std::make_pair(oldText, newText), std::make_pair(Bytes(), oldText), std::make_pair(newText, Bytes())}) {
        const Bytes patch = ensembletest::makeEnsemblePatch(files.first, files.second, {}, &error);
        if (patch.empty() || !writeSeed(dir + "/seed" + std::to_string(n++), files.first, patch))
            return 1;
    }
    for (const SeedPair& pair : buildSeedPairs({"elf32-x86", "elf64-x64", "elf32-arm-thumb", "pe32", "macho64"})) {
        const auto elements = ensembletest::wholeFileElements(pair.oldImage, pair.newImage);
        const Bytes patch = ensembletest::makeEnsemblePatch(pair.oldImage, pair.newImage, elements, &error);
        if (patch.empty() || !writeSeed(dir + "/seed-" + pair.name, pair.oldImage, patch))
            return 1;
    }
    return 0;
}

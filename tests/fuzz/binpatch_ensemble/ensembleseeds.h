#pragma once
// What the two ensemble seeders make their seeds from, so that both targets start from the same
// pairs: text files without elements (changed, added, removed) and, where clang-14 builds them,
// two builds of executables with one element each.

#include "ensemblewriter.h"
#include "seedfixtures.h"

#include <string>
#include <vector>

struct EnsembleSeedInput
{
    std::string name;  // the seed's file name
    ensembletest::Bytes oldFile, newFile;
    std::vector<ensembletest::ElementPair> elements;
};

inline std::vector<EnsembleSeedInput> ensembleSeedInputs()
{
    const std::string oldText = "an old file with a few lines\nand a second line\n";
    const std::string newText = "an old file with more lines\nand a second line\nand a third\n";
    const ensembletest::Bytes oldBytes(oldText.begin(), oldText.end()), newBytes(newText.begin(), newText.end());
    std::vector<EnsembleSeedInput> inputs = {
        {"seed0", oldBytes, newBytes, {}}, {"seed1", {}, oldBytes, {}}, {"seed2", newBytes, {}, {}}};
    for (const SeedPair& pair : buildSeedPairs({"elf32-x86", "elf64-x64", "elf32-arm-thumb", "pe32", "macho64"}))
        inputs.push_back({"seed-" + pair.name, pair.oldImage, pair.newImage,
                          ensembletest::wholeFileElements(pair.oldImage, pair.newImage)});
    return inputs;
}

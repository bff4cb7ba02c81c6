// Seeds: containers written by the engine's own writer, plain and dis-and-diff (executables
// built with clang-14), read back from their files.
#include "preprocessedlzma.h"
#include "seedfixtures.h"
#include "seedwriter.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    std::vector<std::pair<std::string, exefixture::Bytes>> inputs;
    const std::string text = "a plain file that the container keeps as it is\n";
    inputs.emplace_back("text", exefixture::Bytes(text.begin(), text.end()));
    for (const SeedPair& pair : buildSeedPairs({"elf32-x86", "elf64-x64", "elf32-arm-arm", "pe32plus", "macho32"}))
        inputs.emplace_back(pair.name, pair.newImage);
    for (const auto& input : inputs) {
        const std::string in = dir + "/input-" + input.first, out = dir + "/seed-" + input.first;
        // The engine makes its output new; a corpus kept from an earlier run has the seed already.
        std::remove(out.c_str());
        if (!writeSeed(dir, "input-" + input.first, input.second) ||
            !binpatch::CompressPreprocessedLzma(in.c_str(), out.c_str(), true))
            return 1;
        std::remove(in.c_str());
    }
    return 0;
}

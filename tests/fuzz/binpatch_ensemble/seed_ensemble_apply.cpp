// Seeds: the old file and a patch made by the tests' writer, for text files (no elements) and
// two builds of executables (one element each).
#include "ensembleseeds.h"
#include "ensemblewriter.h"
#include "seedfixtures.h"
#include "seedwriter.h"

#include <string>

using ensembletest::Bytes;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    std::string error;
    for (const EnsembleSeedInput& input : ensembleSeedInputs()) {
        const Bytes patch = ensembletest::makeEnsemblePatch(input.oldFile, input.newFile, input.elements, &error);
        if (patch.empty())
            return 1;
        Bytes seed;
        if (!startWithOldFile(input.oldFile, &seed))
            continue;  // does not fit the length prefix; not a seed
        seed.insert(seed.end(), patch.begin(), patch.end());
        if (!writeSeed(dir, input.name, seed))
            return 1;
    }
    return 0;
}

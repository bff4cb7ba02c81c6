#pragma once
// Old/new executable pairs for the seeders, built with clang-14 into a scratch directory. A
// fixture that cannot be built is left out (the seeders still write their other seeds).

#include "executablefixtures.h"

#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

struct SeedPair
{
    std::string name;
    exefixture::Bytes oldImage, newImage;
};

// The start of an input of both ensemble targets: the old file behind its length in 24 bits,
// little-endian. False, and nothing written, for a file too large for the prefix.
inline bool startWithOldFile(const exefixture::Bytes& oldFile, exefixture::Bytes* seed)
{
    if (oldFile.size() > 0xFFFFFF)
        return false;
    *seed = {uint8_t(oldFile.size()), uint8_t(oldFile.size() >> 8), uint8_t(oldFile.size() >> 16)};
    seed->insert(seed->end(), oldFile.begin(), oldFile.end());
    return true;
}

inline std::vector<SeedPair> buildSeedPairs(const std::vector<std::string>& names)
{
    std::vector<SeedPair> pairs;
    char pattern[] = "/tmp/ensemble-seeds-XXXXXX";
    if (!mkdtemp(pattern))
        return pairs;
    const std::string dir = pattern;
    for (const std::string& name : names) {
        SeedPair pair{name, {}, {}};
        std::string error;
        const std::string oldDir = dir + "/old-" + name, newDir = dir + "/new-" + name;
        if (std::system(("mkdir -p '" + oldDir + "' '" + newDir + "'").c_str()) == 0 &&
            exefixture::buildClangFixture(name, oldDir, &pair.oldImage, &error) &&
            exefixture::buildClangFixture(name, newDir, &pair.newImage, &error, "-DFIXTURE_VARIANT"))
            pairs.push_back(std::move(pair));
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    return pairs;
}

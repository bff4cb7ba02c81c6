/*
 * Writes the seed corpus for fuzz_bsdiff_apply into the directory given as the only argument. Each
 * seed is a flag byte for the header, a 16-bit little-endian old length, the old bytes, and then a
 * patch that CreateBsdiffPatch appends directly to the same sink. The program returns 1 on the
 * first failure.
 */
#include "bsdiff.h"
#include "bytesink.h"
#include "bytesource.h"
#include "seedwriter.h"

#include <string>
#include <vector>

using namespace binpatch;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    std::string oldText, newText;
    for (int i = 0; i < 60; ++i) {
        oldText += "entry " + std::to_string(i) + " value " + std::to_string(i * i) + "\n";
        // Only entries whose index is a multiple of 7 differ, by one in their value, so the patch
        // mixes copied and changed bytes.
        newText += "entry " + std::to_string(i) + " value " + std::to_string(i * i + (i % 7 == 0)) + "\n";
    }
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"", ""}, {"abc", "abz"}, {"", "new bytes only"}, {oldText, newText}, {oldText, ""}};
    int n = 0;
    // 5 pairs, 3 compression methods and 2 header choices give 30 seeds.
    for (const auto& [o, nw] : pairs) {
        for (int method = 0; method <= 2; ++method) {
            for (bool header : {false, true}) {
                ByteSink seed;
                const uint8_t prefix[3] = {uint8_t(header), uint8_t(o.size() & 0xFF), uint8_t(o.size() >> 8)};
                seed.WriteBytes(prefix, 3);
                seed.WriteBytes(o.data(), o.size());
                ByteSource oldSource(reinterpret_cast<const uint8_t*>(o.data()), o.size());
                ByteSource newSource(reinterpret_cast<const uint8_t*>(nw.data()), nw.size());
                if (!CreateBsdiffPatch(&oldSource, &newSource, &seed, header, BsdiffCompression(method)) ||
                    !writeSeed(dir, "seed" + std::to_string(n++), seed))
                    return 1;
            }
        }
    }
    return 0;
}

/*
 * Writes the seed corpus for fuzz_plain_container. Each seed is the ceiling byte followed by a
 * container: an LZMA header carrying PatchCrc of the uncompressed input, a varint directive, and
 * the LZMA2 block. Every input is written with both directives and two ceilings, so both sides of
 * the ceiling check are reached.
 */
#include "bytesink.h"
#include "lzmaioout.h"
#include "patchcrc.h"
#include "preprocessedlzma.h"
#include "seedwriter.h"

#include <string>

using namespace binpatch;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    std::string ini = "[bin]\n";
    for (int i = 0; i < 60; ++i)
        ini += "file" + std::to_string(i) + "=" + std::string(40, char('a' + i % 6)) + "::" + std::to_string(i) + "\n";
    const std::string inputs[] = {"", "a", ini};
    int n = 0;
    for (const std::string& input : inputs) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
        for (uint32_t directive : {uint32_t(PREPROCESS_PLAIN), uint32_t(PREPROCESS_DIS_AND_DIFF)}) {
            // The ceiling byte first: once above and once below the input's size.
            for (uint8_t ceiling : {uint8_t(255), uint8_t(input.size() / 128)}) {
                ByteSink seed;
                if (!seed.WriteBytes(&ceiling, 1) || !WriteLzmaHeader(&seed, PatchCrc(bytes, input.size())) ||
                    !seed.WriteVarint(directive) || !CompressLzma2(bytes, input.size(), &seed) ||
                    !writeSeed(dir, "seed" + std::to_string(n++), seed))
                    return 1;
            }
        }
    }
    return 0;
}

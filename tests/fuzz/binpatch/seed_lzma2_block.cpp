/*
 * Writes the seed corpus for fuzz_lzma2_block. Each input is compressed by CompressLzma2 into its
 * own seed, and one further seed holds two blocks back to back, so the fuzzer's loop reaches a
 * second block.
 */
#include "bytesink.h"
#include "lzmaioout.h"
#include "seedwriter.h"

#include <string>

using namespace binpatch;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "line " + std::to_string(i % 37) + "\n";
    std::string noise;
    uint32_t x = 12345;
    for (int i = 0; i < 3000; ++i) {
        // A linear congruential step. Its top byte is kept for each character, giving
        // pseudo-random bytes.
        x = x * 1103515245u + 12345u;
        noise += char(x >> 24);
    }
    const std::string inputs[] = {"", "a", "hello hello hello hello", text, noise};
    int n = 0;
    for (const auto& input : inputs) {
        ByteSink seed;
        if (!CompressLzma2(reinterpret_cast<const uint8_t*>(input.data()), input.size(), &seed) ||
            !writeSeed(dir, "seed" + std::to_string(n++), seed))
            return 1;
    }
    // Two blocks back to back.
    ByteSink pair;
    if (!CompressLzma2(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &pair) ||
        !CompressLzma2(reinterpret_cast<const uint8_t*>("tail"), 4, &pair) ||
        !writeSeed(dir, "seed" + std::to_string(n++), pair))
        return 1;
    return 0;
}

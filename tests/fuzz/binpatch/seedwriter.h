#pragma once
// Writing a seed corpus, for every seeder of the patch engine's targets.

#include "bytesink.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Writes one seed file <dir>/<name>; seeders exit non-zero when a write fails.
inline bool writeSeed(const std::string& dir, const std::string& name, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (!f)
        return false;
    const bool ok = (size == 0 || std::fwrite(data, 1, size, f) == size);
    return std::fclose(f) == 0 && ok;
}

inline bool writeSeed(const std::string& dir, const std::string& name, const binpatch::ByteSink& sink)
{
    return writeSeed(dir, name, sink.data(), sink.length());
}

inline bool writeSeed(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes)
{
    return writeSeed(dir, name, bytes.data(), bytes.size());
}

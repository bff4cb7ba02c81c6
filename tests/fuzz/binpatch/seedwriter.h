#pragma once

#include "bytesink.h"

#include <cstdio>
#include <string>

// Writes one seed file <dir>/<name>; seeders exit non-zero when a write fails.
inline bool writeSeed(const std::string& dir, const std::string& name, const binpatch::ByteSink& sink)
{
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (!f)
        return false;
    const bool ok = (sink.length() == 0 || std::fwrite(sink.data(), 1, sink.length(), f) == sink.length());
    return std::fclose(f) == 0 && ok;
}

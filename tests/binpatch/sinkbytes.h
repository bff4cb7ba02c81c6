#pragma once
// Byte-vector views of engine sinks, shared by the engine tests.

#include "bytesink.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace binpatchtest {

using Bytes = std::vector<uint8_t>;

inline Bytes sinkBytes(const binpatch::ByteSink& sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace binpatchtest

#pragma once
// Hand-built containers, and the engine log capture.

#include "bytesink.h"
#include "bytesinkset.h"
#include "encodedprogram.h"
#include "lzmaioout.h"
#include "sinkbytes.h"

#include "logcapture.h"

#include <string>
#include <utility>
#include <vector>

namespace containertest {

using binpatchtest::sinkBytes;

using Bytes = std::vector<uint8_t>;

inline Bytes lzma2Block(const Bytes& data)
{
    binpatch::ByteSink out;
    binpatch::CompressLzma2(data.data(), data.size(), &out);
    return sinkBytes(out);
}

// magic, checksum and directive varints followed by payload bytes as they are.
inline Bytes container(uint32_t magic, uint32_t checksum, uint32_t directive, const Bytes& payload)
{
    binpatch::ByteSink out;
    out.WriteVarint(magic);
    out.WriteVarint(checksum);
    out.WriteVarint(directive);
    out.WriteBytes(payload.data(), payload.size());
    return sinkBytes(out);
}

// The program_source of an encoded program: its streams as one flat set.
inline Bytes programSource(binpatch::EncodedProgram* program)
{
    binpatch::ByteSinkSet streams;
    binpatch::ByteSink flat;
    if (binpatch::SaveEncodedProgram(program, &streams) != binpatch::STATUS_OK || !streams.FlattenTo(&flat))
        return {};
    return sinkBytes(flat);
}

// The capture under an older name, for tests written against it.
using LevelCapture = LogCapture;

}  // namespace containertest

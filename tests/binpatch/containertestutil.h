#pragma once
// Hand-built containers and a log sink that keeps each message with its level.

#include "bytesink.h"
#include "bytesinkset.h"
#include "encodedprogram.h"
#include "lzmaioout.h"
#include "sinkbytes.h"

#include "log.h"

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

struct LevelCapture : public fernlog::LogBase
{
    std::vector<std::pair<fernlog::LogLevel, std::string>> lines;
    void flush() override { }
    void control(uint64_t, uint64_t) override { }
    void write(const std::string& message, fernlog::LogLevel level, const std::string& channel, uint64_t id,
               const std::string&, const std::string&) override
    {
        lines.emplace_back(level, channel.empty() && id == 0 ? message : "unexpected channel/id: " + message);
    }
    size_t count(fernlog::LogLevel level, const std::string& message) const
    {
        size_t n = 0;
        for (const auto& l : lines)
            n += l.first == level && l.second == message;
        return n;
    }
    std::string joined() const
    {
        std::string all;
        for (const auto& l : lines)
            all += (all.empty() ? "" : " | ") + std::to_string(l.first) + ":" + l.second;
        return all;
    }
};

}  // namespace containertest

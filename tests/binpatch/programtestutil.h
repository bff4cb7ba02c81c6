#pragma once
// Helpers shared by the program tests: stream sets built from readable tables, flattening and
// re-reading a set, and a log sink that records the engine's messages.

#include "bytesink.h"
#include "bytesinkset.h"
#include "bytesourceset.h"
#include "encodedprogram.h"
#include "sinkbytes.h"

#include "logcapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace programtest {

using binpatchtest::sinkBytes;

using Bytes = std::vector<uint8_t>;

inline void appendVarint(Bytes* out, uint32_t v)
{
    while (v >= 0x80) {
        out->push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out->push_back(static_cast<uint8_t>(v));
}

inline Bytes varints(std::initializer_list<uint32_t> values)
{
    Bytes out;
    for (uint32_t v : values)
        appendVarint(&out, v);
    return out;
}

// A table as the stream holds it: count, then the entries.
inline Bytes table(const std::vector<uint32_t>& values)
{
    Bytes out;
    appendVarint(&out, static_cast<uint32_t>(values.size()));
    for (uint32_t v : values)
        appendVarint(&out, v);
    return out;
}

// An RVA table as the stream holds it: count, then differences.
inline Bytes rvaTable(const std::vector<uint32_t>& values)
{
    Bytes out;
    appendVarint(&out, static_cast<uint32_t>(values.size()));
    uint32_t previous = 0;
    for (uint32_t v : values) {
        appendVarint(&out, v - previous);
        previous = v;
    }
    return out;
}

inline Bytes concat(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The readable form of an encoded program's streams.
struct ProgramTables
{
    uint32_t imageBase = 0;
    std::vector<uint32_t> abs32Rvas, rel32Rvas, origins, ops, copyCounts;
    Bytes copyBytes;
    std::vector<uint32_t> abs32Ix, rel32Ix;

    std::vector<Bytes> streams() const
    {
        std::vector<Bytes> s(10);
        s[0] = concat(varints({imageBase}), table(origins));
        s[1] = table(ops);
        s[2] = concat(varints({static_cast<uint32_t>(copyBytes.size())}), copyBytes);
        s[3] = table(abs32Ix);
        s[4] = table(rel32Ix);
        s[5] = rvaTable(abs32Rvas);
        s[6] = rvaTable(rel32Rvas);
        s[7] = table(copyCounts);
        return s;
    }
};

// Flattens streams (at most ten) into the stream-set format.
inline Bytes flattenStreams(const std::vector<Bytes>& streams)
{
    Bytes out = {0xEA, 0x9A, 0xCA, 0x09};
    appendVarint(&out, static_cast<uint32_t>(streams.size()));
    for (const Bytes& s : streams)
        appendVarint(&out, static_cast<uint32_t>(s.size()));
    for (const Bytes& s : streams)
        out.insert(out.end(), s.begin(), s.end());
    return out;
}

inline std::vector<Bytes> writtenStreams(binpatch::EncodedProgram* program)
{
    binpatch::ByteSinkSet set;
    EXPECT_TRUE(program->WriteStreams(&set));
    std::vector<Bytes> out;
    for (size_t i = 0; i < 10; ++i)
        out.push_back(sinkBytes(*set.StreamAt(i)));
    return out;
}

// The capture under an older name, for tests written against it.
using CapturedLog = LogCapture;

}  // namespace programtest

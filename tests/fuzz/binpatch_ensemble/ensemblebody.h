#pragma once
// The input of fuzz_ensemble_body and the patch it becomes. Mutations of a whole ensemble patch
// almost all stop at the old file's checksum or inside the compressed body; here the harness
// writes a right header itself and carries the raw body in stored LZMA2 chunks, so that every
// mutation reaches the body's parsers: the element list, the three corrections and the programs.
//
// Input: a 24-bit little-endian old length, the old bytes, the new file's checksum (32-bit
// little-endian), then the body (the stream set an ensemble patch carries compressed).

#include "bytesink.h"
#include "ensemble.h"
#include "lzma2block.h"
#include "patchcrc.h"

#include <cstddef>
#include <cstdint>

namespace ensemblebody {

struct BodyInput
{
    const uint8_t* old = nullptr;
    size_t oldLength = 0;
    uint32_t targetCrc = 0;
    const uint8_t* body = nullptr;
    size_t bodyLength = 0;
};

inline bool splitInput(const uint8_t* data, size_t size, BodyInput* input)
{
    if (size < 3)
        return false;
    size_t oldLength = size_t(data[0]) | size_t(data[1]) << 8 | size_t(data[2]) << 16;
    data += 3;
    size -= 3;
    if (oldLength > size)
        oldLength = size;
    input->old = data;
    input->oldLength = oldLength;
    data += oldLength;
    size -= oldLength;
    if (size < 4)
        return false;
    input->targetCrc = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
    input->body = data + 4;
    input->bodyLength = size - 4;
    return true;
}

// LZMA2 chunk controls: an uncompressed chunk that resets the dictionary (the first), one that
// keeps it, and the end of the stream.
constexpr uint8_t kStoredChunkReset = 0x01;
constexpr uint8_t kStoredChunk = 0x02;
constexpr uint8_t kEndOfStream = 0x00;
constexpr size_t kMaxStoredChunk = 0x10000;

// The header (right old-file checksum, no size hint) and the body as one LZMA2 block of stored
// chunks.
inline bool wrapBody(const BodyInput& input, binpatch::ByteSink* patch)
{
    if (input.bodyLength > binpatch::kMaxLzma2UnpackedSize)
        return false;
    bool ok = patch->WriteVarint(binpatch::kEnsembleMagic) && patch->WriteVarint(binpatch::kEnsembleVersion) &&
        patch->WriteVarint(binpatch::PatchCrc(input.old, input.oldLength)) && patch->WriteVarint(input.targetCrc) &&
        patch->WriteVarint(0);
    const uint8_t property = binpatch::kMaxLzma2Property;  // a dictionary as large as the body
    ok = ok && patch->WriteBytes(&property, 1) && patch->WriteVarint(static_cast<uint32_t>(input.bodyLength));
    for (size_t at = 0; ok && at < input.bodyLength; at += kMaxStoredChunk) {
        const size_t n = input.bodyLength - at < kMaxStoredChunk ? input.bodyLength - at : kMaxStoredChunk;
        const uint8_t header[3] = {at == 0 ? kStoredChunkReset : kStoredChunk, uint8_t((n - 1) >> 8), uint8_t(n - 1)};
        ok = patch->WriteBytes(header, sizeof header) && patch->WriteBytes(input.body + at, n);
    }
    return ok && patch->WriteBytes(&kEndOfStream, 1);
}

}  // namespace ensemblebody

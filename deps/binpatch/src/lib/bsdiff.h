#pragma once

// Byte-level sub-patches in the bsdiff manner: control triples (copy count, extra count,
// old-position adjustment) over a diff area added to the old bytes and an extra area of new
// bytes. Layout: ["QFDIFF10", varint checksum of the new bytes] when the header is wanted,
// method byte, varint new size, then the method's body.

#include <cstddef>
#include <cstdint>

namespace binpatch {

class ByteSink;
class ByteSource;

enum BsdiffCompression : uint8_t {
    // varint control, diff and extra lengths, then the three areas back to back
    BSDIFF_COMPRESSION_NONE = 0,
    // three LZMA2 blocks: control, diff, extra
    BSDIFF_COMPRESSION_THREE_BLOCKS = 1,
    // one LZMA2 block holding a complete uncompressed body
    BSDIFF_COMPRESSION_ONE_BLOCK = 2,
};

constexpr char kBsdiffMagic[8] = {'Q', 'F', 'D', 'I', 'F', 'F', '1', '0'};

// Appends the new bytes that patch makes of old's remaining bytes to out (which callers pass
// empty). The patch source is read from its cursor. On failure out may hold a partial result.
bool ApplyBsdiffPatch(ByteSource* old, ByteSource* patch, ByteSink* out, bool withHeader);

// One part of old bytes that lie in several buffers.
struct BsdiffOldPiece
{
    const uint8_t* data;
    size_t length;
};
constexpr size_t kMaxBsdiffOldPieces = 16;

// As ApplyBsdiffPatch, the old bytes being the count pieces one after the other (at most
// kMaxBsdiffOldPieces), so that callers need not copy them into one buffer first.
bool ApplyBsdiffPatchPieces(const BsdiffOldPiece* pieces, size_t count, ByteSource* patch, ByteSink* out,
                            bool withHeader);

// Appends to out a sub-patch turning old's remaining bytes into newer's remaining bytes; both
// sources end up at their ends. Inputs must each fit a signed 32-bit length.
bool CreateBsdiffPatch(ByteSource* old, ByteSource* newer, ByteSink* out, bool withHeader, BsdiffCompression method);

}  // namespace binpatch

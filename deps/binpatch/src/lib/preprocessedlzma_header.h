#pragma once
// The container's header (preprocessedlzma.h): the magic, the checksum of the unpacked file and
// the directive. Both unpackers read it here, so a bad header is refused with the same texts
// whichever of them meets it; which directives they go on with is each unpacker's own rule.

#include <cstdint>

namespace binpatch {

class ByteSource;

struct LzmaHeader
{
    uint32_t checksum = 0;
    uint32_t directive = 0;
};

// Reads the header at the source's cursor and leaves the source at the LZMA2 block. False, with
// "could not read lzma header" or "not lzma file" logged, when a varint runs past the end or the
// magic is another.
bool ReadLzmaHeader(ByteSource* source, LzmaHeader* header);

}  // namespace binpatch

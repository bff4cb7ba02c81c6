/*
 * Reads the magic, checksum and directive varints in that order, and checks the magic only after
 * all three are read.
 */
#include "preprocessedlzma_header.h"

#include "bytesource.h"
#include "preprocessedlzma.h"

#include "enginelog.h"

namespace binpatch {

bool ReadLzmaHeader(ByteSource* source, LzmaHeader* header)
{
    uint32_t magic;
    if (!source->ReadVarint(&magic) || !source->ReadVarint(&header->checksum) ||
        !source->ReadVarint(&header->directive))
        return fail("could not read lzma header");
    if (magic != kPreprocessedLzmaMagic)
        return fail("not lzma file");
    return true;
}

}  // namespace binpatch

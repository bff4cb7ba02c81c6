#pragma once

// Writes LZMA2 blocks (see lzma2block.h), compressed at level 9.

#include <lzma.h>

#include <cstddef>
#include <cstdint>

namespace binpatch {

class ByteSink;
class ByteSource;

// Appends one LZMA2 block of the data to out.
bool CompressLzma2(const uint8_t* data, size_t length, ByteSink* out);
// The same over source's remaining bytes; the source is advanced to its end on success.
bool CompressLzma2(ByteSource* in, ByteSink* out);

// The two halves of CompressLzma2: choose the level-9 settings for an input of the given
// length and write the block's property byte and size; then encode the data into out.
bool SetLzma2Props(size_t length, lzma_options_lzma* options, ByteSink* out);
bool EncodeLzma2(const uint8_t* data, size_t length, const lzma_options_lzma* options, ByteSink* out);

}  // namespace binpatch

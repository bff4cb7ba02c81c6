#pragma once
// Unpacking a container whose origin is not proven yet (a file that is only checked after it
// is unpacked). Such a container may only hold its file plainly: nothing of it is disassembled
// or assembled, and the size it claims is held against a ceiling before any memory is reserved.

#include <cstddef>
#include <cstdint>

namespace binpatch {

class ByteSink;

// Like UnpackPreprocessedLzma, but true only for a container with directive 1 whose file is at
// most maxLength bytes; anything else is refused and no output file is written.
bool UnpackPlainLzma(const char* inputPath, const char* outputPath, uint64_t maxLength);
// The same over bytes in memory: appends the unpacked file to output (passed empty).
bool UnpackPlainLzmaBytes(const uint8_t* data, size_t length, uint64_t maxLength, ByteSink* output);

}  // namespace binpatch

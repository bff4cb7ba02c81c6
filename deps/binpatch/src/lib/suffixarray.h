#pragma once

#include <cstdint>

namespace binpatch {

// Fills array[0 .. length) with the start offsets of all suffixes of bytes in ascending
// lexicographic order. Returns 0, -1 for invalid arguments (null pointers, negative length)
// or -2 when working memory cannot be had.
int BuildSuffixArray(const uint8_t* bytes, int32_t* array, int32_t length);

}  // namespace binpatch

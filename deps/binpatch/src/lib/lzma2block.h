#pragma once

// An LZMA2 block: property byte, varint unpacked size, then the raw LZMA2 stream up to and
// including its end marker. The block carries no compressed length; the decoder finds the end.
// The reader is ByteSource::ReadLzma2Block; the writer is CompressLzma2 (lzmaioout.h).

#include <cstdint>

namespace binpatch {

// Highest valid LZMA2 dictionary property (40 = 4 GiB - 1).
constexpr uint8_t kMaxLzma2Property = 40;
// Largest unpacked size a block may claim; the reader refuses more before allocating.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Fuzz builds only: a few bytes that announce a block of gigabytes would otherwise spend seconds
// of the sanitizer's time on a reservation they never fill, and tell nothing that a smaller
// claim does not. The product keeps the format's own bound.
constexpr uint32_t kMaxLzma2UnpackedSize = 64 * 1024 * 1024;
#else
constexpr uint32_t kMaxLzma2UnpackedSize = 0x7FFFFFFF;
#endif

// The dictionary size a property byte stands for (property <= kMaxLzma2Property).
inline uint32_t lzma2DictionarySize(uint8_t property)
{
    if (property >= kMaxLzma2Property)
        return 0xFFFFFFFFu;
    return (2u | (property & 1u)) << (property / 2 + 11);
}

}  // namespace binpatch

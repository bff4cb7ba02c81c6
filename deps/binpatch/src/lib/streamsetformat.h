#pragma once

#include <cstdint>

namespace binpatch {

// A stream set begins with this version varint (encoded EA 9A CA 09), then the stream count.
constexpr uint32_t kStreamSetVersion = 20090218;
// Every set holds at most this many streams.
constexpr uint32_t kMaxStreams = 10;

}  // namespace binpatch

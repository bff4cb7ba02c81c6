#pragma once

#include <cstddef>
#include <cstdint>

namespace binpatch {

// The engine's checksum: the bitwise NOT of the standard CRC-32 (reflected 0xEDB88320, initial
// and final XOR all ones), i.e. the CRC register after the last byte. "abc" gives 0xCADBBE3D.
uint32_t PatchCrc(const uint8_t* data, size_t length);

}  // namespace binpatch

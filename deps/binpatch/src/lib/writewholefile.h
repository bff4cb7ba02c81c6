#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace binpatch {

// Creates or truncates path and writes length bytes in one piece. Returns the number of bytes
// that reached the file: 0 when it cannot be opened, and 0 as well when flushing or closing
// fails (a full disk must not look like a complete write).
size_t writeWholeFile(const std::string& path, const uint8_t* data, size_t length);

}  // namespace binpatch

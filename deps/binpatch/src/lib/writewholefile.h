#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace binpatch {

class ByteSink;

// Creates or truncates path and writes length bytes in one piece. Returns the number of bytes
// that reached the file: 0 when it cannot be opened, and 0 as well when flushing or closing
// fails (a full disk must not look like a complete write).
size_t writeWholeFile(const std::string& path, const uint8_t* data, size_t length);

// Writes the sink's bytes to path with writeWholeFile; true when all of them reached the file.
// A write cut short removes what it left, so that a partial file never passes for a complete
// one; only a regular file is removed (a device or directory named as output stays).
bool writeOutputFile(const char* path, const ByteSink& output);

}  // namespace binpatch

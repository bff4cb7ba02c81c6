#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace binpatch {

class ByteSink;

// Writes length bytes to the open descriptor fd, going on after a short write or an interruption;
// false when a write fails or writes nothing.
bool writeAll(int fd, const uint8_t* data, size_t length);

// Creates or truncates path and writes length bytes in one piece. Returns the number of bytes
// that reached the file: 0 when it cannot be opened, and 0 as well when flushing or closing
// fails (a full disk must not look like a complete write).
size_t writeWholeFile(const std::string& path, const uint8_t* data, size_t length);

// Writes the sink's bytes to path as a new file of the caller's alone (mode 0600; the caller gives
// the rights it wants); true when all of them reached the file. Whatever already stands at path,
// a file or a link, is never opened: the call fails and leaves it as it is, so that an output in
// a directory others may write cannot be turned into a write to one of their choosing. A write
// cut short removes the file it made, so that a partial file never passes for a complete one, and
// nothing else.
bool writeOutputFile(const char* path, const ByteSink& output);

}  // namespace binpatch

#pragma once
// The engine's integer result. STATUS_OK (1) is success; every other value names the first thing
// that went wrong. The numbers are shared with the callers' log texts, so they never change.

#include <cstdint>

namespace binpatch {

enum PatchStatus : int32_t {
    STATUS_OK = 1,
    STATUS_GENERAL_ERROR = 2,
    STATUS_OPEN_ERROR = 3,
    STATUS_IO_ERROR = 4,
    STATUS_NOT_A_PATCH = 5,
    STATUS_WRONG_VERSION = 6,
    STATUS_CORRUPT_PATCH = 7,
    STATUS_CRC_MISMATCH = 8,
    STATUS_BAD_BASE = 12,
    STATUS_STREAM_ERROR = 20,
    STATUS_STREAM_LEFTOVER = 21,
    STATUS_PROGRAM_UNREADABLE = 23,
    STATUS_UNKNOWN_EXECUTABLE = 24,
    STATUS_DISASSEMBLY_FAILED = 25,
    STATUS_ASSEMBLY_FAILED = 26,
    STATUS_TRIM_FAILED = 28,
};

}  // namespace binpatch

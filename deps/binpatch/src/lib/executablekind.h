#pragma once
// The number that names an executable format. It travels in patches and containers, and it
// tells the encoded program which relocation-table op a PE image uses.

#include <cstdint>

namespace binpatch {

enum ExecutableKind : int32_t {
    EXE_UNKNOWN = 0,
    EXE_WIN_32_X86 = 1,
    EXE_ELF_32_X86 = 2,
    EXE_ELF_32_ARM = 3,
    EXE_WIN_32_X64 = 4,
    EXE_ELF_64_X64 = 5,
    EXE_MACHO_X86 = 6,
    EXE_MACHO_X64 = 7,
};

}  // namespace binpatch

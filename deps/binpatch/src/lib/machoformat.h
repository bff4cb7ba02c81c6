#pragma once
// Mach-O records as they lie in a little-endian file, with the names of the Mach-O format, and
// the numbers the Mach-O disassembler looks for. Each layout is naturally aligned, so the structs
// below have exactly the file's field offsets; the static_asserts hold them to it.

#include <cstddef>
#include <cstdint>

namespace binpatch {
namespace macho {

constexpr uint32_t MH_MAGIC = 0xFEEDFACE;
constexpr uint32_t MH_MAGIC_64 = 0xFEEDFACF;

constexpr uint32_t CPU_ARCH_ABI64 = 0x01000000;
constexpr uint32_t CPU_TYPE_X86 = 7;
constexpr uint32_t CPU_TYPE_X86_64 = CPU_TYPE_X86 | CPU_ARCH_ABI64;

// filetype
constexpr uint32_t MH_OBJECT = 1;
constexpr uint32_t MH_EXECUTE = 2;
constexpr uint32_t MH_PRELOAD = 5;
constexpr uint32_t MH_DYLIB = 6;
constexpr uint32_t MH_DYLINKER = 7;
constexpr uint32_t MH_BUNDLE = 8;

// cmd
constexpr uint32_t LC_SEGMENT = 0x1;
constexpr uint32_t LC_SEGMENT_64 = 0x19;

// section flags: the type in the low byte, attributes above
constexpr uint32_t SECTION_TYPE = 0x000000FF;
constexpr uint32_t S_REGULAR = 0x0;
constexpr uint32_t S_ATTR_PURE_INSTRUCTIONS = 0x80000000;

struct mach_header
{
    uint32_t magic;
    uint32_t cputype;
    uint32_t cpusubtype;
    uint32_t filetype;
    uint32_t ncmds;
    uint32_t sizeofcmds;
    uint32_t flags;
};

struct mach_header_64
{
    uint32_t magic;
    uint32_t cputype;
    uint32_t cpusubtype;
    uint32_t filetype;
    uint32_t ncmds;
    uint32_t sizeofcmds;
    uint32_t flags;
    uint32_t reserved;
};

struct load_command
{
    uint32_t cmd;
    uint32_t cmdsize;
};

struct segment_command
{
    uint32_t cmd;
    uint32_t cmdsize;
    char segname[16];
    uint32_t vmaddr;
    uint32_t vmsize;
    uint32_t fileoff;
    uint32_t filesize;
    int32_t maxprot;
    int32_t initprot;
    uint32_t nsects;
    uint32_t flags;
};

struct segment_command_64
{
    uint32_t cmd;
    uint32_t cmdsize;
    char segname[16];
    uint64_t vmaddr;
    uint64_t vmsize;
    uint64_t fileoff;
    uint64_t filesize;
    int32_t maxprot;
    int32_t initprot;
    uint32_t nsects;
    uint32_t flags;
};

struct section
{
    char sectname[16];
    char segname[16];
    uint32_t addr;
    uint32_t size;
    uint32_t offset;
    uint32_t align;
    uint32_t reloff;
    uint32_t nreloc;
    uint32_t flags;
    uint32_t reserved1;
    uint32_t reserved2;
};

struct section_64
{
    char sectname[16];
    char segname[16];
    uint64_t addr;
    uint64_t size;
    uint32_t offset;
    uint32_t align;
    uint32_t reloff;
    uint32_t nreloc;
    uint32_t flags;
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t reserved3;
};

static_assert(sizeof(mach_header) == 28 && sizeof(mach_header_64) == 32, "mach_header layout");
static_assert(sizeof(segment_command) == 56 && offsetof(segment_command, nsects) == 48, "segment_command layout");
static_assert(sizeof(segment_command_64) == 72 && offsetof(segment_command_64, vmaddr) == 24 &&
                  offsetof(segment_command_64, nsects) == 64,
              "segment_command_64 layout");
static_assert(sizeof(section) == 68 && offsetof(section, flags) == 56, "section layout");
static_assert(sizeof(section_64) == 80 && offsetof(section_64, offset) == 48 && offsetof(section_64, flags) == 64,
              "section_64 layout");

}  // namespace macho
}  // namespace binpatch

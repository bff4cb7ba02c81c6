/*
 * Types and constants only, with no code. The 32- and 64-bit forms of each record differ mainly in
 * which fields widen to 64 bits, and Elf64_Phdr also moves p_flags up to follow p_type.
 */
#pragma once
// ELF records as they lie in a little-endian file, with the names of the ELF specification, and
// the numbers the disassemblers look for. Each layout is naturally aligned, so the structs below
// have exactly the file's field offsets; the static_asserts hold them to it.

#include <cstddef>
#include <cstdint>

namespace binpatch {
namespace elf {

// The four bytes that open e_ident in every ELF file.
constexpr uint8_t ELFMAG[4] = {0x7F, 'E', 'L', 'F'};

// e_type
constexpr uint16_t ET_EXEC = 2;
// ET_DYN marks shared objects, including position-independent executables.
constexpr uint16_t ET_DYN = 3;

// e_machine
constexpr uint16_t EM_386 = 3;
// e_machine selects the instruction set, not the word size; the word size is given by the class
// byte in e_ident.
constexpr uint16_t EM_ARM = 40;
constexpr uint16_t EM_X86_64 = 62;

// e_version
constexpr uint32_t EV_CURRENT = 1;

// sh_type
constexpr uint32_t SHT_PROGBITS = 1;
// A SHT_NOBITS section takes no file bytes, so its sh_offset and sh_size describe no file range.
constexpr uint32_t SHT_NOBITS = 8;
// SHT_REL sections hold Elf32_Rel or Elf64_Rel entries, which have no addend field.
constexpr uint32_t SHT_REL = 9;
// Init and fini array sections hold arrays of pointers.
constexpr uint32_t SHT_INIT_ARRAY = 14;
constexpr uint32_t SHT_FINI_ARRAY = 15;

// p_type
constexpr uint32_t PT_LOAD = 1;

// r_info of a relative relocation against symbol 0 (the whole word).
constexpr uint32_t R_386_RELATIVE = 8;
// In 32-bit r_info the symbol sits above the low eight type bits, so with symbol 0 the word equals
// the type: 8 for a 386 relative relocation.
constexpr uint32_t R_ARM_RELATIVE = 23;

struct Elf32_Ehdr
{
    // The class and data-encoding bytes that follow the magic in e_ident tell 32-bit from 64-bit
    // and little-endian from big-endian.
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint32_t e_entry;
    uint32_t e_phoff;
    uint32_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};

// Widening e_entry, e_phoff and e_shoff moves e_shoff from offset 32 to 40.
struct Elf64_Ehdr
{
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint64_t e_entry;
    uint64_t e_phoff;
    uint64_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};

struct Elf32_Shdr
{
    uint32_t sh_name;
    uint32_t sh_type;
    uint32_t sh_flags;
    uint32_t sh_addr;
    uint32_t sh_offset;
    uint32_t sh_size;
    uint32_t sh_link;
    uint32_t sh_info;
    uint32_t sh_addralign;
    uint32_t sh_entsize;
};

// sh_flags, sh_addr, sh_offset, sh_size, sh_addralign and sh_entsize widen to 64 bits, while
// sh_name, sh_type, sh_link and sh_info stay 32 bits.
struct Elf64_Shdr
{
    uint32_t sh_name;
    uint32_t sh_type;
    uint64_t sh_flags;
    uint64_t sh_addr;
    uint64_t sh_offset;
    uint64_t sh_size;
    uint32_t sh_link;
    uint32_t sh_info;
    uint64_t sh_addralign;
    uint64_t sh_entsize;
};

struct Elf32_Phdr
{
    uint32_t p_type;
    uint32_t p_offset;
    uint32_t p_vaddr;
    uint32_t p_paddr;
    uint32_t p_filesz;
    uint32_t p_memsz;
    uint32_t p_flags;
    uint32_t p_align;
};

// Putting p_flags right after p_type keeps every 64-bit field on an 8-byte boundary.
struct Elf64_Phdr
{
    uint32_t p_type;
    uint32_t p_flags;
    uint64_t p_offset;
    uint64_t p_vaddr;
    uint64_t p_paddr;
    uint64_t p_filesz;
    uint64_t p_memsz;
    uint64_t p_align;
};

struct Elf32_Rel
{
    uint32_t r_offset;
    uint32_t r_info;
};

// In 64-bit r_info the symbol takes the high 32 bits and the type the low 32 bits.
struct Elf64_Rel
{
    uint64_t r_offset;
    uint64_t r_info;
};

// Each assert checks the total size and one late field offset, so padding that a compiler adds
// anywhere before that field breaks the build.
static_assert(sizeof(Elf32_Ehdr) == 52 && offsetof(Elf32_Ehdr, e_shoff) == 32 && offsetof(Elf32_Ehdr, e_shnum) == 48,
              "Elf32_Ehdr layout");
static_assert(sizeof(Elf64_Ehdr) == 64 && offsetof(Elf64_Ehdr, e_shoff) == 40 && offsetof(Elf64_Ehdr, e_shnum) == 60,
              "Elf64_Ehdr layout");
static_assert(sizeof(Elf32_Shdr) == 40 && offsetof(Elf32_Shdr, sh_entsize) == 36, "Elf32_Shdr layout");
static_assert(sizeof(Elf64_Shdr) == 64 && offsetof(Elf64_Shdr, sh_entsize) == 56, "Elf64_Shdr layout");
static_assert(sizeof(Elf32_Phdr) == 32 && offsetof(Elf32_Phdr, p_memsz) == 20, "Elf32_Phdr layout");
static_assert(sizeof(Elf64_Phdr) == 56 && offsetof(Elf64_Phdr, p_memsz) == 40, "Elf64_Phdr layout");
static_assert(sizeof(Elf32_Rel) == 8 && sizeof(Elf64_Rel) == 16, "relocation entry layout");

}  // namespace elf
}  // namespace binpatch

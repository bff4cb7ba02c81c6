#pragma once
// Executables for the disassembler tests, the fuzz seeder and the benchmark: real ones built at
// run time by clang-14 and lld-14 from fixtures/exefixture.c, and small synthetic images made
// by the writers below (ELF, PE and Mach-O) whose fields the tests then change one at a time.

#include "executablekind.h"

#include <cstdint>
#include <string>
#include <vector>

namespace exefixture {

using Bytes = std::vector<uint8_t>;

struct ClangFixture
{
    const char* name;
    binpatch::ExecutableKind kind;
};

// Every fixture built from the C source, one per format and instruction set.
const std::vector<ClangFixture>& clangFixtures();

// Builds a fixture into dir (work files stay there). False with a reason when the tools are
// missing or fail. extraFlags go to the compiler; "-DFIXTURE_VARIANT" builds the second
// version of a pair (a small source change).
bool buildClangFixture(const std::string& name, const std::string& dir, Bytes* image, std::string* error,
                       const std::string& extraFlags = std::string());
// The same for another freestanding C source with an entry point _start (the fixture names pick
// the target and linker).
bool buildClangProgram(const std::string& name, const std::string& source, const std::string& dir, Bytes* image,
                       std::string* error, const std::string& extraFlags = std::string());

// Little-endian field writes into an image, growing it when needed.
void put16(Bytes* b, size_t at, uint16_t v);
void put32(Bytes* b, size_t at, uint32_t v);
void put64(Bytes* b, size_t at, uint64_t v);
uint32_t get32(const Bytes& b, size_t at);

// ---- synthetic ELF: one PT_LOAD segment mapping the whole file at address 0 (so RVA equals
// file offset), sections NULL, .text (PROGBITS) and, when relocations are given, .rel.dyn
// (SHT_REL). The code starts at kElfCodeOffset.
struct ElfSpec
{
    bool wide = false;
    uint16_t machine = 3;
    Bytes code;
    std::vector<std::pair<uint64_t, uint64_t>> relocs;  // r_offset, r_info
};
constexpr uint32_t kElfCodeOffset = 0x100;
Bytes buildElf(const ElfSpec& spec);
// Position of section header i in a built image.
size_t elfSectionHeader(const Bytes& image, bool wide, uint32_t index);

// ---- synthetic PE: headers, .text at RVA 0x1000 (file offset 0x200) and, with relocations,
// .reloc at RVA 0x2000 holding the base relocation blocks.
struct PeSpec
{
    bool wide = false;
    Bytes code;
    std::vector<uint32_t> relocRvas;
    uint32_t imageBase = 0x400000;
};
constexpr uint32_t kPeHeaderOffset = 0x40;  // e_lfanew
constexpr uint32_t kPeOptionalHeader = kPeHeaderOffset + 24;
constexpr uint32_t kPeTextRva = 0x1000;
constexpr uint32_t kPeTextOffset = 0x200;
Bytes buildPe(const PeSpec& spec);
size_t peSectionTable(bool wide);

// ---- synthetic Mach-O: __PAGEZERO (no sections), __TEXT mapping the whole file with one
// __text code section at kMachoCodeOffset, optionally extra data after the code.
struct MachoSpec
{
    bool wide = true;
    Bytes code;
};
constexpr uint32_t kMachoCodeOffset = 0x400;
Bytes buildMacho(const MachoSpec& spec);
// The __text section of a 32-bit Mach-O object file, or empty.
Bytes machoObjectText(const Bytes& object);

}  // namespace exefixture

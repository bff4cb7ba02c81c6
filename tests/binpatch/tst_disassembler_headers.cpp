// One table of synthetic images per format, a row per header check: each row changes one field
// of a valid image and names the reason the format's CheckHeader must record (or none when the
// change must be accepted).

#include "executablefixtures.h"

#include "disassembler_elf32.h"
#include "disassembler_elf32_arm.h"
#include "disassembler_elf64.h"
#include "disassembler_macho.h"
#include "disassembler_win32.h"
#include "elfformat.h"
#include "machoformat.h"
#include "peformat.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>

using namespace binpatch;
using namespace exefixture;

namespace {

// Format chooses which disassembler class `make` constructs, and Base chooses which valid
// synthetic image `baseImage` builds. The two are separate so that a row can hand one format's
// image to another format's disassembler. For example, elf64_refused_by_elf32 builds BASE_ELF64
// but checks it with ELF32_X86.
enum Format { ELF32_X86, ELF32_ARM, ELF64_X64, PE32, PE32PLUS, MACHO };
enum Base { BASE_ELF32, BASE_ELF32_ARM, BASE_ELF64, BASE_PE32, BASE_PE64, BASE_MACHO32, BASE_MACHO64 };

// One case of the table. The base image is built, `change` is applied to it, and the disassembler
// for `format` must then accept it (reason null) or record exactly `reason` as its failure reason.
struct HeaderRow
{
    // Becomes the gtest name suffix through the generator passed to INSTANTIATE_TEST_SUITE_P, so
    // it must be unique and use only letters, digits and underscores.
    const char* name;
    Base base;
    Format format;
    // Runs on a fresh copy of the base image. It may overwrite a field or resize the whole image,
    // as truncateTo does.
    std::function<void(Bytes*)> change;
    const char* reason;  // nullptr: accepted
};

// The same 64-byte code body goes into every base image, so images of one format differ only in
// their headers. resize pads the listed bytes with 0x90 up to 64.
Bytes someCode()
{
    // call +0; ret; padding
    Bytes code = {0x55, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x5D, 0xC3};
    code.resize(64, 0x90);
    return code;
}

// Builds a valid image for each Base with the fixture builders; each case sets only the spec
// fields named here and leaves the rest at their defaults. BASE_MACHO64 keeps MachoSpec's default
// for wide, while BASE_MACHO32 clears it, so the default must be the 64-bit layout.
Bytes baseImage(Base base)
{
    switch (base) {
    case BASE_ELF32: {
        ElfSpec s;
        s.code = someCode();
        s.relocs = {{0x110, 8}};
        return buildElf(s);
    }
    case BASE_ELF32_ARM: {
        ElfSpec s;
        s.machine = 40;
        s.code = someCode();
        return buildElf(s);
    }
    case BASE_ELF64: {
        ElfSpec s;
        s.wide = true;
        s.machine = 62;
        s.code = someCode();
        return buildElf(s);
    }
    case BASE_PE32: {
        PeSpec s;
        s.code = someCode();
        s.relocRvas = {0x1010};
        return buildPe(s);
    }
    case BASE_PE64: {
        PeSpec s;
        s.wide = true;
        s.code = someCode();
        s.relocRvas = {0x1010};
        return buildPe(s);
    }
    case BASE_MACHO32: {
        MachoSpec s;
        s.wide = false;
        s.code = someCode();
        return buildMacho(s);
    }
    case BASE_MACHO64: {
        MachoSpec s;
        s.code = someCode();
        return buildMacho(s);
    }
    }
    // Reached only for a value outside Base; it yields an empty image.
    return {};
}

// Constructs the disassembler for f from b.data() and b's size. The test keeps `exact` alive for
// as long as it uses the result.
std::unique_ptr<Disassembler> make(Format f, const Bytes& b)
{
    const uint32_t n = static_cast<uint32_t>(b.size());
    switch (f) {
    case ELF32_X86:
        return std::make_unique<DisassemblerElf32X86>(b.data(), n);
    case ELF32_ARM:
        return std::make_unique<DisassemblerElf32ARM>(b.data(), n);
    case ELF64_X64:
        return std::make_unique<DisassemblerElf64X64>(b.data(), n);
    case PE32:
        return std::make_unique<DisassemblerWin32X86>(b.data(), n);
    case PE32PLUS:
        return std::make_unique<DisassemblerWin32X64>(b.data(), n);
    case MACHO:
        return std::make_unique<DisassemblerMacho>(b.data(), n);
    }
    // Reached only for a value outside Format.
    return nullptr;
}

// The change helpers return lambdas that capture their arguments by value, so each row keeps its
// own offsets and values after the helper returns. truncateTo shrinks the image to n bytes; a
// larger n would append zero bytes.
auto truncateTo(size_t n)
{
    return [n](Bytes* b) { b->resize(n); };
}
auto set16(size_t at, uint16_t v)
{
    return [=](Bytes* b) { put16(b, at, v); };
}
auto set32(size_t at, uint32_t v)
{
    return [=](Bytes* b) { put32(b, at, v); };
}
auto set64(size_t at, uint64_t v)
{
    return [=](Bytes* b) { put64(b, at, v); };
}
// Writes the image size plus delta, read when the change runs, so the value follows whatever size
// the builder produced. With delta 0 the field points exactly at the end of the file. The size_t
// and int64_t sum is unsigned, so a negative delta wraps and comes back to the intended value. For
// example, pe_lfanew_header_past_end stores size − sizeof(pe_header).
auto setEnd32(size_t at, int64_t delta)
{
    return [=](Bytes* b) { put32(b, at, static_cast<uint32_t>(b->size() + delta)); };
}
// The 64-bit form of setEnd32. macho64_segment_too_large passes delta 1, so filesize claims one
// byte more than the file holds.
auto setEnd64(size_t at, int64_t delta)
{
    return [=](Bytes* b) { put64(b, at, static_cast<uint64_t>(b->size() + delta)); };
}
// The change for rows that test the unmodified base image, either to show that it is accepted or
// that a different format's disassembler refuses it.
void nothing(Bytes*)
{
}

using namespace binpatch::elf;
using namespace binpatch::pe;
using binpatch::macho::mach_header;
using binpatch::macho::mach_header_64;
using binpatch::macho::segment_command;
using binpatch::macho::segment_command_64;

// Field positions in the synthetic images, by the names of the formats' own records.
#define ELF32(field) offsetof(Elf32_Ehdr, field)
// Offsets are taken from the format structs, so the rows follow the struct layouts instead of
// hard-coded numbers.
#define ELF64(field) offsetof(Elf64_Ehdr, field)
// Locates a COFF file header field inside the PE header, which the synthetic images place at
// kPeHeaderOffset.
#define PE_FILE(field) (kPeHeaderOffset + offsetof(pe_header, FileHeader) + offsetof(coff_file_header, field))
// Uses the pe32_header layout; only BASE_PE32 rows use it.
#define PE32_OPT(field) (kPeOptionalHeader + offsetof(pe32_header, field))
// The base relocation directory's Size in a PE32 optional header.
constexpr size_t kPe32RelocsSize = kPeOptionalHeader + sizeof(pe32_header) +
    sizeof(data_directory) * IMAGE_DIRECTORY_ENTRY_BASERELOC + offsetof(data_directory, Size);
// The __TEXT command (after __PAGEZERO) and its __text section in the synthetic Mach-O images.
constexpr size_t M64_TEXT = sizeof(mach_header_64) + sizeof(segment_command_64);
// A segment command's section records follow it directly, so __text starts right after the __TEXT
// command.
constexpr size_t M64_SECT = M64_TEXT + sizeof(segment_command_64);
constexpr size_t M32_TEXT = sizeof(mach_header) + sizeof(segment_command);
constexpr size_t M32_SECT = M32_TEXT + sizeof(segment_command);
// SEG64 and SEG32 address fields of the __TEXT command; SECT64 and SECT32 address fields of its
// first section.
#define SEG64(field) (M64_TEXT + offsetof(segment_command_64, field))
#define SEG32(field) (M32_TEXT + offsetof(segment_command, field))
#define SECT64(field) (M64_SECT + offsetof(binpatch::macho::section_64, field))
#define SECT32(field) (M32_SECT + offsetof(binpatch::macho::section, field))
// Also used on 64-bit images. mach_header_64 only appends a reserved field to mach_header, so
// magic, cputype, filetype and ncmds sit at the same offsets in both.
#define MACHO(field) offsetof(mach_header, field)

// Each row checks only the reason recorded by the first check that fails, so a row's change must
// leave every earlier check passing. For example, elf64_32bit_layout_refused gives an ELF32 image
// the x86-64 machine so that ELF64_X64 gets past its architecture test and fails on the section
// header size.
std::vector<HeaderRow> rows()
{
    // Each row's change is a std::function built from a lambda or from the plain function
    // `nothing`.
    return {
        // ---- ELF32 ----
        {"elf32_valid", BASE_ELF32, ELF32_X86, nothing, nullptr},
        {"elf32_51_bytes", BASE_ELF32, ELF32_X86, truncateTo(51), "Too small"},
        {"elf32_magic", BASE_ELF32, ELF32_X86, [](Bytes* b) { (*b)[ELF32(e_ident) + 1] = 'e'; }, "No Magic Number"},
        {"elf32_relocatable", BASE_ELF32, ELF32_X86, set16(ELF32(e_type), 1),
         "Not an executable file or shared library"},
        {"elf32_exec_accepted", BASE_ELF32, ELF32_X86, set16(ELF32(e_type), ET_EXEC), nullptr},
        {"elf32_x86_64_machine", BASE_ELF32, ELF32_X86, set16(ELF32(e_machine), EM_X86_64),
         "Not a supported architecture"},
        {"elf32_arm_refuses_x86", BASE_ELF32, ELF32_ARM, nothing, "Not a supported architecture"},
        {"elf32_arm_valid", BASE_ELF32_ARM, ELF32_ARM, nothing, nullptr},
        {"elf32_version", BASE_ELF32, ELF32_X86, set32(ELF32(e_version), 2), "Unknown file version"},
        {"elf32_shentsize", BASE_ELF32, ELF32_X86, set16(ELF32(e_shentsize), sizeof(Elf64_Shdr)),
         "Unexpected section header size"},
        {"elf32_shoff_at_end", BASE_ELF32, ELF32_X86, setEnd32(ELF32(e_shoff), 0),
         "Out of bounds section header table offset"},
        {"elf32_shnum_past_end", BASE_ELF32, ELF32_X86, set16(ELF32(e_shnum), 4), "Out of bounds section header table"},
        {"elf32_phoff_at_end", BASE_ELF32, ELF32_X86, setEnd32(ELF32(e_phoff), 0),
         "Out of bounds program header table offset"},
        {"elf32_phnum_past_end", BASE_ELF32, ELF32_X86, set16(ELF32(e_phnum), 60000),
         "Out of bounds program header table"},
        {"elf32_shoff_wraps", BASE_ELF32, ELF32_X86, set32(ELF32(e_shoff), 0xFFFFFFF0u),
         "Out of bounds section header table offset"},
        // ---- ELF64 ----
        {"elf64_valid", BASE_ELF64, ELF64_X64, nothing, nullptr},
        {"elf64_63_bytes", BASE_ELF64, ELF64_X64, truncateTo(63), "Too small"},
        {"elf64_refused_by_elf32", BASE_ELF64, ELF32_X86, nothing, "Not a supported architecture"},
        {"elf64_magic", BASE_ELF64, ELF64_X64, [](Bytes* b) { (*b)[ELF64(e_ident)] = 0; }, "No Magic Number"},
        {"elf64_core_file", BASE_ELF64, ELF64_X64, set16(ELF64(e_type), 4), "Not an executable file or shared library"},
        {"elf64_machine", BASE_ELF64, ELF64_X64, set16(ELF64(e_machine), EM_386), "Not a supported architecture"},
        {"elf64_version", BASE_ELF64, ELF64_X64, set32(ELF64(e_version), 0), "Unknown file version"},
        {"elf64_shentsize", BASE_ELF64, ELF64_X64, set16(ELF64(e_shentsize), sizeof(Elf32_Shdr)),
         "Unexpected section header size"},
        {"elf64_shoff_high_half", BASE_ELF64, ELF64_X64, set64(ELF64(e_shoff), 0x100000040ull),
         "Out of bounds section header table offset"},
        {"elf64_shnum_past_end", BASE_ELF64, ELF64_X64, set16(ELF64(e_shnum), 3), "Out of bounds section header table"},
        {"elf64_phoff_at_end", BASE_ELF64, ELF64_X64, setEnd64(ELF64(e_phoff), 0),
         "Out of bounds program header table offset"},
        {"elf64_phnum_past_end", BASE_ELF64, ELF64_X64, set16(ELF64(e_phnum), 100),
         "Out of bounds program header table"},
        {"elf64_32bit_layout_refused", BASE_ELF32, ELF64_X64, set16(ELF32(e_machine), EM_X86_64),
         "Unexpected section header size"},
        // ---- PE32 / PE32+ ----
        {"pe32_valid", BASE_PE32, PE32, nothing, nullptr},
        {"pe32plus_valid", BASE_PE64, PE32PLUS, nothing, nullptr},
        {"pe_63_bytes", BASE_PE32, PE32, truncateTo(63), "Too small"},
        {"pe_not_mz", BASE_PE32, PE32, [](Bytes* b) { (*b)[offsetof(dos_header, Magic) + 1] = 'X'; }, "Not MZ"},
        {"pe_lfanew_zero", BASE_PE32, PE32, set32(offsetof(dos_header, AddressOfNewExeHeader), 0),
         "Bad offset to PE header"},
        {"pe_lfanew_past_end", BASE_PE32, PE32, setEnd32(offsetof(dos_header, AddressOfNewExeHeader), 0),
         "Bad offset to PE header"},
        {"pe_lfanew_header_past_end", BASE_PE32, PE32,
         setEnd32(offsetof(dos_header, AddressOfNewExeHeader), -int64_t{sizeof(pe_header)}), "Bad offset to PE header"},
        {"pe_lfanew_misaligned", BASE_PE32, PE32, set32(offsetof(dos_header, AddressOfNewExeHeader), 0x84),
         "Misaligned PE header"},
        {"pe_signature", BASE_PE32, PE32,
         [](Bytes* b) { (*b)[kPeHeaderOffset + offsetof(pe_header, Signature) + 2] = 'X'; }, "no PE signature"},
        {"pe_optional_past_end", BASE_PE32, PE32, set16(PE_FILE(SizeOfOptionalHeader), 0xFFFF),
         "optional header past end of file"},
        {"pe_optional_no_magic", BASE_PE32, PE32, set16(PE_FILE(SizeOfOptionalHeader), 1), "optional header no magic"},
        {"pe_unrecognized_magic", BASE_PE32, PE32, set16(PE32_OPT(Magic), 0x107), "unrecognized magic"},
        {"pe32_optional_too_short", BASE_PE32, PE32, set16(PE_FILE(SizeOfOptionalHeader), sizeof(pe32_header) - 1),
         "optional header too short"},
        {"pe32plus_optional_too_short", BASE_PE64, PE32PLUS,
         set16(PE_FILE(SizeOfOptionalHeader), sizeof(pe32plus_header) - 1), "optional header too short"},
        {"pe_directory_count_inconsistent", BASE_PE32, PE32, set16(PE_FILE(SizeOfOptionalHeader), 120),
         "malformed data directory"},
        {"pe_directory_size_too_big", BASE_PE32, PE32, set32(kPe32RelocsSize, 0x3001), "malformed data directory"},
        {"pe_four_directories_accepted", BASE_PE32, PE32, set32(PE32_OPT(NumberOfRvaAndSize), 4), nullptr},
        {"pe_section_table_outside", BASE_PE32, PE32, set16(PE_FILE(NumberOfSections), 60000),
         "section table outside image"},
        {"pe32plus_refused_by_pe32", BASE_PE64, PE32, nothing,
         "64 bit executables are not supported by this disassembler"},
        {"pe32_refused_by_pe32plus", BASE_PE32, PE32PLUS, nothing,
         "32 bit executables are not supported by this disassembler"},
        {"pe_no_text_section", BASE_PE32, PE32,
         [](Bytes* b) { (*b)[peSectionTable(false) + offsetof(coff_section, Name) + 1] = 'c'; },
         "Resource-only executables are not yet supported"},
        // ---- Mach-O ----
        {"macho64_valid", BASE_MACHO64, MACHO, nothing, nullptr},
        {"macho32_valid", BASE_MACHO32, MACHO, nothing, nullptr},
        {"macho_31_bytes", BASE_MACHO64, MACHO, truncateTo(31), "Too small"},
        {"macho_universal", BASE_MACHO64, MACHO, set32(MACHO(magic), 0xCAFEBABE), "Unknown magic type"},
        {"macho32_x64_cpu", BASE_MACHO32, MACHO, set32(MACHO(cputype), binpatch::macho::CPU_TYPE_X86_64),
         "unsupported cpu type"},
        {"macho64_x86_cpu", BASE_MACHO64, MACHO, set32(MACHO(cputype), binpatch::macho::CPU_TYPE_X86),
         "unsupported cpu type"},
        {"macho_object_file", BASE_MACHO64, MACHO, set32(MACHO(filetype), binpatch::macho::MH_OBJECT),
         "Unsupported filetype in header"},
        {"macho_dynamic_linker", BASE_MACHO64, MACHO, set32(MACHO(filetype), binpatch::macho::MH_DYLINKER),
         "Unsupported filetype in header"},
        {"macho_dylib_accepted", BASE_MACHO64, MACHO, set32(MACHO(filetype), binpatch::macho::MH_DYLIB), nullptr},
        {"macho_commands_past_end", BASE_MACHO64, MACHO, truncateTo(200), "file to small in load commands"},
        // The zero bytes after the two commands read as a command of size 0, which ends the walk
        // instead of being read 998 more times.
        {"macho_zero_cmdsize_ends_walk", BASE_MACHO64, MACHO, set32(MACHO(ncmds), 1000), nullptr},
        {"macho_cmdsize_past_end", BASE_MACHO64, MACHO, set32(SEG64(cmdsize), 0x7FFFFFFF),
         "file to small in load commands"},
        {"macho64_lc_segment", BASE_MACHO64, MACHO, set32(SEG64(cmd), binpatch::macho::LC_SEGMENT),
         "LC_SEGMENT not supported"},
        {"macho32_lc_segment_64", BASE_MACHO32, MACHO, set32(SEG32(cmd), binpatch::macho::LC_SEGMENT_64),
         "LC_SEGMENT_64 not supported"},
        {"macho32_bad_segment", BASE_MACHO32, MACHO,
         set32(sizeof(mach_header) + offsetof(segment_command, cmdsize), 40), "bad LC_SEGMENT"},
        {"macho64_bad_segment", BASE_MACHO64, MACHO,
         set32(sizeof(mach_header_64) + offsetof(segment_command_64, cmdsize), 64), "bad LC_SEGMENT_64"},
        {"macho64_segment_too_large", BASE_MACHO64, MACHO, setEnd64(SEG64(filesize), 1), "segment too large"},
        {"macho32_segment_too_large", BASE_MACHO32, MACHO, set32(SEG32(filesize), 0xFFFFFFFF), "segment too large"},
        {"macho64_sections_too_small", BASE_MACHO64, MACHO, set32(SEG64(nsects), 2), "sections too small"},
        {"macho32_sections_too_small", BASE_MACHO32, MACHO, set32(SEG32(nsects), 0x10000000), "sections too small"},
        {"macho64_vmsize_overflow", BASE_MACHO64, MACHO, set64(SEG64(vmsize), 0x100000000ull), "overflow"},
        {"macho64_section_size_overflow", BASE_MACHO64, MACHO, set64(SECT64(size), 0x100000000ull), "overflow"},
        {"macho64_section_before_segment", BASE_MACHO64, MACHO, set64(SECT64(addr), 0xFFFFFFFull),
         "section larger than segment"},
        {"macho64_section_address_wraps", BASE_MACHO64, MACHO, set64(SECT64(addr), 0xFFFFFFFFFFFFFFF0ull),
         "section larger than segment"},
        {"macho32_section_past_segment", BASE_MACHO32, MACHO, set32(SECT32(size), 0x2000),
         "section larger than segment"},
        {"macho32_address_overflow", BASE_MACHO32, MACHO, set32(SEG32(vmsize), 0xFFFFF800), "overflow"},
        {"macho_no_code_section", BASE_MACHO64, MACHO, set32(SECT64(flags), 0),
         "Resource-only executables are not yet supported"},
    };
}

// Holds no state of its own; each test builds its own image from its row.
class HeaderTable : public testing::TestWithParam<HeaderRow>
{ };

TEST_P(HeaderTable, RecordsTheFirstFailingCheck)
{
    const HeaderRow& row = GetParam();
    // A fresh base image per row, so one row's change never leaks into another.
    Bytes image = baseImage(row.base);
    row.change(&image);
    // An exact-size copy: ASan catches any read past the end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[image.size()]);
    std::copy(image.begin(), image.end(), copy.get());
    // The disassembler reads `exact`, whose contents are the image copied through the buffer.
    Bytes exact(copy.get(), copy.get() + image.size());
    auto d = make(row.format, exact);
    // Before CheckHeader runs, the reason reads "uninitialized". This lets the test show that
    // CheckHeader sets the reason on both paths: null on acceptance and the row's text on refusal.
    EXPECT_STREQ(d->failureReason(), "uninitialized");
    const bool accepted = d->CheckHeader();
    if (row.reason == nullptr) {
        EXPECT_TRUE(accepted) << d->failureReason();
        // Acceptance must clear the reason to null rather than leave "uninitialized" in place.
        EXPECT_EQ(d->failureReason(), nullptr);
    } else {
        EXPECT_FALSE(accepted);
        // Compares the text, so a row's reason must match the disassembler's string exactly,
        // including spelling and case.
        EXPECT_STREQ(d->failureReason(), row.reason);
    }
}

// Builds one instantiation per row, named by the row's name.
INSTANTIATE_TEST_SUITE_P(Formats, HeaderTable, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<HeaderRow>& info) { return std::string(info.param.name); });

}  // namespace

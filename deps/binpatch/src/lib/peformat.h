#pragma once
// PE/COFF records as they lie in the file, with the field names of the PE/COFF specification,
// and the numbers the PE disassemblers look for. Each layout is naturally aligned, so the
// structs below have exactly the file's field offsets; the static_asserts hold them to it.

#include <cstddef>
#include <cstdint>

namespace binpatch {
namespace pe {

constexpr uint8_t DOS_MAGIC[2] = {'M', 'Z'};
constexpr uint8_t PE_SIGNATURE[4] = {'P', 'E', 0, 0};

// Optional header Magic
constexpr uint16_t PE32_MAGIC = 0x10B;
constexpr uint16_t PE32PLUS_MAGIC = 0x20B;

// Data directory indexes
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT = 11;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_IAT = 12;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT = 13;
constexpr uint32_t IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR = 14;

// Base relocation types (the top 4 bits of an entry)
constexpr uint32_t IMAGE_REL_BASED_ABSOLUTE = 0;
constexpr uint32_t IMAGE_REL_BASED_HIGHLOW = 3;
constexpr uint32_t IMAGE_REL_BASED_DIR64 = 10;

struct dos_header
{
    uint8_t Magic[2];
    uint8_t Unused[58];
    uint32_t AddressOfNewExeHeader;  // e_lfanew
};

struct coff_file_header
{
    uint16_t Machine;
    uint16_t NumberOfSections;
    uint32_t TimeDateStamp;
    uint32_t PointerToSymbolTable;
    uint32_t NumberOfSymbols;
    uint16_t SizeOfOptionalHeader;
    uint16_t Characteristics;
};

// The signature and the file header that follow it at e_lfanew; the optional header comes next.
struct pe_header
{
    uint8_t Signature[4];
    coff_file_header FileHeader;
};

// The optional header up to the data directories, PE32.
struct pe32_header
{
    uint16_t Magic;
    uint8_t MajorLinkerVersion;
    uint8_t MinorLinkerVersion;
    uint32_t SizeOfCode;
    uint32_t SizeOfInitializedData;
    uint32_t SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint32_t BaseOfData;
    uint32_t ImageBase;
    uint32_t SectionAlignment;
    uint32_t FileAlignment;
    uint16_t MajorOperatingSystemVersion;
    uint16_t MinorOperatingSystemVersion;
    uint16_t MajorImageVersion;
    uint16_t MinorImageVersion;
    uint16_t MajorSubsystemVersion;
    uint16_t MinorSubsystemVersion;
    uint32_t Win32VersionValue;
    uint32_t SizeOfImage;
    uint32_t SizeOfHeaders;
    uint32_t CheckSum;
    uint16_t Subsystem;
    uint16_t DLLCharacteristics;
    uint32_t SizeOfStackReserve;
    uint32_t SizeOfStackCommit;
    uint32_t SizeOfHeapReserve;
    uint32_t SizeOfHeapCommit;
    uint32_t LoaderFlags;
    uint32_t NumberOfRvaAndSize;
};

// The optional header up to the data directories, PE32+.
struct pe32plus_header
{
    uint16_t Magic;
    uint8_t MajorLinkerVersion;
    uint8_t MinorLinkerVersion;
    uint32_t SizeOfCode;
    uint32_t SizeOfInitializedData;
    uint32_t SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint64_t ImageBase;
    uint32_t SectionAlignment;
    uint32_t FileAlignment;
    uint16_t MajorOperatingSystemVersion;
    uint16_t MinorOperatingSystemVersion;
    uint16_t MajorImageVersion;
    uint16_t MinorImageVersion;
    uint16_t MajorSubsystemVersion;
    uint16_t MinorSubsystemVersion;
    uint32_t Win32VersionValue;
    uint32_t SizeOfImage;
    uint32_t SizeOfHeaders;
    uint32_t CheckSum;
    uint16_t Subsystem;
    uint16_t DLLCharacteristics;
    uint64_t SizeOfStackReserve;
    uint64_t SizeOfStackCommit;
    uint64_t SizeOfHeapReserve;
    uint64_t SizeOfHeapCommit;
    uint32_t LoaderFlags;
    uint32_t NumberOfRvaAndSize;
};

struct data_directory
{
    uint32_t RelativeVirtualAddress;
    uint32_t Size;
};

struct coff_section
{
    char Name[8];
    uint32_t VirtualSize;
    uint32_t VirtualAddress;
    uint32_t SizeOfRawData;
    uint32_t PointerToRawData;
    uint32_t PointerToRelocations;
    uint32_t PointerToLinenumbers;
    uint16_t NumberOfRelocations;
    uint16_t NumberOfLinenumbers;
    uint32_t Characteristics;
};

// A base relocation block starts with this; 16-bit entries follow up to BlockSize.
struct coff_base_reloc_block_header
{
    uint32_t PageRVA;
    uint32_t BlockSize;
};

static_assert(sizeof(dos_header) == 64 && offsetof(dos_header, AddressOfNewExeHeader) == 0x3C, "dos_header layout");
static_assert(sizeof(coff_file_header) == 20 && offsetof(coff_file_header, SizeOfOptionalHeader) == 16,
              "coff_file_header layout");
static_assert(sizeof(pe_header) == 24, "pe_header layout");
static_assert(sizeof(pe32_header) == 96 && offsetof(pe32_header, ImageBase) == 28 &&
                  offsetof(pe32_header, SizeOfImage) == 56 && offsetof(pe32_header, NumberOfRvaAndSize) == 92,
              "pe32_header layout");
static_assert(sizeof(pe32plus_header) == 112 && offsetof(pe32plus_header, ImageBase) == 24 &&
                  offsetof(pe32plus_header, SizeOfImage) == 56 && offsetof(pe32plus_header, NumberOfRvaAndSize) == 108,
              "pe32plus_header layout");
static_assert(sizeof(data_directory) == 8, "data_directory layout");
static_assert(sizeof(coff_section) == 40 && offsetof(coff_section, PointerToRawData) == 20, "coff_section layout");
static_assert(sizeof(coff_base_reloc_block_header) == 8, "coff_base_reloc_block_header layout");

}  // namespace pe
}  // namespace binpatch

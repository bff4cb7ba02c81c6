#pragma once
// Windows PE images: PE32 (DisassemblerWin32X86, ExecutableKind 1) and PE32+
// (DisassemblerWin32X64, ExecutableKind 4). The twins share one implementation and differ in
// the optional header they accept, the base relocation type and the instruction forms of the
// rel32 scan. abs32 locations come from the base relocation directory, rel32 locations from the
// ".text" sections; every other byte becomes a one-byte instruction.
//
// The section table and every raw data range that is read are bounded by the data first.

#include "addressindex.h"
#include "disassembler.h"

#include <cstdint>
#include <string>
#include <vector>

namespace binpatch {

class InstructionProgram;
namespace pe {
struct coff_section;
}

class DisassemblerWin32 : public Disassembler
{
public:
    struct DataDirectory
    {
        uint32_t virtualAddress = 0;
        uint32_t size = 0;
    };
    // A section table entry, read from the data.
    struct Section
    {
        char name[8];  // not terminated when all 8 bytes are used
        uint32_t virtualSize;
        uint32_t virtualAddress;
        uint32_t sizeOfRawData;
        uint32_t pointerToRawData;
    };

    bool CheckHeader() override;

    bool is64() const { return m_is64; }
    uint64_t imageBase() const { return m_imageBase; }
    uint32_t sizeOfImage() const { return m_sizeOfImage; }
    uint16_t sectionCount() const { return m_numberOfSections; }
    Section SectionAt(uint32_t index) const;
    const DataDirectory& baseRelocationDirectory() const { return m_baseRelocationTable; }

    // File offset of an RVA through the first section whose virtual range holds it, or
    // UINT32_MAX for none.
    uint32_t RVAToFileOffset(uint32_t rva) const;
    const uint8_t* RVAToPointer(uint32_t rva) const;
    // The first section whose virtual range holds the RVA, or nullptr-entry section for none.
    bool RVAToSection(uint32_t rva, Section* section) const;
    // Offset - PointerToRawData + VirtualAddress of the first section whose raw data holds the
    // offset, else 0.
    uint32_t SectionOffsetToRva(uint64_t offset) const;
    static std::string SectionNameText(const Section* section);
    std::string DescribeRva(uint32_t rva) const;

    // The lists the last DisassembleTo built, sorted ascending.
    const std::vector<uint32_t>& abs32Rvas() const { return m_abs32; }
    const std::vector<uint32_t>& rel32Rvas() const { return m_rel32; }

protected:
    DisassemblerWin32(const void* start, uint32_t length, bool wants64);

    uint64_t ProgramImageBase() const override { return m_imageBase; }
    bool CollectLocations() override;
    bool EmitSections(InstructionProgram* program) override;

private:
    static Section SectionFrom(const pe::coff_section& entry);
    bool ReadDataDirectory(uint32_t index, DataDirectory* entry);
    bool CollectAbs32();
    bool CollectRel32();
    bool ScanRel32InSection(const Section& section);
    bool EmitSectionRegion(uint64_t startOffset, uint64_t endOffset, InstructionProgram* program);
    // The section with raw data whose PointerToRawData is the smallest at or after the offset;
    // ties go to the earlier table entry. False for none.
    bool NextSectionByOffset(uint64_t offset, Section* section) const;
    bool BuildIndexes();

    const bool m_wants64;
    std::vector<uint32_t> m_abs32;
    std::vector<uint32_t> m_rel32;
    bool m_is64 = false;
    uint64_t m_optionalHeaderOffset = 0;
    uint16_t m_sizeOfOptionalHeader = 0;
    uint16_t m_dataDirectoryOffset = 0;
    uint16_t m_numberOfSections = 0;
    uint64_t m_sectionTableOffset = 0;
    bool m_hasText = false;
    uint64_t m_imageBase = 0;
    uint32_t m_sizeOfImage = 0;
    int32_t m_numberOfRvaAndSizes = 0;
    DataDirectory m_exportTable;
    DataDirectory m_importTable;
    DataDirectory m_resourceTable;
    DataDirectory m_exceptionTable;
    DataDirectory m_baseRelocationTable;
    DataDirectory m_boundImportTable;
    DataDirectory m_importAddressTable;
    DataDirectory m_delayImportDescriptor;
    DataDirectory m_clrRuntimeHeader;

    // Built by DisassembleTo: sections with raw data, by PointerToRawData then table position;
    // and the first section whose raw data holds a file offset.
    std::vector<std::pair<uint32_t, uint32_t>> m_byOffset;
    AddressIndex m_rawData;
    bool m_indexed = false;
};

class DisassemblerWin32X86 : public DisassemblerWin32
{
public:
    DisassemblerWin32X86(const void* start, uint32_t length)
        : DisassemblerWin32(start, length, false)
    {
    }
    ExecutableKind GetKind() const override { return EXE_WIN_32_X86; }
};

class DisassemblerWin32X64 : public DisassemblerWin32
{
public:
    DisassemblerWin32X64(const void* start, uint32_t length)
        : DisassemblerWin32(start, length, true)
    {
    }
    ExecutableKind GetKind() const override { return EXE_WIN_32_X64; }
};

}  // namespace binpatch

#pragma once
// What the 32-bit and 64-bit ELF disassemblers share: header checks, the image end, the
// collection of abs32 locations from the relocation sections and of rel32 locations from the
// PROGBITS sections, and the merge that walks sections, abs32 and rel32 locations in one pass.
// The header tables are read as the records of elfformat.h (Elf32_* or Elf64_*) into
// normalised 64-bit views, so one walk serves both widths; the width decides only the records
// and where a 32-bit sum wraps.
//
// Every section content, relocation entry and gap that is read is first bounded by the data:
// a range that a valid file never produces makes DisassembleTo fail rather than read outside.

#include "addressindex.h"
#include "disassembler.h"
#include "falliblearray.h"
#include "x86branches.h"

#include <cstdint>
#include <vector>

namespace binpatch {

class InstructionProgram;

class DisassemblerElf : public Disassembler
{
public:
    // One rel32 location found by a machine's scan. Plain records in one array: a large
    // executable holds hundreds of thousands of them, and one heap object each would cost more
    // than the scan that finds them.
    struct Rel32Location
    {
        uint32_t rva;
        int32_t relativeTarget;
        uint32_t fileOffset;  // set by the merge pass
        uint32_t scanOffset;  // where the scan found the instruction's first byte
        uint16_t compressedOp;  // ARM only
        uint16_t opSize;  // bytes the location covers
    };

    // Normalised views of the table entries (32-bit fields zero-extended).
    struct Section
    {
        uint32_t type;
        uint64_t addr;
        uint64_t offset;
        uint64_t size;
        uint64_t entsize;
    };
    struct Segment
    {
        uint32_t type;
        uint64_t offset;
        uint64_t vaddr;
        uint64_t filesz;
        uint64_t memsz;
    };
    struct Reloc
    {
        uint64_t offset;
        uint64_t info;
    };

    ~DisassemblerElf() override;

    bool CheckHeader() override;

    // The e_machine the machine subclass accepts.
    virtual uint16_t ElfMachine() const = 0;

    // RVA to file offset through the first segment whose file image holds it.
    bool SegmentRvaToOffset(uint32_t rva, uint32_t* offset) const;
    // File offset to RVA through the first section other than SHT_NOBITS that holds it; 0 for
    // none.
    uint32_t SectionOffsetToRva(uint64_t offset) const;
    // Whether the RVA has a file image inside a PROGBITS or REL section (the abs32 test).
    bool IsRvaInFileSection(uint32_t rva) const;
    // Some PT_LOAD segment's memory image holds the RVA.
    bool IsLoadedRva(uint32_t rva) const;

    uint16_t sectionCount() const { return m_sectionCount; }
    uint16_t segmentCount() const { return m_segmentCount; }
    Section SectionAt(uint32_t index) const;
    Segment SegmentAt(uint32_t index) const;

    // The lists the last DisassembleTo built (abs32 sorted ascending, rel32 sorted by RVA).
    const std::vector<uint32_t>& abs32Rvas() const { return m_abs32; }
    const FallibleArray<Rel32Location>& rel32Locations() const { return m_rel32; }

protected:
    DisassemblerElf(const void* start, uint32_t length, bool wide);

    // Whether the entry marks an abs32 location, and its RVA.
    virtual bool RelocToRva(Reloc entry, uint32_t* rva) const = 0;
    // Pushes one SHT_REL section (already bounded by the data).
    virtual bool ReadRelocSection(const Section& section, InstructionProgram* program) = 0;
    // Appends the section's rel32 locations (the section is bounded by the data).
    virtual bool ScanRel32InSection(const Section& section) = 0;
    // The fewest bytes the machine's scan moves on after taking a location, for reserving the
    // list (x86: the opcode and the 4-byte displacement).
    virtual uint32_t MinRel32Step() const { return 5; }

    // Bytes of the data the disassembler was built over (not shrunk).
    bool SectionInData(const Section& section) const;
    // Relocation entries of a SHT_REL section that lie within the section and the data.
    uint32_t RelocCount(const Section& section) const;
    Reloc RelocAt(const Section& section, uint32_t index) const;
    // Record sizes of the file class.
    uint32_t headerSize() const;
    uint32_t sectionEntrySize() const;
    uint32_t segmentEntrySize() const;
    uint32_t relocEntrySize() const;

    // False when the list cannot grow.
    bool AppendRel32(const Rel32Location& location) { return m_rel32.AppendElement(location); }
    // The x86 scan of both widths over a section bounded by the data: every candidate whose
    // target some PT_LOAD segment holds becomes a 4-byte location.
    bool ScanX86Rel32InSection(const Section& section, X86FormSet forms);
    // Pushes the instruction of one location whose target has RVA targetRva (x86: a rel32).
    virtual bool EmitRel32(const Rel32Location& location, uint32_t targetRva, InstructionProgram* program);
    // The most locations the scans can find in the PROGBITS sections, one per step bytes.
    uint64_t Rel32Bound(uint32_t step) const;
    // One byte run for [startOffset, endOffset); nothing for an empty range; false when the
    // range passes the data or the push fails.
    bool EmitByteRange(uint64_t startOffset, uint64_t endOffset, InstructionProgram* program);

    uint32_t ComputeImageEnd() const;

    bool CollectLocations() override;
    bool EmitSections(InstructionProgram* program) override;

private:
    bool BuildIndexes();
    bool CollectAbs32();
    bool CollectRel32();
    bool Abs32RvasToOffsets(std::vector<uint32_t>* offsets) const;
    bool Rel32RvasToOffsets();
    bool EmitProgbitsSection(const Section& section, const std::vector<uint32_t>& abs32Offsets, size_t* abs32Cursor,
                             size_t* rel32Cursor, InstructionProgram* program);
    // [low, low + size) in the width's arithmetic: empty when the sum wraps.
    bool RangeEnd(uint64_t low, uint64_t size, uint64_t* high) const;
    bool SectionHolds(const Section& section, uint64_t offset) const;
    bool SegmentHoldsRva(const Segment& segment, uint32_t rva) const;

    const bool m_wide;
    uint64_t m_shoff = 0;  // the section header table
    uint16_t m_sectionCount = 0;
    uint64_t m_phoff = 0;  // the program header table
    uint16_t m_segmentCount = 0;
    std::vector<uint32_t> m_abs32;
    FallibleArray<Rel32Location> m_rel32;

    // Built by DisassembleTo.
    std::vector<Segment> m_segments;  // the program header table, read once (asked per location)
    AddressIndex m_fileSegments;  // RVA -> first segment whose file image holds it
    AddressIndex m_loadSegments;  // RVA -> some PT_LOAD memory image
    AddressIndex m_relocTargets;  // file offset -> some PROGBITS or REL section
    bool m_indexed = false;
};

}  // namespace binpatch

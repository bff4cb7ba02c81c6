#pragma once
// Little-endian Mach-O images for x86 (ExecutableKind 6) and x86-64 (ExecutableKind 7). Only
// rel32 locations are recognised: the code sections (regular sections of pure instructions)
// are scanned for branch and RIP-relative displacements and emitted with an origin each; every
// other byte of the image becomes a one-byte instruction. RVAs are relative to the lowest
// recorded segment.
//
// The load command walk, the segment and section tables and every region that is read are
// bounded by the data in 64-bit arithmetic.

#include "addressindex.h"
#include "disassembler.h"

#include <cstdint>
#include <vector>

namespace binpatch {

class InstructionProgram;

class DisassemblerMacho : public Disassembler
{
public:
    struct Segment
    {
        uint64_t vmaddr;
        uint32_t vmsize;
        uint32_t fileoff;
        uint32_t filesize;
    };
    struct CodeSection
    {
        uint64_t addr;
        uint32_t size;
        uint32_t offset;
    };

    DisassemblerMacho(const void* start, uint32_t length);

    ExecutableKind GetKind() const override { return m_kind; }
    bool CheckHeader() override;

    const std::vector<Segment>& segments() const { return m_segments; }
    const std::vector<CodeSection>& codeSections() const { return m_codeSections; }
    const std::vector<uint32_t>& rel32Rvas() const { return m_rel32; }
    uint32_t imageEnd() const { return m_imageEnd; }

    // File offset of an RVA through the first segment that holds it, or UINT32_MAX.
    uint32_t RVAToFileOffset(uint32_t rva) const;
    const uint8_t* RVAToPointer(uint32_t rva) const;
    // The first segment record that holds the RVA, or nullptr.
    const Segment* RVAToSegment(uint32_t rva) const;
    // The RVA of a file offset through the first segment that holds it; 0 for none.
    uint32_t SegmentOffsetToRva(uint64_t offset) const;
    // Some segment record holds the RVA.
    bool IsLoadedRva(uint32_t rva) const;

protected:
    bool CollectLocations() override;
    bool EmitSections(InstructionProgram* program) override;

private:
    struct Segment32;
    struct Segment64;
    // LC_SEGMENT and LC_SEGMENT_64 at offset: one reader for both widths.
    bool ReadSegment(uint64_t offset, uint32_t cmdsize);
    bool ReadSegment64(uint64_t offset, uint32_t cmdsize);
    template <class Format>
    bool ReadSegmentCommand(uint64_t offset, uint32_t cmdsize);
    bool NormalizeAddresses();
    bool NarrowTo32(uint64_t value, uint32_t* out);
    bool AddCodeSection(uint64_t addr, uint64_t size, uint32_t offset);
    void ScanRel32InSection(const CodeSection& section);
    void CollectRel32();
    bool EmitSectionRegion(uint64_t startOffset, uint64_t endOffset, InstructionProgram* program);
    bool BuildIndexes();

    std::vector<uint32_t> m_rel32;
    std::vector<Segment> m_segments;
    std::vector<CodeSection> m_codeSections;
    ExecutableKind m_kind = EXE_UNKNOWN;
    uint32_t m_imageEnd = 0;

    // Built by DisassembleTo.
    AddressIndex m_segmentByOffset;  // file offset -> first segment holding it
    AddressIndex m_segmentByRva;  // RVA -> first segment holding it
    bool m_indexed = false;
};

}  // namespace binpatch

/*
 * Reads a PE image's headers and section table, finds the locations that hold absolute or relative
 * 32-bit addresses, and replays the image into an InstructionProgram. CheckHeader runs first and
 * fills every m_ field that the later steps read. CollectLocations then builds the file-offset
 * indexes, fills the sorted abs32 list from the base relocation blocks, and fills the rel32 list
 * by scanning ".text" sections. The abs32 list must come first because the rel32 scan skips
 * displacements that overlap it. EmitSections then walks the sections in file-offset order and
 * pushes origins, literal byte runs, address labels and one relocation marker. Section entries are
 * reread from the data through SectionAt, and RVA arithmetic is done in 32 bits, so tests such as
 * rva - VirtualAddress < size handle a range in one unsigned compare even when it wraps.
 */
#include "disassembler_win32.h"

#include "datacursor.h"
#include "instructionprogram.h"
#include "log.h"
#include "peformat.h"
#include "x86branches.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace binpatch {

using namespace pe;

namespace {

// Marks an RVA with no file offset; RVAToFileOffset returns it, and RVAToPointer turns it into
// nullptr.
constexpr uint32_t kNoOffset = UINT32_MAX;

// Six bytes include the terminator, so ".textbss" fails because its sixth byte is 'b' and not
// zero; the 8-byte name buffer always holds the six bytes read.
bool IsTextSection(const char* name)
{
    // ".text" followed by a zero byte; the last two name bytes are not looked at.
    return std::memcmp(name, ".text", 6) == 0;
}

}  // namespace

// wants64 decides which optional header magic CheckHeader accepts; the x86 subclass passes false
// and the x64 subclass passes true.
DisassemblerWin32::DisassemblerWin32(const void* start, uint32_t length, bool wants64)
    : Disassembler(start, length)
    , m_wants64(wants64)
{
}

// The name is copied as eight raw bytes with no terminator added; SectionNameText and
// IsTextSection both stay within those eight bytes.
DisassemblerWin32::Section DisassemblerWin32::SectionFrom(const coff_section& entry)
{
    Section s;
    std::memcpy(s.name, entry.Name, sizeof s.name);
    s.virtualSize = entry.VirtualSize;
    s.virtualAddress = entry.VirtualAddress;
    s.sizeOfRawData = entry.SizeOfRawData;
    s.pointerToRawData = entry.PointerToRawData;
    return s;
}

// The table was bounded by CheckHeader; the cursor keeps a read inside the data regardless.
DisassemblerWin32::Section DisassemblerWin32::SectionAt(uint32_t index) const
{
    // The index is widened to 64 bits before the multiply, so a large index cannot wrap the entry
    // offset.
    DataCursor c(start(), dataSize(), m_sectionTableOffset + uint64_t{index} * sizeof(coff_section));
    return SectionFrom(c.Read<coff_section>());
}

// Each check calls MarkBad with its reason and returns MarkBad's result, so later fields are set
// only after the earlier checks have passed.
bool DisassemblerWin32::CheckHeader()
{
    const uint64_t len0 = dataSize();
    if (length() < sizeof(dos_header)) {
        return MarkBad("Too small");
    }
    DataCursor c(start(), len0);
    const dos_header dos = c.Read<dos_header>();
    if (std::memcmp(dos.Magic, DOS_MAGIC, sizeof DOS_MAGIC) != 0) {
        return MarkBad("Not MZ");
    }
    const uint32_t peOffset = dos.AddressOfNewExeHeader;
    // The >= test requires at least one byte of data after pe_header, not only room for the
    // header.
    if (peOffset >= length() || peOffset == 0 || uint64_t{peOffset} + sizeof(pe_header) >= len0) {
        return MarkBad("Bad offset to PE header");
    }
    if (peOffset % 8 != 0) {
        return MarkBad("Misaligned PE header");
    }
    const pe_header header = c.Seek(peOffset).Read<pe_header>();
    if (std::memcmp(header.Signature, PE_SIGNATURE, sizeof PE_SIGNATURE) != 0) {
        return MarkBad("no PE signature");
    }
    m_numberOfSections = header.FileHeader.NumberOfSections;
    m_sizeOfOptionalHeader = header.FileHeader.SizeOfOptionalHeader;
    m_optionalHeaderOffset = uint64_t{peOffset} + sizeof(pe_header);
    // The optional header is measured by its declared size, and it must end strictly before the
    // end of the data.
    if (m_optionalHeaderOffset + m_sizeOfOptionalHeader >= len0) {
        return MarkBad("optional header past end of file");
    }
    // The magic needs two bytes, so a declared size of 0 or 1 cannot hold it.
    if (m_sizeOfOptionalHeader <= 1) {
        return MarkBad("optional header no magic");
    }
    // The magic selects both the header struct and m_dataDirectoryOffset, because the directory
    // array starts right after the fixed part.
    const uint16_t magic = c.Seek(m_optionalHeaderOffset).Read<uint16_t>();
    if (magic == PE32PLUS_MAGIC) {
        m_is64 = true;
        m_dataDirectoryOffset = sizeof(pe32plus_header);
    } else if (magic == PE32_MAGIC) {
        m_is64 = false;
        m_dataDirectoryOffset = sizeof(pe32_header);
    } else {
        return MarkBad("unrecognized magic");
    }
    // Without this check, the fixed header read below could reach past the declared optional
    // header into the section table.
    if (m_sizeOfOptionalHeader < m_dataDirectoryOffset) {
        return MarkBad("optional header too short");
    }
    c.Seek(m_optionalHeaderOffset);
    if (m_is64) {
        const pe32plus_header optional = c.Read<pe32plus_header>();
        m_imageBase = optional.ImageBase;
        m_sizeOfImage = optional.SizeOfImage;
        // A count above INT32_MAX turns negative here, and ReadDataDirectory then treats every
        // directory as absent.
        m_numberOfRvaAndSizes = static_cast<int32_t>(optional.NumberOfRvaAndSize);
    } else {
        const pe32_header optional = c.Read<pe32_header>();
        m_imageBase = optional.ImageBase;
        m_sizeOfImage = optional.SizeOfImage;
        m_numberOfRvaAndSizes = static_cast<int32_t>(optional.NumberOfRvaAndSize);
    }

    // All nine are read, whatever the first failure.
    bool directoriesOk = true;
    directoriesOk &= ReadDataDirectory(IMAGE_DIRECTORY_ENTRY_EXPORT, &m_exportTable);
    directoriesOk &= ReadDataDirectory(IMAGE_DIRECTORY_ENTRY_IMPORT, &m_importTable);
    directoriesOk &= ReadDataDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, &m_resourceTable);
    directoriesOk &= ReadDataDirectory(IMAGE_DIRECTORY_ENTRY_EXCEPTION, &m_exceptionTable);
    directoriesOk &= ReadDataDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, &m_baseRelocationTable);
    directoriesOk &= ReadDataDirectory(IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT, &m_boundImportTable);
    directoriesOk &= ReadDataDirectory(IMAGE_DIRECTORY_ENTRY_IAT, &m_importAddressTable);
    directoriesOk &= ReadDataDirectory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT, &m_delayImportDescriptor);
    directoriesOk &= ReadDataDirectory(IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR, &m_clrRuntimeHeader);
    if (!directoriesOk) {
        return MarkBad("malformed data directory");
    }

    // The whole table is read, then the cursor tells whether it lay inside the data.
    m_sectionTableOffset = m_optionalHeaderOffset + m_sizeOfOptionalHeader;
    c.Seek(m_sectionTableOffset);
    uint64_t imageEnd = 0;
    // imageEnd is the largest raw-data end. With sections at 0x400+0x200 and 0x600+0x1000 it
    // becomes 0x1600, and ShrinkLength drops any bytes after that point.
    for (uint32_t i = 0; i < m_numberOfSections; ++i) {
        const Section s = SectionFrom(c.Read<coff_section>());
        if (IsTextSection(s.name)) {
            m_hasText = true;
        }
        imageEnd = std::max(imageEnd, uint64_t{s.pointerToRawData} + s.sizeOfRawData);
    }
    if (!c.ok()) {
        return MarkBad("section table outside image");
    }
    // The length is clamped to 32 bits because the sum of two 32-bit fields can reach 2^33.
    ShrinkLength(imageEnd > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(imageEnd));

    // The kind check comes after the header is fully read, so a mismatched image still has its
    // fields and length set.
    if (m_is64 && !m_wants64) {
        return MarkBad("64 bit executables are not supported by this disassembler");
    }
    if (!m_is64 && m_wants64) {
        return MarkBad("32 bit executables are not supported by this disassembler");
    }
    if (!m_hasText) {
        return MarkBad("Resource-only executables are not yet supported");
    }
    return MarkGood();
}

// An index at or past NumberOfRvaAndSize gives an empty entry and counts as success. Otherwise the
// entry must lie inside both the declared optional header and the data, and its Size must not
// exceed SizeOfImage. Its RVA is not checked here.
bool DisassemblerWin32::ReadDataDirectory(uint32_t index, DataDirectory* entry)
{
    if (static_cast<int32_t>(index) >= m_numberOfRvaAndSizes) {
        *entry = DataDirectory();
        return true;
    }
    const uint32_t offset = m_dataDirectoryOffset + sizeof(data_directory) * index;
    if (offset >= m_sizeOfOptionalHeader) {
        return MarkBad("number of data directories inconsistent");
    }
    const uint64_t entryOffset = m_optionalHeaderOffset + offset;
    // The >= test rejects an entry that ends exactly at the end of the data.
    if (entryOffset + sizeof(data_directory) >= dataSize()) {
        return MarkBad("data directory outside image");
    }
    const data_directory directory = DataCursor(start(), dataSize(), entryOffset).Read<data_directory>();
    if (directory.Size > m_sizeOfImage) {
        return MarkBad("data directory size too big");
    }
    entry->virtualAddress = directory.RelativeVirtualAddress;
    entry->size = directory.Size;
    return true;
}

bool DisassemblerWin32::CollectLocations()
{
    // The && chain stops at the first failure and leaves the later lists as they are.
    return BuildIndexes() && CollectAbs32() && CollectRel32();
}

// Builds the indexes once per object. A failed Build leaves m_indexed false, so the next call
// tries again.
bool DisassemblerWin32::BuildIndexes()
{
    if (m_indexed) {
        return true;
    }
    std::vector<AddressIndex::Range> raw;
    m_byOffset.clear();
    for (uint32_t i = 0; i < m_numberOfSections; ++i) {
        const Section s = SectionAt(i);
        if (s.sizeOfRawData != 0) {
            m_byOffset.emplace_back(s.pointerToRawData, i);
        }
        // Holds o when o - PointerToRawData < SizeOfRawData in 32 bits, which wraps past 2^32.
        const uint64_t low = s.pointerToRawData;
        const uint64_t high = low + s.sizeOfRawData;
        raw.push_back({low, std::min<uint64_t>(high, uint64_t{1} << 32), i});
        // For PointerToRawData 0xFFFFF000 with size 0x2000, high is 0x1_00001000. That gives the
        // ranges [0xFFFFF000, 2^32) and [0, 0x1000), which matches the wrapping test in
        // SectionOffsetToRva's fallback.
        if (high > (uint64_t{1} << 32)) {
            raw.push_back({0, high - (uint64_t{1} << 32), i});
        }
    }
    // Equal offsets keep table order, so the earlier entry wins the tie.
    std::stable_sort(m_byOffset.begin(), m_byOffset.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Zero-size sections still push an empty range, so every table index has a range in raw.
    if (!m_rawData.Build(raw)) {
        return false;
    }
    m_indexed = true;
    return true;
}

bool DisassemblerWin32::NextSectionByOffset(uint64_t offset, Section* section) const
{
    // lower_bound finds the first entry whose PointerToRawData is at or after offset; stable_sort
    // made this the earliest table entry among equal offsets.
    auto it = std::lower_bound(m_byOffset.begin(), m_byOffset.end(), offset,
                               [](const std::pair<uint32_t, uint32_t>& e, uint64_t value) { return e.first < value; });
    if (it == m_byOffset.end()) {
        return false;
    }
    *section = SectionAt(it->second);
    return true;
}

uint32_t DisassemblerWin32::SectionOffsetToRva(uint64_t offset) const
{
    // The offset is cut to 32 bits, and either path gives the first section in table order whose
    // raw range holds it.
    const uint32_t o = static_cast<uint32_t>(offset);
    uint32_t index = AddressIndex::kNone;
    if (m_indexed) {
        index = m_rawData.Find(o);
    } else {
        for (uint32_t i = 0; i < m_numberOfSections && index == AddressIndex::kNone; ++i) {
            const Section s = SectionAt(i);
            if (o - s.pointerToRawData < s.sizeOfRawData) {
                index = i;
            }
        }
    }
    if (index == AddressIndex::kNone) {
        return 0;
    }
    const Section s = SectionAt(index);
    // For offset 0x450 in a section with PointerToRawData 0x400 and VirtualAddress 0x1000, the
    // result is 0x1050.
    return o - s.pointerToRawData + s.virtualAddress;
}

bool DisassemblerWin32::RVAToSection(uint32_t rva, Section* section) const
{
    for (uint32_t i = 0; i < m_numberOfSections; ++i) {
        const Section s = SectionAt(i);
        // A section with VirtualSize 0 never matches; the test wraps, so an RVA below
        // VirtualAddress becomes a huge difference and fails.
        if (rva - s.virtualAddress < s.virtualSize) {
            *section = s;
            return true;
        }
    }
    return false;
}

uint32_t DisassemblerWin32::RVAToFileOffset(uint32_t rva) const
{
    Section s;
    if (RVAToSection(rva, &s)) {
        const uint32_t delta = rva - s.virtualAddress;
        // An RVA in the part of the virtual range that has no raw data gives kNoOffset. For
        // VirtualAddress 0x2000, raw size 0x200 and rva 0x2300, delta 0x300 is not below 0x200.
        return delta < s.sizeOfRawData ? delta + s.pointerToRawData : kNoOffset;
    }
    // The headers: offsets 0 and 2 are the two RVAs that tools ask for outside any section.
    if (rva == 0 || rva == 2) {
        return rva;
    }
    fernlog::LogStream(fernlog::ERROR) << "REACHED UNREACHABLE";
    return kNoOffset;
}

const uint8_t* DisassemblerWin32::RVAToPointer(uint32_t rva) const
{
    const uint32_t offset = RVAToFileOffset(rva);
    // The offset must also lie inside the possibly shrunk data before a pointer is formed.
    if (offset == kNoOffset || offset >= dataSize()) {
        return nullptr;
    }
    return start() + offset;
}

std::string DisassemblerWin32::SectionNameText(const Section* section)
{
    if (section == nullptr) {
        return "<none>";
    }
    // strnlen stops at eight bytes, so a name that uses all eight bytes still converts.
    return std::string(section->name, strnlen(section->name, sizeof section->name));
}

std::string DisassemblerWin32::DescribeRva(uint32_t rva) const
{
    char text[32];
    // At most eight hex digits come from a 32-bit value, so the 32-byte buffer is never cut short.
    // For example, rva 0x1050 in ".text" at 0x1000 gives "1050 (.text+50)".
    std::snprintf(text, sizeof text, "%x", rva);
    std::string result = text;
    Section s;
    if (RVAToSection(rva, &s)) {
        std::snprintf(text, sizeof text, "%x", rva - s.virtualAddress);
        result += " (" + SectionNameText(&s) + "+" + text + ")";
    }
    return result;
}

bool DisassemblerWin32::CollectAbs32()
{
    m_abs32.clear();
    const uint32_t relocsRva = m_baseRelocationTable.virtualAddress;
    const uint32_t relocsSize = m_baseRelocationTable.size;
    if (relocsSize == 0) {
        return true;
    }
    const uint8_t* p = RVAToPointer(relocsRva);
    // The whole table must map to file bytes that lie inside the data, not only its first byte.
    if (p == nullptr || !RangeInData(static_cast<uint64_t>(p - start()), relocsSize, dataSize())) {
        MarkBad(".relocs outside image");
        return false;
    }
    if (relocsSize < 9) {
        return true;
    }
    const uint32_t wantedType = m_is64 ? IMAGE_REL_BASED_DIR64 : IMAGE_REL_BASED_HIGHLOW;
    uint64_t block = static_cast<uint64_t>(p - start());
    const uint64_t limit = block + relocsSize;
    DataCursor c(start(), dataSize());
    // Each block is a header followed by 16-bit entries: the top four bits give the type, and the
    // low twelve bits give an offset within the page at PageRVA.
    while (block + sizeof(coff_base_reloc_block_header) < limit) {
        const coff_base_reloc_block_header header = c.Seek(block).Read<coff_base_reloc_block_header>();
        // Because BlockSize covers at least the header, block always advances and the loop ends.
        if (header.BlockSize < sizeof header || header.BlockSize % 4 != 0) {
            MarkBad("unreasonable relocs block");
            return false;
        }
        const uint64_t blockEnd = block + header.BlockSize;
        if (blockEnd > dataSize()) {
            MarkBad(".relocs block outside image");
            return false;
        }
        while (c.offset() < blockEnd) {
            const uint16_t entry = c.Read<uint16_t>();
            const uint32_t type = entry >> 12;
            if (type == IMAGE_REL_BASED_ABSOLUTE) {
                continue;  // padding
            }
            if (type != wantedType) {
                MarkBad("unknown type of reloc");
                return false;
            }
            // For PageRVA 0x3000, an entry of the wanted type with low bits 0x123 gives location
            // 0x3123.
            m_abs32.push_back(header.PageRVA + (entry & 0xFFFu));
        }
        block = blockEnd;
    }
    // Blocks may come in any order, and the cursor searches in ScanRel32InSection and
    // EmitSectionRegion need ascending order.
    std::sort(m_abs32.begin(), m_abs32.end());
    return true;
}

bool DisassemblerWin32::CollectRel32()
{
    m_rel32.clear();
    // Walks sections in file-offset order; the position always grows, since a visited section
    // has raw data and starts at or after it.
    uint64_t pos = 0;
    Section s;
    // Sections whose PointerToRawData lies before pos are passed over by NextSectionByOffset, so
    // each raw region is scanned at most once.
    while (pos < length() && NextSectionByOffset(pos, &s)) {
        if (!ScanRel32InSection(s)) {
            return false;
        }
        pos = std::max<uint64_t>(pos, s.pointerToRawData) + s.sizeOfRawData;
    }
    std::sort(m_rel32.begin(), m_rel32.end());
    return true;
}

bool DisassemblerWin32::ScanRel32InSection(const Section& section)
{
    // Only ".text" sections are scanned, and other sections succeed with nothing added. A .text
    // region that runs past the data fails.
    if (!IsTextSection(section.name)) {
        return true;
    }
    const uint64_t regionStart = section.pointerToRawData;
    const uint64_t regionEnd = regionStart + section.sizeOfRawData;
    if (regionEnd > dataSize()) {
        return false;
    }
    const uint32_t relocsRva = m_baseRelocationTable.virtualAddress;
    const uint32_t relocsSize = m_baseRelocationTable.size;
    const uint32_t regionRva = SectionOffsetToRva(regionStart);
    const X86FormSet forms = m_is64 ? X86_64_ALL_FORMS : X86_BRANCHES;
    const size_t abs32Count = m_abs32.size();
    size_t a = 0;  // abs32 cursor, moved forward by binary search
    // ScanX86Rel32 calls this once for each candidate, and the return value sets where the scan
    // resumes: past the overlapping abs32 location, one byte on when the candidate is rejected, or
    // past the four displacement bytes when it is kept.
    auto visit = [&](const X86Candidate& c) -> uint64_t {
        // An abs32 location that starts anywhere in [rva-3, rva+4) shares a byte with the
        // displacement. For abs32 0x1000 and a displacement at 0x1002, 0x0FFF <= 0x1000 < 0x1006,
        // so the scan resumes at 0x1004 minus regionRva.
        const uint32_t behind = c.rva - 3;
        if (a < abs32Count && m_abs32[a] < behind) {
            a = std::lower_bound(m_abs32.begin() + a, m_abs32.end(), behind) - m_abs32.begin();
        }
        if (a < abs32Count && m_abs32[a] < c.rva + 4) {
            // The displacement overlaps an abs32 location: resume right after that location.
            const uint32_t resume = m_abs32[a] + 4 - regionRva;
            // The resume point must move forward; otherwise the same candidate would be visited
            // again.
            return resume > c.at ? resume : c.at + 1;
        }
        // Every kept target lies inside the image. Non-RIP-relative targets must also fall in this
        // section's virtual range, while RIP-relative ones may point into any section.
        bool keep = c.target < m_sizeOfImage;
        if (!c.ripRelative) {
            keep = keep && regionRva <= c.target && c.target < uint64_t{regionRva} + section.virtualSize;
        }
        if (!keep) {
            return c.at + 1;
        }
        m_rel32.push_back(c.rva);
        return c.displacement + 4;
    };
    // The relocation table is not code: the scan jumps it when it stands at its start.
    const uint64_t skipAt = relocsSize != 0 ? uint64_t{static_cast<uint32_t>(relocsRva - regionRva)} : kNoX86Skip;
    ScanX86Rel32(start() + regionStart, section.sizeOfRawData, regionRva, forms, visit, skipAt, relocsSize);
    return true;
}

bool DisassemblerWin32::EmitSections(InstructionProgram* program)
{
    // Each location is one instruction, most with a byte run before it (labels have an arena of
    // their own); each section adds an origin and a run.
    const size_t locations = m_abs32.size() + m_rel32.size();
    // Each section accounts for an origin and up to two runs, which is three instructions. Each
    // location accounts for its own instruction and the run before it, and one more instruction is
    // added overall.
    program->Reserve(2 * locations + 3 * size_t{m_numberOfSections} + 1,
                     locations *
                             (RecordArena::RecordBytes(sizeof(LabelInstruction)) +
                              RecordArena::RecordBytes(sizeof(ByteRunInstruction))) +
                         size_t{m_numberOfSections} * (sizeof(OriginInstruction) + 2 * sizeof(ByteRunInstruction)),
                     locations);
    uint64_t pos = 0;
    Section s;
    while (pos < length() && NextSectionByOffset(pos, &s)) {
        // Bytes between sections, such as the headers before the first section, go out as literal
        // runs.
        if (pos < s.pointerToRawData && !EmitBytes(pos, s.pointerToRawData, program)) {
            return false;
        }
        // When a section's raw data starts before pos, emission starts at pos and still spans
        // sizeOfRawData bytes, the same way CollectRel32 advances.
        const uint64_t regionStart = std::max<uint64_t>(pos, s.pointerToRawData);
        pos = regionStart + s.sizeOfRawData;
        if (!EmitSectionRegion(regionStart, pos, program)) {
            return false;
        }
    }
    // Bytes after the last section's raw data are not part of the program.
    return true;
}

// literal marks the start of the pending literal run. Each special location first flushes
// [literal, p), then pushes its own instruction, and then restarts the run after it.
bool DisassemblerWin32::EmitSectionRegion(uint64_t startOffset, uint64_t endOffset, InstructionProgram* program)
{
    if (endOffset > dataSize()) {
        return false;
    }
    const uint32_t relocsRva = m_baseRelocationTable.virtualAddress;
    const uint32_t relocsSize = m_baseRelocationTable.size;
    const uint32_t regionRva = SectionOffsetToRva(startOffset);
    if (!program->PushOrigin(regionRva)) {
        return false;
    }
    // A stored address minus the low 32 bits of the image base is the target RVA. With base
    // 0x400000, stored 0x401234 gives label RVA 0x1234.
    const uint32_t imageBaseLow = static_cast<uint32_t>(m_imageBase);
    size_t a = 0;
    size_t r = 0;
    uint64_t p = startOffset;
    uint64_t literal = p;  // start of the literal bytes not pushed yet
    while (p < endOffset) {
        uint32_t rva = regionRva + static_cast<uint32_t>(p - startOffset);
        bool atRelocs = rva == relocsRva;
        if (atRelocs && !EmitBytes(literal, p, program)) {
            return false;
        }
        while (atRelocs) {
            // The assembler writes the base relocation blocks again from the abs32 labels.
            if (!program->PushPeRelocs()) {
                return false;
            }
            if (relocsSize == 0) {
                break;
            }
            // The table bytes are dropped rather than copied. When the table reaches the region
            // end, nothing is pending and the function returns.
            p += relocsSize;
            literal = p;
            if (p >= endOffset) {
                return true;
            }
            rva = regionRva + static_cast<uint32_t>(p - startOffset);
            atRelocs = rva == relocsRva;
        }
        // The RVA only grows within a region, so both cursors move forward only, each by a binary
        // search from where it stands.
        if (a < m_abs32.size() && m_abs32[a] < rva) {
            a = std::lower_bound(m_abs32.begin() + a, m_abs32.end(), rva) - m_abs32.begin();
        }
        if (a < m_abs32.size() && m_abs32[a] == rva) {
            if (endOffset - p < 4) {
                return false;  // a stored address cannot straddle the end of the raw data
            }
            if (!EmitBytes(literal, p, program)) {
                return false;
            }
            Label* label = program->FindOrMakeAbs32Label(ReadLe32(start() + p) - imageBaseLow);
            if (label == nullptr || !program->PushAbs32(label)) {
                return false;
            }
            p += 4;
            literal = p;
            continue;
        }
        if (r < m_rel32.size() && m_rel32[r] < rva) {
            r = std::lower_bound(m_rel32.begin() + r, m_rel32.end(), rva) - m_rel32.begin();
        }
        if (r < m_rel32.size() && m_rel32[r] == rva) {
            if (endOffset - p < 4) {
                return false;
            }
            if (!EmitBytes(literal, p, program)) {
                return false;
            }
            // The target is measured from the end of the displacement, in wrapping 32 bits. At rva
            // 0x1010 with displacement 0xFFFFFFF0, 0x1014 + 0xFFFFFFF0 gives 0x1004.
            Label* label = program->FindOrMakeRel32Label(rva + 4 + ReadLe32(start() + p));
            if (label == nullptr || !program->PushRel32(label)) {
                return false;
            }
            p += 4;
            literal = p;
            continue;
        }
        // A literal byte. Nothing can happen before the RVA reaches the relocation table or the
        // location under either cursor (both cursors stand above the RVA now), so the bytes up
        // to the nearest of them are literal too. RVAs count in 32 bits, as above.
        uint64_t step = endOffset - p;
        // 0 when the RVA stands at an empty relocation table just pushed: it comes round again
        // only after 2^32 bytes.
        const uint32_t toRelocs = relocsRva - rva;
        if (toRelocs != 0) {
            step = std::min<uint64_t>(step, toRelocs);
        }
        if (a < m_abs32.size()) {
            step = std::min<uint64_t>(step, m_abs32[a] - rva);
        }
        if (r < m_rel32.size()) {
            step = std::min<uint64_t>(step, m_rel32[r] - rva);
        }
        p += step;
    }
    // Flushes the literal run still pending at the region end, which is empty when the region
    // ended on a location.
    return EmitBytes(literal, p, program);
}

}  // namespace binpatch

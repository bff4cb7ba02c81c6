#include "disassembler_win32.h"

#include "disassembler_read.h"
#include "instructionprogram.h"
#include "log.h"
#include "x86branches.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace binpatch {

namespace {

constexpr uint32_t kNoOffset = UINT32_MAX;
constexpr uint32_t kSectionEntrySize = 40;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;

bool IsTextSection(const uint8_t* entry)
{
    // ".text" followed by a zero byte; the last two name bytes are not looked at.
    return std::memcmp(entry, ".text", 6) == 0;
}

}  // namespace

DisassemblerWin32::DisassemblerWin32(const void* start, uint32_t length, bool wants64)
    : Disassembler(start, length)
    , m_wants64(wants64)
{
}

DisassemblerWin32::Section DisassemblerWin32::SectionAt(uint32_t index) const
{
    const uint8_t* e = m_sectionTable + static_cast<size_t>(index) * kSectionEntrySize;
    Section s;
    s.entry = e;
    s.virtualSize = ReadLe32(e + 8);
    s.virtualAddress = ReadLe32(e + 12);
    s.sizeOfRawData = ReadLe32(e + 16);
    s.pointerToRawData = ReadLe32(e + 20);
    return s;
}

bool DisassemblerWin32::CheckHeader()
{
    const uint64_t len0 = dataSize();
    if (length() < 64) {
        return MarkBad("Too small");
    }
    const uint8_t* h = start();
    if (h[0] != 'M' || h[1] != 'Z') {
        return MarkBad("Not MZ");
    }
    const uint32_t peOffset = ReadLe32(h + 0x3C);
    if (peOffset >= length() || peOffset == 0 || uint64_t{peOffset} + 24 >= len0) {
        return MarkBad("Bad offset to PE header");
    }
    if (peOffset % 8 != 0) {
        return MarkBad("Misaligned PE header");
    }
    const uint8_t* pe = h + peOffset;
    if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) {
        return MarkBad("no PE signature");
    }
    m_numberOfSections = ReadLe16(pe + 6);
    m_sizeOfOptionalHeader = ReadLe16(pe + 20);
    m_optionalHeader = pe + 24;
    if (uint64_t{peOffset} + 24 + m_sizeOfOptionalHeader >= len0) {
        return MarkBad("optional header past end of file");
    }
    if (m_sizeOfOptionalHeader <= 1) {
        return MarkBad("optional header no magic");
    }
    const uint16_t magic = ReadLe16(m_optionalHeader);
    if (magic == kMagicPe32Plus) {
        m_is64 = true;
        m_dataDirectoryOffset = 112;
    } else if (magic == kMagicPe32) {
        m_is64 = false;
        m_dataDirectoryOffset = 96;
    } else {
        return MarkBad("unrecognized magic");
    }
    if (m_sizeOfOptionalHeader < m_dataDirectoryOffset) {
        return MarkBad("optional header too short");
    }
    m_imageBase = m_is64 ? ReadLe64(m_optionalHeader + 24) : ReadLe32(m_optionalHeader + 28);
    m_sizeOfImage = ReadLe32(m_optionalHeader + 56);
    m_numberOfRvaAndSizes = static_cast<int32_t>(ReadLe32(m_optionalHeader + (m_is64 ? 108 : 92)));

    // All nine are read, whatever the first failure.
    bool directoriesOk = true;
    directoriesOk &= ReadDataDirectory(0, &m_exportTable);
    directoriesOk &= ReadDataDirectory(1, &m_importTable);
    directoriesOk &= ReadDataDirectory(2, &m_resourceTable);
    directoriesOk &= ReadDataDirectory(3, &m_exceptionTable);
    directoriesOk &= ReadDataDirectory(5, &m_baseRelocationTable);
    directoriesOk &= ReadDataDirectory(11, &m_boundImportTable);
    directoriesOk &= ReadDataDirectory(12, &m_importAddressTable);
    directoriesOk &= ReadDataDirectory(13, &m_delayImportDescriptor);
    directoriesOk &= ReadDataDirectory(14, &m_clrRuntimeHeader);
    if (!directoriesOk) {
        return MarkBad("malformed data directory");
    }

    m_sectionTable = m_optionalHeader + m_sizeOfOptionalHeader;
    const uint64_t tableOffset = static_cast<uint64_t>(m_sectionTable - h);
    if (tableOffset + uint64_t{kSectionEntrySize} * m_numberOfSections > len0) {
        return MarkBad("section table outside image");
    }
    uint64_t imageEnd = 0;
    for (uint32_t i = 0; i < m_numberOfSections; ++i) {
        const Section s = SectionAt(i);
        if (IsTextSection(s.entry)) {
            m_hasText = true;
        }
        imageEnd = std::max(imageEnd, uint64_t{s.pointerToRawData} + s.sizeOfRawData);
    }
    ShrinkLength(imageEnd > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(imageEnd));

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

bool DisassemblerWin32::ReadDataDirectory(uint32_t index, DataDirectory* entry)
{
    if (static_cast<int32_t>(index) >= m_numberOfRvaAndSizes) {
        *entry = DataDirectory();
        return true;
    }
    const uint32_t offset = m_dataDirectoryOffset + 8 * index;
    if (offset >= m_sizeOfOptionalHeader) {
        return MarkBad("number of data directories inconsistent");
    }
    const uint64_t entryEnd = static_cast<uint64_t>(m_optionalHeader - start()) + offset + 8;
    if (entryEnd >= dataSize()) {
        return MarkBad("data directory outside image");
    }
    const uint8_t* p = m_optionalHeader + offset;
    const uint32_t size = ReadLe32(p + 4);
    if (size > m_sizeOfImage) {
        return MarkBad("data directory size too big");
    }
    entry->virtualAddress = ReadLe32(p);
    entry->size = size;
    return true;
}

bool DisassemblerWin32::DisassembleTo(InstructionProgram* program)
{
    if (!good()) {
        return false;
    }
    program->setImageBase(m_imageBase);
    try {
        if (!BuildIndexes() || !CollectAbs32()) {
            return false;
        }
        std::sort(m_abs32.begin(), m_abs32.end());
        if (!CollectRel32() || !EmitSections(program)) {
            return false;
        }
    } catch (const std::bad_alloc&) {
        // A list that cannot grow fails the disassembly.
        return false;
    }
    program->AssignLabelIndexes();
    return true;
}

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
        if (high > (uint64_t{1} << 32)) {
            raw.push_back({0, high - (uint64_t{1} << 32), i});
        }
    }
    // Equal offsets keep table order, so the earlier entry wins the tie.
    std::stable_sort(m_byOffset.begin(), m_byOffset.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!m_rawData.Build(raw)) {
        return false;
    }
    m_indexed = true;
    return true;
}

bool DisassemblerWin32::NextSectionByOffset(uint64_t offset, Section* section) const
{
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
    return o - s.pointerToRawData + s.virtualAddress;
}

bool DisassemblerWin32::RVAToSection(uint32_t rva, Section* section) const
{
    for (uint32_t i = 0; i < m_numberOfSections; ++i) {
        const Section s = SectionAt(i);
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
    const char* name = reinterpret_cast<const char*>(section->entry);
    return std::string(name, strnlen(name, 8));
}

std::string DisassemblerWin32::DescribeRva(uint32_t rva) const
{
    char text[32];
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
    if (p == nullptr || !RangeInData(static_cast<uint64_t>(p - start()), relocsSize, dataSize())) {
        MarkBad(".relocs outside image");
        return false;
    }
    if (relocsSize < 9) {
        return true;
    }
    const uint32_t wantedType = m_is64 ? 10 : 3;
    uint64_t block = static_cast<uint64_t>(p - start());
    const uint64_t limit = block + relocsSize;
    while (block + 8 < limit) {
        const uint8_t* b = start() + block;
        const uint32_t page = ReadLe32(b);
        const uint32_t sizeOfBlock = ReadLe32(b + 4);
        if (sizeOfBlock < 8 || sizeOfBlock % 4 != 0) {
            MarkBad("unreasonable relocs block");
            return false;
        }
        const uint64_t blockEnd = block + sizeOfBlock;
        if (blockEnd > dataSize()) {
            MarkBad(".relocs block outside image");
            return false;
        }
        for (uint64_t e = block + 8; e < blockEnd; e += 2) {
            const uint16_t entry = ReadLe16(start() + e);
            const uint32_t type = entry >> 12;
            if (type == 0) {
                continue;  // padding
            }
            if (type != wantedType) {
                MarkBad("unknown type of reloc");
                return false;
            }
            m_abs32.push_back(page + (entry & 0xFFFu));
        }
        block = blockEnd;
    }
    return true;
}

bool DisassemblerWin32::CollectRel32()
{
    m_rel32.clear();
    // Walks sections in file-offset order; the position always grows, since a visited section
    // has raw data and starts at or after it.
    uint64_t pos = 0;
    Section s;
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
    if (!IsTextSection(section.entry)) {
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
    auto visit = [&](const X86Candidate& c) -> uint64_t {
        const uint32_t behind = c.rva - 3;
        if (a < abs32Count && m_abs32[a] < behind) {
            a = std::lower_bound(m_abs32.begin() + a, m_abs32.end(), behind) - m_abs32.begin();
        }
        if (a < abs32Count && m_abs32[a] < c.rva + 4) {
            // The displacement overlaps an abs32 location: resume right after that location.
            const uint32_t resume = m_abs32[a] + 4 - regionRva;
            return resume > c.at ? resume : c.at + 1;
        }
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
    uint64_t pos = 0;
    Section s;
    while (pos < length() && NextSectionByOffset(pos, &s)) {
        if (pos < s.pointerToRawData && !EmitBytes(pos, s.pointerToRawData, program)) {
            return false;
        }
        const uint64_t regionStart = std::max<uint64_t>(pos, s.pointerToRawData);
        pos = regionStart + s.sizeOfRawData;
        if (!EmitSectionRegion(regionStart, pos, program)) {
            return false;
        }
    }
    // Bytes after the last section's raw data are not part of the program.
    return true;
}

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
    const uint32_t imageBaseLow = static_cast<uint32_t>(m_imageBase);
    size_t a = 0;
    size_t r = 0;
    uint64_t p = startOffset;
    while (p < endOffset) {
        uint32_t rva = regionRva + static_cast<uint32_t>(p - startOffset);
        bool atRelocs = rva == relocsRva;
        while (atRelocs) {
            // The assembler writes the base relocation blocks again from the abs32 labels.
            if (!program->PushPeRelocs()) {
                return false;
            }
            if (relocsSize == 0) {
                break;
            }
            p += relocsSize;
            if (p >= endOffset) {
                return true;
            }
            rva = regionRva + static_cast<uint32_t>(p - startOffset);
            atRelocs = rva == relocsRva;
        }
        if (a < m_abs32.size() && m_abs32[a] < rva) {
            a = std::lower_bound(m_abs32.begin() + a, m_abs32.end(), rva) - m_abs32.begin();
        }
        if (a < m_abs32.size() && m_abs32[a] == rva) {
            if (endOffset - p < 4) {
                return false;  // a stored address cannot straddle the end of the raw data
            }
            Label* label = program->FindOrMakeAbs32Label(ReadLe32(start() + p) - imageBaseLow);
            if (label == nullptr || !program->PushAbs32(label)) {
                return false;
            }
            p += 4;
            continue;
        }
        if (r < m_rel32.size() && m_rel32[r] < rva) {
            r = std::lower_bound(m_rel32.begin() + r, m_rel32.end(), rva) - m_rel32.begin();
        }
        if (r < m_rel32.size() && m_rel32[r] == rva) {
            if (endOffset - p < 4) {
                return false;
            }
            Label* label = program->FindOrMakeRel32Label(rva + 4 + ReadLe32(start() + p));
            if (label == nullptr || !program->PushRel32(label)) {
                return false;
            }
            p += 4;
            continue;
        }
        if (!program->PushByte(start()[p])) {
            return false;
        }
        ++p;
    }
    return true;
}

}  // namespace binpatch

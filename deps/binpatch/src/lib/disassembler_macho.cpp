#include "disassembler_macho.h"

#include "disassembler_read.h"
#include "instructionprogram.h"
#include "log.h"
#include "x86branches.h"

#include <algorithm>
#include <new>

namespace binpatch {

namespace {

constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuX86_64 = 0x01000007;
constexpr uint32_t LC_SEGMENT = 0x1;
constexpr uint32_t LC_SEGMENT_64 = 0x19;
constexpr uint32_t kNoOffset = UINT32_MAX;

// S_ATTR_PURE_INSTRUCTIONS set and section type S_REGULAR.
bool IsCodeSection(uint32_t flags)
{
    return (flags & 0x800000FFu) == 0x80000000u;
}

}  // namespace

DisassemblerMacho::DisassemblerMacho(const void* start, uint32_t length)
    : Disassembler(start, length)
{
}

bool DisassemblerMacho::CheckHeader()
{
    m_imageEnd = 0;
    if (length() < 32) {
        return MarkBad("Too small");
    }
    const uint8_t* h = start();
    const uint32_t magic = ReadLe32(h);
    const uint32_t cputype = ReadLe32(h + 4);
    uint32_t headerSize;
    if (magic == kMagic64) {
        if (cputype != kCpuX86_64) {
            return MarkBad("unsupported cpu type");
        }
        m_kind = EXE_MACHO_X64;
        headerSize = 32;
    } else if (magic == kMagic32) {
        if (cputype != kCpuX86) {
            return MarkBad("unsupported cpu type");
        }
        m_kind = EXE_MACHO_X86;
        headerSize = 28;
    } else {
        return MarkBad("Unknown magic type");
    }
    const uint32_t filetype = ReadLe32(h + 12);
    // MH_EXECUTE, MH_PRELOAD, MH_DYLIB, MH_BUNDLE.
    if (filetype > 8 || ((1u << filetype) & 0x164u) == 0) {
        return MarkBad("Unsupported filetype in header");
    }
    try {
        const uint32_t ncmds = ReadLe32(h + 16);
        uint64_t offset = headerSize;
        for (uint32_t i = 0; i < ncmds; ++i) {
            if (offset + 8 > length()) {
                return MarkBad("file to small in load commands");
            }
            const uint8_t* command = h + offset;
            const uint32_t cmd = ReadLe32(command);
            const uint32_t cmdsize = ReadLe32(command + 4);
            if (offset + cmdsize > length()) {
                return MarkBad("file to small in load commands");
            }
            if (cmd == LC_SEGMENT) {
                if (!ReadSegment(command, cmdsize)) {
                    return false;
                }
            } else if (cmd == LC_SEGMENT_64) {
                if (!ReadSegment64(command, cmdsize)) {
                    return false;
                }
            }
            if (cmdsize == 0) {
                break;  // a command of size 0 would be read again and again
            }
            offset += cmdsize;
        }
        if (!NormalizeAddresses()) {
            return false;
        }
        if (m_codeSections.empty()) {
            return MarkBad("Resource-only executables are not yet supported");
        }
        // Equal offsets keep their load command order.
        std::stable_sort(m_codeSections.begin(), m_codeSections.end(),
                         [](const CodeSection& a, const CodeSection& b) { return a.offset < b.offset; });
    } catch (const std::bad_alloc&) {
        return MarkBad("out of memory");
    }
    ShrinkLength(m_imageEnd);
    return MarkGood();
}

bool DisassemblerMacho::NarrowTo32(uint64_t value, uint32_t* out)
{
    if ((value >> 32) != 0) {
        return MarkBad("overflow");
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

bool DisassemblerMacho::ReadSegment(const uint8_t* command, uint32_t cmdsize)
{
    if (m_kind != EXE_MACHO_X86) {
        return MarkBad("LC_SEGMENT not supported");
    }
    if (cmdsize < 56) {
        return MarkBad("bad LC_SEGMENT");
    }
    const uint32_t vmaddr = ReadLe32(command + 24);
    const uint32_t vmsize = ReadLe32(command + 28);
    const uint32_t fileoff = ReadLe32(command + 32);
    const uint32_t filesize = ReadLe32(command + 36);
    const uint32_t nsects = ReadLe32(command + 48);
    m_segments.push_back(Segment{vmaddr, vmsize, fileoff, filesize});
    const uint64_t fileEnd = uint64_t{fileoff} + filesize;
    m_imageEnd = static_cast<uint32_t>(std::max<uint64_t>(m_imageEnd, std::min<uint64_t>(fileEnd, UINT32_MAX)));
    if (fileEnd > length()) {
        return MarkBad("segment too large");
    }
    if (56 + 68 * uint64_t{nsects} > cmdsize) {
        return MarkBad("sections too small");
    }
    for (uint32_t k = 0; k < nsects; ++k) {
        const uint8_t* section = command + 56 + 68 * static_cast<size_t>(k);
        if (!IsCodeSection(ReadLe32(section + 56))) {
            continue;
        }
        const uint64_t addr = ReadLe32(section + 32);
        const uint32_t size = ReadLe32(section + 36);
        if (addr < vmaddr || addr + size > uint64_t{vmaddr} + vmsize) {
            return MarkBad("section larger than segment");
        }
        m_codeSections.push_back(CodeSection{addr, size, ReadLe32(section + 40)});
    }
    return true;
}

bool DisassemblerMacho::ReadSegment64(const uint8_t* command, uint32_t cmdsize)
{
    if (m_kind != EXE_MACHO_X64) {
        return MarkBad("LC_SEGMENT_64 not supported");
    }
    if (cmdsize < 72) {
        return MarkBad("bad LC_SEGMENT_64");
    }
    const uint32_t nsects = ReadLe32(command + 64);
    if (nsects == 0) {
        return true;  // a segment without sections (such as __PAGEZERO) is not recorded
    }
    const uint64_t vmaddr = ReadLe64(command + 24);
    Segment segment{};
    segment.vmaddr = vmaddr;
    if (!NarrowTo32(ReadLe64(command + 32), &segment.vmsize) || !NarrowTo32(ReadLe64(command + 40), &segment.fileoff) ||
        !NarrowTo32(ReadLe64(command + 48), &segment.filesize)) {
        return false;
    }
    m_segments.push_back(segment);
    const uint64_t fileEnd = uint64_t{segment.fileoff} + segment.filesize;
    m_imageEnd = static_cast<uint32_t>(std::max<uint64_t>(m_imageEnd, std::min<uint64_t>(fileEnd, UINT32_MAX)));
    if (fileEnd > length()) {
        return MarkBad("segment too large");
    }
    if (72 + 80 * uint64_t{nsects} > cmdsize) {
        return MarkBad("sections too small");
    }
    for (uint32_t k = 0; k < nsects; ++k) {
        const uint8_t* section = command + 72 + 80 * static_cast<size_t>(k);
        if (!IsCodeSection(ReadLe32(section + 64))) {
            continue;
        }
        const uint64_t addr = ReadLe64(section + 32);
        uint32_t size = 0;
        if (!NarrowTo32(ReadLe64(section + 40), &size)) {
            return false;
        }
        // addr - vmaddr + size <= vmsize, without a wrap letting a huge address through.
        if (addr < vmaddr || addr - vmaddr > segment.vmsize || size > segment.vmsize - (addr - vmaddr)) {
            return MarkBad("section larger than segment");
        }
        m_codeSections.push_back(CodeSection{addr, size, ReadLe32(section + 48)});
    }
    return true;
}

bool DisassemblerMacho::NormalizeAddresses()
{
    uint64_t lowest = UINT64_MAX;
    for (const Segment& s : m_segments) {
        lowest = std::min(lowest, s.vmaddr);
    }
    for (Segment& s : m_segments) {
        s.vmaddr -= lowest;
        if (s.vmaddr > UINT32_MAX || s.vmaddr + s.vmsize > UINT32_MAX) {
            return MarkBad("overflow");
        }
    }
    for (CodeSection& c : m_codeSections) {
        c.addr -= lowest;
    }
    return true;
}

bool DisassemblerMacho::BuildIndexes()
{
    if (m_indexed) {
        return true;
    }
    std::vector<AddressIndex::Range> byOffset, byRva;
    for (uint32_t i = 0; i < m_segments.size(); ++i) {
        const Segment& s = m_segments[i];
        byOffset.push_back({s.fileoff, uint64_t{s.fileoff} + s.filesize, i});
        if ((s.vmaddr >> 32) == 0) {
            byRva.push_back({s.vmaddr, s.vmaddr + s.vmsize, i});
        }
    }
    if (!m_segmentByOffset.Build(byOffset) || !m_segmentByRva.Build(byRva)) {
        return false;
    }
    m_indexed = true;
    return true;
}

const DisassemblerMacho::Segment* DisassemblerMacho::RVAToSegment(uint32_t rva) const
{
    if (m_indexed) {
        const uint32_t i = m_segmentByRva.Find(rva);
        return i == AddressIndex::kNone ? nullptr : &m_segments[i];
    }
    for (const Segment& s : m_segments) {
        if ((s.vmaddr >> 32) == 0 && s.vmaddr <= rva && rva < s.vmaddr + s.vmsize) {
            return &s;
        }
    }
    return nullptr;
}

bool DisassemblerMacho::IsLoadedRva(uint32_t rva) const
{
    return RVAToSegment(rva) != nullptr;
}

uint32_t DisassemblerMacho::RVAToFileOffset(uint32_t rva) const
{
    const Segment* s = RVAToSegment(rva);
    if (s == nullptr) {
        fernlog::LogStream(fernlog::WARNING) << "RVAToFileOffset reached invalid point";
        return kNoOffset;
    }
    const uint64_t delta = rva - s->vmaddr;
    return delta < s->filesize ? static_cast<uint32_t>(s->fileoff + delta) : kNoOffset;
}

const uint8_t* DisassemblerMacho::RVAToPointer(uint32_t rva) const
{
    const uint32_t offset = RVAToFileOffset(rva);
    if (offset == kNoOffset || offset >= dataSize()) {
        return nullptr;
    }
    return start() + offset;
}

uint32_t DisassemblerMacho::SegmentOffsetToRva(uint64_t offset) const
{
    uint32_t index = AddressIndex::kNone;
    if (m_indexed) {
        index = m_segmentByOffset.Find(offset);
    } else {
        for (uint32_t i = 0; i < m_segments.size() && index == AddressIndex::kNone; ++i) {
            const Segment& s = m_segments[i];
            if (s.fileoff <= offset && offset < uint64_t{s.fileoff} + s.filesize) {
                index = i;
            }
        }
    }
    if (index == AddressIndex::kNone) {
        return 0;
    }
    const Segment& s = m_segments[index];
    return static_cast<uint32_t>(offset - s.fileoff + s.vmaddr);
}

bool DisassemblerMacho::DisassembleTo(InstructionProgram* program)
{
    if (!good()) {
        return false;
    }
    program->setImageBase(0);
    try {
        if (!BuildIndexes()) {
            return false;
        }
        for (const CodeSection& c : m_codeSections) {
            if (!RangeInData(c.offset, c.size, dataSize())) {
                return false;
            }
        }
        CollectRel32();
        if (!EmitSections(program)) {
            return false;
        }
    } catch (const std::bad_alloc&) {
        // A list that cannot grow fails the disassembly.
        return false;
    }
    program->AssignLabelIndexes();
    return true;
}

void DisassemblerMacho::CollectRel32()
{
    m_rel32.clear();
    for (const CodeSection& c : m_codeSections) {
        ScanRel32InSection(c);
    }
    std::sort(m_rel32.begin(), m_rel32.end());
}

void DisassemblerMacho::ScanRel32InSection(const CodeSection& section)
{
    const uint32_t regionRva = SegmentOffsetToRva(section.offset);
    if (static_cast<int32_t>(section.size) <= 0) {
        return;
    }
    // A 32-bit image has no RIP-relative operands: only the branch forms count there.
    const X86FormSet forms = m_kind == EXE_MACHO_X86 ? X86_BRANCHES : X86_64_ALL_FORMS;
    ScanX86Rel32(start() + section.offset, section.size, regionRva, forms, [&](const X86Candidate& c) -> uint64_t {
        if (!IsLoadedRva(c.target)) {
            return c.at + 1;
        }
        m_rel32.push_back(c.rva);
        return c.displacement + 4;
    });
}

bool DisassemblerMacho::EmitSections(InstructionProgram* program)
{
    uint64_t pos = 0;
    // The search for the next section starts after the one visited last, so a section of size 0
    // is visited once instead of forever.
    auto from = m_codeSections.begin();
    while (pos < length()) {
        auto next = std::lower_bound(from, m_codeSections.end(), pos,
                                     [](const CodeSection& c, uint64_t value) { return c.offset < value; });
        if (next == m_codeSections.end()) {
            break;
        }
        const uint64_t regionEnd = uint64_t{next->offset} + next->size;
        if (!EmitBytes(pos, next->offset, program) || !EmitSectionRegion(next->offset, regionEnd, program)) {
            return false;
        }
        pos = regionEnd;
        from = next + 1;
    }
    return EmitBytes(pos, length(), program);
}

bool DisassemblerMacho::EmitSectionRegion(uint64_t startOffset, uint64_t endOffset, InstructionProgram* program)
{
    if (endOffset > dataSize()) {
        return false;
    }
    const uint32_t regionRva = SegmentOffsetToRva(startOffset);
    if (!program->PushOrigin(regionRva)) {
        return false;
    }
    size_t cursor = 0;
    uint64_t p = startOffset;
    while (p < endOffset) {
        const uint32_t r = regionRva + static_cast<uint32_t>(p - startOffset);
        if (cursor < m_rel32.size() && m_rel32[cursor] < r) {
            cursor = std::lower_bound(m_rel32.begin() + cursor, m_rel32.end(), r) - m_rel32.begin();
        }
        if (cursor < m_rel32.size() && m_rel32[cursor] == r) {
            if (endOffset - p < 4) {
                return false;  // a displacement cannot straddle the end of its section
            }
            Label* label = program->FindOrMakeRel32Label(r + 4 + ReadLe32(start() + p));
            if (label == nullptr || !program->PushRel32(label)) {
                return false;
            }
            p += 4;
        } else {
            if (!program->PushByte(start()[p])) {
                return false;
            }
            ++p;
        }
    }
    return true;
}

}  // namespace binpatch

/*
 * Reads x86 and x86-64 Mach-O images. CheckHeader walks the load commands and records segments and
 * their code sections through one template for both segment widths. It then shifts addresses so
 * the lowest recorded segment starts at RVA 0 and shrinks the length to the furthest segment file
 * end. CollectLocations builds offset and RVA indexes over the segments and checks that the code
 * sections lie in the data. It then scans them for displacements whose target a segment holds.
 * EmitSections writes the image in file order: gaps as bytes, code sections as an origin followed
 * by bytes and rel32 instructions.
 */
#include "disassembler_macho.h"

#include "datacursor.h"
#include "instructionprogram.h"
#include "log.h"
#include "machoformat.h"
#include "x86branches.h"

#include <algorithm>
#include <new>

namespace binpatch {

namespace {

// Returned by RVAToFileOffset when no segment's file image holds the RVA; RVAToPointer tests for
// it before adding the offset to start().
constexpr uint32_t kNoOffset = UINT32_MAX;

// The file types an image may have: MH_EXECUTE, MH_PRELOAD, MH_DYLIB and MH_BUNDLE.
constexpr uint32_t kAcceptedFileTypes =
    (1u << macho::MH_EXECUTE) | (1u << macho::MH_PRELOAD) | (1u << macho::MH_DYLIB) | (1u << macho::MH_BUNDLE);

bool IsCodeSection(uint32_t flags)
{
    // S_ATTR_PURE_INSTRUCTIONS set and section type S_REGULAR.
    return (flags & (macho::S_ATTR_PURE_INSTRUCTIONS | macho::SECTION_TYPE)) ==
        (macho::S_ATTR_PURE_INSTRUCTIONS | macho::S_REGULAR);
}

}  // namespace

// What tells the two segment commands apart: their records, the image kind that may carry
// them, their failure texts, and whether a segment without sections is recorded.
struct DisassemblerMacho::Segment32
{
    using Command = macho::segment_command;
    using Section = macho::section;
    // A segment command is accepted only when this kind equals the m_kind set by the header, so a
    // file mixing widths is refused.
    static constexpr ExecutableKind kKind = EXE_MACHO_X86;
    static constexpr const char* kNotSupported = "LC_SEGMENT not supported";
    static constexpr const char* kBadCommand = "bad LC_SEGMENT";
    // Every LC_SEGMENT is recorded, even one with no sections, so it takes part in the
    // lowest-address shift and the image end.
    static constexpr bool kRecordsEmptySegments = true;
};

struct DisassemblerMacho::Segment64
{
    using Command = macho::segment_command_64;
    using Section = macho::section_64;
    static constexpr ExecutableKind kKind = EXE_MACHO_X64;
    static constexpr const char* kNotSupported = "LC_SEGMENT_64 not supported";
    static constexpr const char* kBadCommand = "bad LC_SEGMENT_64";
    // A segment without sections (such as __PAGEZERO) is left out: it neither lowers the lowest
    // address nor raises the image end.
    static constexpr bool kRecordsEmptySegments = false;
};

DisassemblerMacho::DisassemblerMacho(const void* start, uint32_t length)
    : Disassembler(start, length)
{
}

bool DisassemblerMacho::CheckHeader()
{
    // m_imageEnd only grows in ReadSegmentCommand, so it must start from 0 here.
    m_imageEnd = 0;
    // Both headers are refused below the 64-bit header's size.
    if (length() < sizeof(macho::mach_header_64)) {
        return MarkBad("Too small");
    }
    // The 32-bit header is the first 28 bytes of the 64-bit one.
    DataCursor c(start(), dataSize());
    const macho::mach_header header = c.Read<macho::mach_header>();
    uint64_t headerSize;
    if (header.magic == macho::MH_MAGIC_64) {
        if (header.cputype != macho::CPU_TYPE_X86_64) {
            return MarkBad("unsupported cpu type");
        }
        // m_kind picks which segment command width ReadSegmentCommand will accept.
        m_kind = EXE_MACHO_X64;
        headerSize = sizeof(macho::mach_header_64);
    } else if (header.magic == macho::MH_MAGIC) {
        if (header.cputype != macho::CPU_TYPE_X86) {
            return MarkBad("unsupported cpu type");
        }
        m_kind = EXE_MACHO_X86;
        headerSize = sizeof(macho::mach_header);
    } else {
        return MarkBad("Unknown magic type");
    }
    // The first test keeps 1u << filetype within 32 bits; the mask then admits only the four
    // accepted types.
    if (header.filetype > macho::MH_BUNDLE || ((1u << header.filetype) & kAcceptedFileTypes) == 0) {
        return MarkBad("Unsupported filetype in header");
    }
    // bad_alloc from the vector appends below is turned into a bad mark instead of escaping.
    try {
        // offset is 64-bit, so adding a 32-bit cmdsize after each bounded step cannot wrap.
        uint64_t offset = headerSize;
        for (uint32_t i = 0; i < header.ncmds; ++i) {
            if (offset + sizeof(macho::load_command) > length()) {
                return MarkBad("file to small in load commands");
            }
            const macho::load_command command = c.Seek(offset).Read<macho::load_command>();
            // The whole command must fit, so the segment readers may read cmdsize bytes from
            // offset.
            if (offset + command.cmdsize > length()) {
                return MarkBad("file to small in load commands");
            }
            if (command.cmd == macho::LC_SEGMENT) {
                if (!ReadSegment(offset, command.cmdsize)) {
                    return false;
                }
            } else if (command.cmd == macho::LC_SEGMENT_64) {
                if (!ReadSegment64(offset, command.cmdsize)) {
                    return false;
                }
            }
            if (command.cmdsize == 0) {
                break;  // a command of size 0 would be read again and again
            }
            offset += command.cmdsize;
        }
        // Runs after every command is read, since the lowest address is known only then.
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
    // Later steps see only the bytes up to the furthest segment file end.
    ShrinkLength(m_imageEnd);
    return MarkGood();
}

bool DisassemblerMacho::NarrowTo32(uint64_t value, uint32_t* out)
{
    // Example: 0xFFFFFFFF passes; 0x100000000 marks the image bad.
    if ((value >> 32) != 0) {
        return MarkBad("overflow");
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

bool DisassemblerMacho::ReadSegment(uint64_t offset, uint32_t cmdsize)
{
    return ReadSegmentCommand<Segment32>(offset, cmdsize);
}

bool DisassemblerMacho::ReadSegment64(uint64_t offset, uint32_t cmdsize)
{
    return ReadSegmentCommand<Segment64>(offset, cmdsize);
}

// The load command walk has bounded the command (cmdsize bytes from offset) by the data.
template <class Format>
bool DisassemblerMacho::ReadSegmentCommand(uint64_t offset, uint32_t cmdsize)
{
    using Command = typename Format::Command;
    using Section = typename Format::Section;
    if (m_kind != Format::kKind) {
        return MarkBad(Format::kNotSupported);
    }
    if (cmdsize < sizeof(Command)) {
        return MarkBad(Format::kBadCommand);
    }
    DataCursor c(start(), dataSize(), offset);
    const Command command = c.Read<Command>();
    // A 64-bit segment with no sections returns here, before it is recorded or counted in the
    // image end.
    if (command.nsects == 0 && !Format::kRecordsEmptySegments) {
        return true;
    }
    // A 32-bit command's fields always fit; a 64-bit one's must.
    Segment segment{};
    // vmaddr stays 64-bit until NormalizeAddresses subtracts the lowest address.
    segment.vmaddr = command.vmaddr;
    if (!NarrowTo32(command.vmsize, &segment.vmsize) || !NarrowTo32(command.fileoff, &segment.fileoff) ||
        !NarrowTo32(command.filesize, &segment.filesize)) {
        return false;
    }
    m_segments.push_back(segment);
    // fileoff and filesize are 32-bit, so their 64-bit sum cannot wrap.
    const uint64_t fileEnd = uint64_t{segment.fileoff} + segment.filesize;
    // The end is clamped to 32 bits before narrowing; it is raised before the bound check, but a
    // failing check marks the image bad anyway.
    m_imageEnd = static_cast<uint32_t>(std::max<uint64_t>(m_imageEnd, std::min<uint64_t>(fileEnd, UINT32_MAX)));
    if (fileEnd > length()) {
        return MarkBad("segment too large");
    }
    // nsects is widened to 64 bits so a huge count cannot wrap the product past the check.
    if (sizeof(Command) + sizeof(Section) * uint64_t{command.nsects} > cmdsize) {
        return MarkBad("sections too small");
    }
    // The section records follow the command.
    for (uint32_t k = 0; k < command.nsects; ++k) {
        // The cursor continues right after the command record, where the section records start.
        const Section section = c.Read<Section>();
        // Sections other than code sections are skipped without any checks.
        if (!IsCodeSection(section.flags)) {
            continue;
        }
        uint32_t size = 0;
        if (!NarrowTo32(section.size, &size)) {
            return false;
        }
        // addr - vmaddr + size <= vmsize, without a wrap letting a huge address through.
        const uint64_t addr = section.addr;
        // Example: vmaddr 0x1000, vmsize 0x2000, addr 0x2800 and size 0x900. Here addr - vmaddr is
        // 0x1800, which fits, but only 0x800 remains in the segment, so the section is refused.
        if (addr < segment.vmaddr || addr - segment.vmaddr > segment.vmsize ||
            size > segment.vmsize - (addr - segment.vmaddr)) {
            return MarkBad("section larger than segment");
        }
        // The section's file offset is not bounded here; CollectLocations checks it against the
        // data before any scan.
        m_codeSections.push_back(CodeSection{addr, size, section.offset});
    }
    return true;
}

bool DisassemblerMacho::NormalizeAddresses()
{
    // With no segments, lowest stays at its start value and the loops do nothing. Code sections
    // are only pushed after their segment, so none exist either.
    uint64_t lowest = UINT64_MAX;
    for (const Segment& s : m_segments) {
        lowest = std::min(lowest, s.vmaddr);
    }
    for (Segment& s : m_segments) {
        s.vmaddr -= lowest;
        // After the shift, both the start and the end must fit 32 bits. The start is tested first,
        // so the 64-bit sum cannot wrap.
        if (s.vmaddr > UINT32_MAX || s.vmaddr + s.vmsize > UINT32_MAX) {
            return MarkBad("overflow");
        }
    }
    for (CodeSection& c : m_codeSections) {
        // Each code section lies inside its segment, so this cannot underflow and the result fits
        // 32 bits.
        c.addr -= lowest;
    }
    return true;
}

// The indexes are built once; later calls return at once.
bool DisassemblerMacho::BuildIndexes()
{
    if (m_indexed) {
        return true;
    }
    std::vector<AddressIndex::Range> byOffset, byRva;
    for (uint32_t i = 0; i < m_segments.size(); ++i) {
        const Segment& s = m_segments[i];
        byOffset.push_back({s.fileoff, uint64_t{s.fileoff} + s.filesize, i});
        // The same 32-bit test as the linear path in RVAToSegment, so both paths agree.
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
    // Before the indexes exist, a linear walk gives the same first-match answer.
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
    // Example: vmaddr 0x1000, filesize 0x200, rva 0x1300 gives delta 0x300. That RVA lies past the
    // file image, so the result is kNoOffset even though the segment holds it.
    const uint64_t delta = rva - s->vmaddr;
    return delta < s->filesize ? static_cast<uint32_t>(s->fileoff + delta) : kNoOffset;
}

const uint8_t* DisassemblerMacho::RVAToPointer(uint32_t rva) const
{
    const uint32_t offset = RVAToFileOffset(rva);
    // The offset must also lie within dataSize(), not only within the segment's file image.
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
    // The sum wraps to 32 bits; 0 also names the lowest segment's first byte.
    return static_cast<uint32_t>(offset - s.fileoff + s.vmaddr);
}

bool DisassemblerMacho::CollectLocations()
{
    // The indexes come first so the scan's many IsLoadedRva calls use them.
    if (!BuildIndexes()) {
        return false;
    }
    for (const CodeSection& c : m_codeSections) {
        // Each code section must lie in the data before the scan reads start() + offset.
        if (!RangeInData(c.offset, c.size, dataSize())) {
            return false;
        }
    }
    CollectRel32();
    return true;
}

void DisassemblerMacho::CollectRel32()
{
    // Cleared so each collection starts empty.
    m_rel32.clear();
    for (const CodeSection& c : m_codeSections) {
        ScanRel32InSection(c);
    }
    // Sorted ascending for the lower_bound searches in EmitSectionRegion.
    std::sort(m_rel32.begin(), m_rel32.end());
}

void DisassemblerMacho::ScanRel32InSection(const CodeSection& section)
{
    // The region RVA comes from the segment holding the section's file offset. EmitSectionRegion
    // derives it the same way, so the recorded RVAs line up with its r.
    const uint32_t regionRva = SegmentOffsetToRva(section.offset);
    // Sizes of 0 and of 0x80000000 or more (negative as int32) are skipped.
    if (static_cast<int32_t>(section.size) <= 0) {
        return;
    }
    // A 32-bit image has no RIP-relative operands: only the branch forms count there.
    const X86FormSet forms = m_kind == EXE_MACHO_X86 ? X86_BRANCHES : X86_64_ALL_FORMS;
    // A candidate whose target no segment holds is dropped, and the lambda answers c.at + 1. A
    // kept one records its RVA and answers c.displacement + 4, the position past its displacement.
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
        // The first code section from `from` on whose offset is at least pos. Example: for
        // sections [0x100, 0x180) and [0x150, 0x200), pos becomes 0x180 after the first, so the
        // overlapping second is passed over.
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
    // The bytes after the last visited section, up to the shrunk length.
    return EmitBytes(pos, length(), program);
}

bool DisassemblerMacho::EmitSectionRegion(uint64_t startOffset, uint64_t endOffset, InstructionProgram* program)
{
    if (endOffset > dataSize()) {
        return false;
    }
    const uint32_t regionRva = SegmentOffsetToRva(startOffset);
    // Each region opens with its own origin, so its instructions take RVAs from regionRva.
    if (!program->PushOrigin(regionRva)) {
        return false;
    }
    size_t cursor = 0;
    uint64_t p = startOffset;
    uint64_t literal = p;  // start of the literal bytes not pushed yet
    while (p < endOffset) {
        const uint32_t r = regionRva + static_cast<uint32_t>(p - startOffset);
        // The cursor only moves forward: it jumps to the first location at or above r only when
        // the current one lies below r.
        if (cursor < m_rel32.size() && m_rel32[cursor] < r) {
            cursor = std::lower_bound(m_rel32.begin() + cursor, m_rel32.end(), r) - m_rel32.begin();
        }
        if (cursor < m_rel32.size() && m_rel32[cursor] == r) {
            if (endOffset - p < 4) {
                return false;  // a displacement cannot straddle the end of its section
            }
            if (!EmitBytes(literal, p, program)) {
                return false;
            }
            // Example: r 0x2000 with displacement 0xFFFFFFF0 gives target 0x2000 + 4 - 0x10 =
            // 0x1FF4, wrapping in 32 bits.
            Label* label = program->FindOrMakeRel32Label(r + 4 + ReadLe32(start() + p));
            if (label == nullptr || !program->PushRel32(label)) {
                return false;
            }
            p += 4;
            literal = p;
        } else {
            // A literal byte, and so are the bytes up to the location under the cursor (which
            // stands above r now) or the end.
            uint64_t step = endOffset - p;
            if (cursor < m_rel32.size()) {
                // Here the location under the cursor lies above r, so the step is at least 1.
                step = std::min<uint64_t>(step, m_rel32[cursor] - r);
            }
            p += step;
        }
    }
    // The literal bytes after the last location are flushed.
    return EmitBytes(literal, p, program);
}

}  // namespace binpatch

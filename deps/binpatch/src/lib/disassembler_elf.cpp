/*
 * Reads a 32- or 64-bit ELF executable or shared library, chosen by the wide flag, through
 * class-neutral section, segment and relocation records, and turns it into an InstructionProgram.
 * CheckHeader bounds the section and program header tables and trims the length to the image's
 * end. CollectLocations then builds the address indexes, gathers abs32 RVAs from SHT_REL entries
 * and rel32 locations from x86 scans of SHT_PROGBITS sections. EmitSections maps both lists to
 * file offsets and walks the sections in table order, pushing byte runs, origins, abs32 labels and
 * rel32 instructions. Lookups use the indexes once BuildIndexes has succeeded, and linear scans
 * over the header tables otherwise.
 */
#include "disassembler_elf.h"

#include "datacursor.h"
#include "elfformat.h"
#include "instructionprogram.h"
#include "log.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace binpatch {

using namespace elf;

namespace {

// The header fields the checks read, the same for both classes.
struct ElfHeader
{
    uint8_t ident[4];
    uint16_t type;
    uint16_t machine;
    uint32_t version;
    uint64_t phoff;
    uint64_t shoff;
    uint16_t phnum;
    uint16_t shentsize;
    uint16_t shnum;
};

// Narrows either class's header to the fields CheckHeader tests, widening 32-bit offsets to 64
// bits.
template <class Ehdr>
ElfHeader HeaderFrom(const Ehdr& h)
{
    ElfHeader r;
    std::memcpy(r.ident, h.e_ident, sizeof r.ident);
    r.type = h.e_type;
    r.machine = h.e_machine;
    r.version = h.e_version;
    r.phoff = h.e_phoff;
    r.shoff = h.e_shoff;
    r.phnum = h.e_phnum;
    r.shentsize = h.e_shentsize;
    r.shnum = h.e_shnum;
    return r;
}

template <class Shdr>
DisassemblerElf::Section SectionFrom(const Shdr& h)
{
    return DisassemblerElf::Section{h.sh_type, h.sh_addr, h.sh_offset, h.sh_size, h.sh_entsize};
}

template <class Phdr>
DisassemblerElf::Segment SegmentFrom(const Phdr& h)
{
    return DisassemblerElf::Segment{h.p_type, h.p_offset, h.p_vaddr, h.p_filesz, h.p_memsz};
}

template <class Rel>
DisassemblerElf::Reloc RelocFrom(const Rel& r)
{
    return DisassemblerElf::Reloc{r.r_offset, r.r_info};
}

}  // namespace

DisassemblerElf::DisassemblerElf(const void* start, uint32_t length, bool wide)
    : Disassembler(start, length)
    , m_wide(wide)
{
}

DisassemblerElf::~DisassemblerElf() = default;

uint32_t DisassemblerElf::headerSize() const
{
    return m_wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
}

uint32_t DisassemblerElf::sectionEntrySize() const
{
    return m_wide ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
}

uint32_t DisassemblerElf::segmentEntrySize() const
{
    return m_wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
}

// Entries without an addend (an offset and an info word): 8 bytes in 32-bit images, 16 in 64-bit
// ones.
uint32_t DisassemblerElf::relocEntrySize() const
{
    return m_wide ? sizeof(Elf64_Rel) : sizeof(Elf32_Rel);
}

// The tables were bounded by CheckHeader; the cursor keeps a read inside the data regardless.
DisassemblerElf::Section DisassemblerElf::SectionAt(uint32_t index) const
{
    // The entry offset is computed in 64 bits. A read past the data gives an all-zero record
    // rather than touching memory outside it.
    DataCursor c(start(), dataSize(), m_shoff + uint64_t{index} * sectionEntrySize());
    return m_wide ? SectionFrom(c.Read<Elf64_Shdr>()) : SectionFrom(c.Read<Elf32_Shdr>());
}

DisassemblerElf::Segment DisassemblerElf::SegmentAt(uint32_t index) const
{
    DataCursor c(start(), dataSize(), m_phoff + uint64_t{index} * segmentEntrySize());
    return m_wide ? SegmentFrom(c.Read<Elf64_Phdr>()) : SegmentFrom(c.Read<Elf32_Phdr>());
}

bool DisassemblerElf::CheckHeader()
{
    // Checked before the cursor reads, so a short buffer is reported as too small rather than read
    // as zeros.
    if (length() < headerSize()) {
        return MarkBad("Too small");
    }
    DataCursor c(start(), dataSize());
    const ElfHeader h = m_wide ? HeaderFrom(c.Read<Elf64_Ehdr>()) : HeaderFrom(c.Read<Elf32_Ehdr>());
    if (std::memcmp(h.ident, ELFMAG, sizeof ELFMAG) != 0) {
        return MarkBad("No Magic Number");
    }
    // ET_EXEC or ET_DYN: the type with its lowest bit cleared.
    if ((h.type & ~1u) != ET_EXEC) {
        return MarkBad("Not an executable file or shared library");
    }
    if (h.machine != ElfMachine()) {
        return MarkBad("Not a supported architecture");
    }
    if (h.version != EV_CURRENT) {
        return MarkBad("Unknown file version");
    }
    if (h.shentsize != sectionEntrySize()) {
        return MarkBad("Unexpected section header size");
    }
    // Table sums in 64 bits: a wrapped sum must not pass as a table inside the data.
    if (h.shoff >= length()) {
        return MarkBad("Out of bounds section header table offset");
    }
    // The entry count is 16-bit, so the product cannot wrap. Example: a 32-bit image with shoff
    // 1000 and 10 entries of 40 bytes ends at 1400, which must not exceed the length.
    if (h.shoff + uint64_t{sectionEntrySize()} * h.shnum > length()) {
        return MarkBad("Out of bounds section header table");
    }
    if (h.phoff >= length()) {
        return MarkBad("Out of bounds program header table offset");
    }
    if (h.phoff + uint64_t{segmentEntrySize()} * h.phnum > length()) {
        return MarkBad("Out of bounds program header table");
    }
    // Stored only after every check, so later table walks stay within bounds.
    m_shoff = h.shoff;
    m_sectionCount = h.shnum;
    m_phoff = h.phoff;
    m_segmentCount = h.phnum;
    // ShrinkLength only ever reduces, so an image end beyond the data leaves the length as it is.
    ShrinkLength(ComputeImageEnd());
    return MarkGood();
}

uint32_t DisassemblerElf::ComputeImageEnd() const
{
    // Sums in 64 bits (saturating): a range that wraps cannot make the image look shorter than
    // its tables. An end past 32 bits leaves the length alone.
    uint64_t end = 0;
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
        const Section s = SectionAt(i);
        // SHT_NOBITS sections occupy no file bytes, so their size does not extend the image.
        if (s.type != SHT_NOBITS) {
            end = std::max(end, SaturatingAdd64(s.offset, s.size));
        }
    }
    for (uint32_t i = 0; i < m_segmentCount; ++i) {
        const Segment s = SegmentAt(i);
        end = std::max(end, SaturatingAdd64(s.offset, s.filesz));
    }
    // These table ends cannot wrap: CheckHeader bounded both offsets and both tables by the 32-bit
    // length.
    end = std::max(end, m_shoff + uint64_t{sectionEntrySize()} * m_sectionCount);
    end = std::max(end, m_phoff + uint64_t{segmentEntrySize()} * m_segmentCount);
    return end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
}

bool DisassemblerElf::RangeEnd(uint64_t low, uint64_t size, uint64_t* high) const
{
    if (m_wide) {
        // A 64-bit field takes part only when its high half is 0.
        return (low >> 32) == 0 && AddNoWrap64(low, size, high);
    }
    *high = low + size;  // both below 2^32
    // Example: a low of 0xFFFFF000 with a size of 0x2000 ends at 0x100001000 and is rejected.
    return *high <= UINT32_MAX;
}

bool DisassemblerElf::SectionHolds(const Section& section, uint64_t offset) const
{
    uint64_t high;
    // Half-open range: an offset equal to the end is outside. A section whose end is not
    // representable holds nothing.
    return RangeEnd(section.offset, section.size, &high) && section.offset <= offset && offset < high;
}

bool DisassemblerElf::SegmentHoldsRva(const Segment& segment, uint32_t rva) const
{
    uint64_t high;
    // The RVA must also fall within the first filesz bytes of the segment. The part of memsz
    // beyond filesz has no file bytes and maps to no offset.
    return RangeEnd(segment.vaddr, segment.memsz, &high) && segment.vaddr <= rva && rva < high &&
        rva - segment.vaddr < segment.filesz;
}

bool DisassemblerElf::SectionInData(const Section& section) const
{
    return RangeInData(section.offset, section.size, dataSize());
}

uint32_t DisassemblerElf::RelocCount(const Section& section) const
{
    // An entsize of zero yields no entries instead of a division by zero.
    if (section.entsize == 0) {
        return 0;
    }
    uint64_t count;
    if (m_wide) {
        // In 64-bit images the quotient is taken through a signed 32-bit value, so a quotient that
        // reads as zero or negative there yields no entries.
        const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(section.size / section.entsize));
        count = n <= 0 ? 0 : static_cast<uint64_t>(n);
    } else {
        count = static_cast<uint32_t>(section.size) / static_cast<uint32_t>(section.entsize);
    }
    // Entries are read a fixed distance apart whatever sh_entsize says: stop at the first one
    // that would pass the section or the data.
    if (section.offset >= dataSize()) {
        return 0;
    }
    // Example: a 32-bit section of 80 bytes with entsize 8 gives 10 entries, but if only 40 bytes
    // of it lie in the data, room / 8 keeps 5.
    const uint64_t room = std::min(section.size, dataSize() - section.offset);
    count = std::min<uint64_t>(count, room / relocEntrySize());
    return static_cast<uint32_t>(count);
}

DisassemblerElf::Reloc DisassemblerElf::RelocAt(const Section& section, uint32_t index) const
{
    DataCursor c(start(), dataSize(), section.offset + uint64_t{index} * relocEntrySize());
    return m_wide ? RelocFrom(c.Read<Elf64_Rel>()) : RelocFrom(c.Read<Elf32_Rel>());
}

bool DisassemblerElf::BuildIndexes()
{
    // Built once. After a success, later calls return at once.
    if (m_indexed) {
        return true;
    }
    try {
        std::vector<AddressIndex::Range> fileImages, loadImages, targets;
        // Cached copies that SegmentRvaToOffset reads in place of re-reading the table once the
        // indexes exist.
        m_segments.clear();
        m_segments.reserve(m_segmentCount);
        for (uint32_t i = 0; i < m_segmentCount; ++i) {
            const Segment s = SegmentAt(i);
            m_segments.push_back(s);
            uint64_t high;
            // Segments whose end does not fit are still cached, so cache positions match segment
            // numbers, but they enter no index.
            if (!RangeEnd(s.vaddr, s.memsz, &high)) {
                continue;
            }
            // Holds r: vaddr <= r < vaddr + memsz and r - vaddr < filesz.
            fileImages.push_back({s.vaddr, s.vaddr + std::min(s.memsz, s.filesz), i});
            if (s.type == PT_LOAD) {
                loadImages.push_back({s.vaddr, high, i});
            }
        }
        for (uint32_t i = 0; i < m_sectionCount; ++i) {
            const Section s = SectionAt(i);
            uint64_t high;
            // This index is over file offsets, not RVAs.
            if ((s.type == SHT_PROGBITS || s.type == SHT_REL) && RangeEnd(s.offset, s.size, &high)) {
                targets.push_back({s.offset, high, i});
            }
        }
        // If any build fails, m_indexed stays false and every lookup keeps using the linear scans.
        if (!m_fileSegments.Build(fileImages) || !m_loadSegments.Build(loadImages) || !m_relocTargets.Build(targets)) {
            return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_indexed = true;
    return true;
}

bool DisassemblerElf::SegmentRvaToOffset(uint32_t rva, uint32_t* offset) const
{
    // On the linear path, the first matching segment in table order wins.
    uint32_t index = AddressIndex::kNone;
    if (m_indexed) {
        index = m_fileSegments.Find(rva);
    } else {
        for (uint32_t i = 0; i < m_segmentCount && index == AddressIndex::kNone; ++i) {
            if (SegmentHoldsRva(SegmentAt(i), rva)) {
                index = i;
            }
        }
    }
    if (index == AddressIndex::kNone) {
        return false;
    }
    const Segment s = m_indexed ? m_segments[index] : SegmentAt(index);
    *offset = static_cast<uint32_t>(rva - s.vaddr + s.offset);
    return true;
}

uint32_t DisassemblerElf::SectionOffsetToRva(uint64_t offset) const
{
    // The first non-NOBITS section holding the offset decides. The result is 0 when none does.
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
        const Section s = SectionAt(i);
        if (s.type != SHT_NOBITS && SectionHolds(s, offset)) {
            return static_cast<uint32_t>(offset - s.offset + s.addr);
        }
    }
    return 0;
}

bool DisassemblerElf::IsRvaInFileSection(uint32_t rva) const
{
    // The RVA is first turned into a file offset through the segments, and then checked against
    // PROGBITS and REL sections.
    uint32_t offset;
    if (!SegmentRvaToOffset(rva, &offset)) {
        return false;
    }
    if (m_indexed) {
        return m_relocTargets.Holds(offset);
    }
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
        const Section s = SectionAt(i);
        if ((s.type == SHT_PROGBITS || s.type == SHT_REL) && SectionHolds(s, offset)) {
            return true;
        }
    }
    return false;
}

bool DisassemblerElf::IsLoadedRva(uint32_t rva) const
{
    if (m_indexed) {
        return m_loadSegments.Holds(rva);
    }
    for (uint32_t i = 0; i < m_segmentCount; ++i) {
        const Segment s = SegmentAt(i);
        uint64_t high;
        if (s.type == PT_LOAD && RangeEnd(s.vaddr, s.memsz, &high) && s.vaddr <= rva && rva < high) {
            return true;
        }
    }
    return false;
}

bool DisassemblerElf::ScanX86Rel32InSection(const Section& section, X86FormSet forms)
{
    const uint8_t* base = PointerAt(static_cast<uint32_t>(section.offset));
    return ScanX86Rel32(
        base, section.size, static_cast<uint32_t>(section.addr), forms, [&](const X86Candidate& c) -> uint64_t {
            // A candidate whose target lies in no PT_LOAD segment is dropped, and the scan resumes
            // one byte past its start. A kept one resumes after its 4-byte displacement; a failed
            // append stops the scan.
            if (!IsLoadedRva(c.target)) {
                return c.at + 1;
            }
            const Rel32Location location{c.rva,      DecodeX86Displacement(base + c.displacement),
                                         UINT32_MAX, static_cast<uint32_t>(section.offset + c.displacement),
                                         0,          4};
            if (!AppendRel32(location)) {
                return kStopX86Scan;
            }
            return c.displacement + 4;
        });
}

bool DisassemblerElf::EmitRel32(const Rel32Location&, uint32_t targetRva, InstructionProgram* program)
{
    // Only the target RVA reaches the program; the location record itself is not used here.
    return EmitX86Rel32(program, targetRva);
}

uint64_t DisassemblerElf::Rel32Bound(uint32_t step) const
{
    uint64_t bound = 0;
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
        const Section s = SectionAt(i);
        if (s.type == SHT_PROGBITS && SectionInData(s)) {
            // Each section allows one location per step bytes plus one. Example: 100 bytes with a
            // step of 4 adds 26.
            bound += s.size / step + 1;
        }
    }
    return bound;
}

bool DisassemblerElf::EmitByteRange(uint64_t startOffset, uint64_t endOffset, InstructionProgram* program)
{
    if (startOffset >= endOffset) {
        return true;
    }
    if (endOffset > dataSize()) {
        return false;
    }
    return program->PushByteRun(PointerAt(static_cast<uint32_t>(startOffset)),
                                static_cast<uint32_t>(endOffset - startOffset));
}

bool DisassemblerElf::CollectLocations()
{
    // The indexes are built first, so the per-relocation lookups in CollectAbs32 can use them.
    return BuildIndexes() && CollectAbs32() && CollectRel32();
}

bool DisassemblerElf::CollectAbs32()
{
    m_abs32.clear();
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
        const Section s = SectionAt(i);
        if (s.type != SHT_REL) {
            continue;
        }
        const uint32_t count = RelocCount(s);
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t rva;
            // Relocations that resolve to no RVA, or to one outside PROGBITS and REL file bytes,
            // are dropped without failing.
            if (RelocToRva(RelocAt(s, k), &rva) && IsRvaInFileSection(rva)) {
                m_abs32.push_back(rva);
            }
        }
    }
    // Sorted so EmitSections can walk the list with a single forward cursor.
    std::sort(m_abs32.begin(), m_abs32.end());
    return true;
}

bool DisassemblerElf::CollectRel32()
{
    m_rel32.Reset();
    // One reservation for the most the scans can find: the part never written is never touched,
    // so it costs address space only. Overlapping sections could make the bound larger than the
    // data; the list then starts at the data's bound and grows as it must. The reservation is
    // advice: when it cannot be had, the list grows from nothing instead.
    const uint32_t step = MinRel32Step();
    // The smallest of the three bounds is taken. Example: sections totalling 100 bytes with a step
    // of 4 bound 26, unless the data or the array limit allows fewer.
    const uint64_t bound =
        std::min<uint64_t>({Rel32Bound(step), dataSize() / step + 1, FallibleArray<Rel32Location>::kMaxElements});
    if (!m_rel32.ReserveElements(static_cast<size_t>(bound), BLOCK_SPARSE)) {
        m_rel32.Reset();
    }
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
        const Section s = SectionAt(i);
        if (s.type != SHT_PROGBITS) {
            continue;
        }
        // One PROGBITS section outside the data fails the whole collection.
        if (!SectionInData(s) || !ScanRel32InSection(s)) {
            return false;
        }
    }
    // Equal RVAs (overlapping sections) keep their table order. Sections are usually laid out
    // in address order, so the list mostly comes sorted already.
    Rel32Location* first = m_rel32.data();
    Rel32Location* last = first + m_rel32.count();
    const auto byRva = [](const Rel32Location& a, const Rel32Location& b) { return a.rva < b.rva; };
    if (!std::is_sorted(first, last, byRva)) {
        std::stable_sort(first, last, byRva);
    }
    return true;
}

bool DisassemblerElf::Abs32RvasToOffsets(std::vector<uint32_t>* offsets) const
{
    offsets->clear();
    offsets->reserve(m_abs32.size());
    for (uint32_t rva : m_abs32) {
        uint32_t offset;
        // A single abs32 RVA that maps to no file offset fails the disassembly.
        if (!SegmentRvaToOffset(rva, &offset)) {
            return false;
        }
        offsets->push_back(offset);
    }
    return true;
}

bool DisassemblerElf::Rel32RvasToOffsets()
{
    // File offsets are filled in after the sort, so the list stays in RVA order.
    // EmitProgbitsSection walks it expecting offsets to advance with it.
    for (size_t i = 0; i < m_rel32.count(); ++i) {
        Rel32Location& location = m_rel32[i];
        uint32_t offset;
        if (!SegmentRvaToOffset(location.rva, &offset)) {
            return false;
        }
        location.fileOffset = offset;
    }
    return true;
}

bool DisassemblerElf::EmitSections(InstructionProgram* program)
{
    std::vector<uint32_t> abs32Offsets;
    if (!Abs32RvasToOffsets(&abs32Offsets) || !Rel32RvasToOffsets()) {
        return false;
    }
    // Each location is one instruction, most with a byte run before it (labels have an arena of
    // their own); each section adds an origin and a run.
    const size_t locations = m_abs32.size() + m_rel32.count();
    // The instruction count reserves two per location and two per section, plus one for the final
    // run.
    program->Reserve(2 * locations + 2 * size_t{m_sectionCount} + 1,
                     locations *
                             (RecordArena::RecordBytes(sizeof(LabelInstruction)) +
                              RecordArena::RecordBytes(sizeof(ByteRunInstruction))) +
                         size_t{m_sectionCount} * (sizeof(OriginInstruction) + sizeof(ByteRunInstruction)),
                     locations);
    // File offset up to which bytes have already been pushed.
    uint64_t position = 0;
    size_t abs32Cursor = 0;
    size_t rel32Cursor = 0;
    const size_t abs32Count = abs32Offsets.size();
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
        const Section s = SectionAt(i);
        // The gap from the last pushed byte to this section's start goes out as one run. A start
        // at or before position pushes nothing.
        if (!EmitByteRange(position, s.offset, program)) {
            return false;
        }
        position = s.offset;
        switch (s.type) {
        case SHT_PROGBITS:
            if (!EmitProgbitsSection(s, abs32Offsets, &abs32Cursor, &rel32Cursor, program)) {
                return false;
            }
            position = s.offset + s.size;
            break;
        case SHT_REL:
            if (!SectionInData(s) || !ReadRelocSection(s, program)) {
                return false;
            }
            position = s.offset + s.size;
            break;
        case SHT_NOBITS:
        case SHT_INIT_ARRAY:
        case SHT_FINI_ARRAY:
            // Their bytes go out with the next gap.
            while (abs32Cursor < abs32Count && SectionHolds(s, abs32Offsets[abs32Cursor])) {
                fernlog::LogStream(fernlog::DEBUG) << "Skipping relocation entry for unsupported section: " << s.type;
                ++abs32Cursor;
            }
            break;
        default:
            // Only logged: the cursor does not move, so an abs32 offset inside such a section is
            // left behind and fails the final check.
            if (abs32Cursor < abs32Count && SectionHolds(s, abs32Offsets[abs32Cursor])) {
                fernlog::LogStream(fernlog::DEBUG) << "Relocation address in unrecognized ELF section: " << s.type;
            }
            break;
        }
    }
    // Everything after the last section, up to the trimmed length, goes out as a trailing run.
    if (!EmitByteRange(position, length(), program)) {
        return false;
    }
    // An abs32 location left behind (unrecognised section, out of order) fails the disassembly.
    return abs32Cursor == abs32Count;
}

namespace {
// Locations emitted between two releases of those behind the cursor.
constexpr size_t kRel32ReleaseStep = 16384;
}  // namespace

bool DisassemblerElf::EmitProgbitsSection(const Section& section, const std::vector<uint32_t>& abs32Offsets,
                                          size_t* abs32Cursor, size_t* rel32Cursor, InstructionProgram* program)
{
    if (!SectionInData(section)) {
        return false;
    }
    if (!program->PushOrigin(static_cast<uint32_t>(section.addr))) {
        return false;
    }
    const size_t abs32Count = abs32Offsets.size();
    const size_t rel32Count = m_rel32.count();
    size_t& a = *abs32Cursor;
    size_t& r = *rel32Cursor;
    uint64_t pos = section.offset;
    const uint64_t end = section.offset + section.size;
    // Each pass either pushes bytes up to the nearest location or consumes the location at pos.
    // Both cursors are shared with later sections, so they only advance.
    while (pos < end) {
        // An abs32 offset behind pos lay inside bytes already consumed, such as a rel32
        // displacement, or arrived out of order. Either way the walk fails.
        if (a < abs32Count && abs32Offsets[a] < pos) {
            return false;
        }
        while (r < rel32Count && m_rel32[r].fileOffset < pos) {
            ++r;  // overlapped by an earlier instruction: carried as bytes
        }
        uint64_t next = end;
        if (a < abs32Count && abs32Offsets[a] < next) {
            next = abs32Offsets[a];
        }
        // A rel32 location whose 4 bytes would reach the next abs32 location or the section end is
        // carried as bytes.
        if (r < rel32Count && uint64_t{m_rel32[r].fileOffset} + 3 < next) {
            // Example: a rel32 at 100 with the next abs32 at 102 gives 103 < 102, which is false.
            // Bytes 100–101 then go out in the run, and at 102 the rel32 is skipped by the loop
            // above.
            next = m_rel32[r].fileOffset;
        }
        if (next > pos) {
            if (!program->PushByteRun(PointerAt(static_cast<uint32_t>(pos)), static_cast<uint32_t>(next - pos))) {
                return false;
            }
            pos = next;
            continue;
        }
        if (a < abs32Count && abs32Offsets[a] == pos) {
            // The 4 stored bytes must lie in the section; a relocation straddling its end is not
            // something a linker writes.
            if (end - pos < 4) {
                return false;
            }
            // The label is keyed by the 32-bit value stored at the location.
            Label* label = program->FindOrMakeAbs32Label(ReadLe32(PointerAt(static_cast<uint32_t>(pos))));
            if (label == nullptr || !program->PushAbs32(label)) {
                return false;
            }
            pos += 4;
            ++a;
            continue;
        }
        if (r < rel32Count && m_rel32[r].fileOffset == pos) {
            const Rel32Location& location = m_rel32[r];
            // Example: a section at address 0x1000 and file offset 0x400, with pos at 0x410, gives
            // RVA 0x1010. A relativeTarget of 0x20 then targets 0x1030.
            const uint32_t rvaOfPos = static_cast<uint32_t>(pos - section.offset + section.addr);
            if (!EmitRel32(location, rvaOfPos + static_cast<uint32_t>(location.relativeTarget), program)) {
                return false;
            }
            // Moves past the bytes that the emitted instruction stands for.
            pos += location.opSize;
            ++r;
            // The cursor only moves forward: the locations behind it are done with, and their
            // memory is given back while the program they became grows.
            if (r % kRel32ReleaseStep == 0 && releaseTablesAsWalked()) {
                m_rel32.ReleaseBefore(r);
            }
            continue;
        }
        return false;  // unreachable: next == pos means one of the cursors stands at pos
    }
    // Bytes from the last location to the section's end go out as one run.
    return EmitByteRange(pos, end, program);
}

}  // namespace binpatch

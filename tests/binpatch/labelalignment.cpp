/*
 * Gives each label of a newly disassembled program the index of its counterpart in the old
 * program. loadRanges reads ELF, PE or Mach-O headers into ranges that pair file offsets with
 * RVAs. bsdiffCopyRegions runs bsdiff and reads its control triples back as copy regions.
 * alignLabelIndexes joins the two to turn new RVAs into old ones. It collects weighted votes from
 * label addresses and from references, merges and ranks them, then hands out old indexes through
 * IndexClaims so that each old index goes to at most one new label.
 */
#include "labelalignment.h"

#include "bsdiff.h"
#include "bytesink.h"
#include "bytesource.h"
#include "instruction.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace ensembletest {

using namespace binpatch;

namespace {

// Little-endian reads that give 0 past the end, so a truncated header only yields no ranges.
uint64_t readLe(const uint8_t* data, size_t size, uint64_t at, unsigned width)
{
    // Checking at first lets size - at be computed without wrapping, and comparing width against
    // it avoids overflow in at + width. Example: size 10, at 8, width 4 gives 4 > 2, so the read
    // returns 0.
    if (at > size || width > size - at)
        return 0;
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= uint64_t(data[at + i]) << (8 * i);
    return v;
}

// Keeps the range when its file image starts inside the data, clipped to the data.
void addRange(std::vector<LoadRange>* ranges, size_t size, uint64_t rva, uint64_t offset, uint64_t fileSize,
              uint64_t memSize)
{
    if (offset >= size || fileSize == 0)
        return;
    // Clips a segment that runs past the data: offset 0x800, fileSize 0x400 in 0x900 bytes keeps
    // 0x100.
    fileSize = std::min<uint64_t>(fileSize, size - offset);
    // memSize is raised to at least fileSize, then capped at UINT32_MAX when stored. rva and
    // offset are truncated to 32 bits.
    memSize = std::max(memSize, fileSize);
    ranges->push_back(
        {uint32_t(rva), uint32_t(offset), uint32_t(fileSize), uint32_t(std::min<uint64_t>(memSize, UINT32_MAX))});
}

std::vector<LoadRange> elfRanges(const uint8_t* d, size_t size)
{
    std::vector<LoadRange> ranges;
    // Byte 4 is the ELF class, and 2 means 64-bit. The caller has already checked size > 5.
    const bool wide = d[4] == 2;
    // These read e_phoff, e_phentsize and e_phnum at their 64-bit or 32-bit header offsets.
    const uint64_t phoff = wide ? readLe(d, size, 0x20, 8) : readLe(d, size, 0x1C, 4);
    const uint64_t entry = readLe(d, size, wide ? 0x36 : 0x2A, 2);
    const uint64_t count = readLe(d, size, wide ? 0x38 : 0x2C, 2);
    constexpr uint32_t kPtLoad = 1;
    // A zero entry size would make every entry alias the first, so no headers are walked.
    for (uint64_t i = 0; i < count && entry != 0; ++i) {
        const uint64_t at = phoff + i * entry;
        if (readLe(d, size, at, 4) != kPtLoad)
            continue;
        // Argument order is p_vaddr, p_offset, p_filesz, p_memsz, at the Elf64_Phdr or Elf32_Phdr
        // field offsets.
        if (wide)
            addRange(&ranges, size, readLe(d, size, at + 16, 8), readLe(d, size, at + 8, 8),
                     readLe(d, size, at + 32, 8), readLe(d, size, at + 40, 8));
        else
            addRange(&ranges, size, readLe(d, size, at + 8, 4), readLe(d, size, at + 4, 4), readLe(d, size, at + 16, 4),
                     readLe(d, size, at + 20, 4));
    }
    return ranges;
}

std::vector<LoadRange> peRanges(const uint8_t* d, size_t size)
{
    std::vector<LoadRange> ranges;
    // e_lfanew gives the offset of the PE signature.
    const uint64_t pe = readLe(d, size, 0x3C, 4);
    if (readLe(d, size, pe, 4) != 0x00004550)  // "PE\0\0"
        return ranges;
    const uint64_t count = readLe(d, size, pe + 6, 2);
    // The section table follows the 4-byte signature, the 20-byte file header and an optional
    // header whose size is stored at pe + 20.
    const uint64_t table = pe + 24 + readLe(d, size, pe + 20, 2);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = table + i * 40;
        // Each 40-byte section header supplies VirtualAddress, PointerToRawData, SizeOfRawData and
        // VirtualSize, in that order.
        addRange(&ranges, size, readLe(d, size, at + 12, 4), readLe(d, size, at + 20, 4), readLe(d, size, at + 16, 4),
                 readLe(d, size, at + 8, 4));
    }
    return ranges;
}

std::vector<LoadRange> machoRanges(const uint8_t* d, size_t size, bool wide)
{
    struct Segment
    {
        uint64_t vmaddr, vmsize, fileoff, filesize;
    };
    std::vector<Segment> segments;
    // ncmds sits at 16. Load commands begin after the 28-byte 32-bit header or the 32-byte 64-bit
    // one.
    const uint64_t count = readLe(d, size, 16, 4);
    uint64_t at = wide ? 32 : 28;
    constexpr uint32_t kSegment = 0x1, kSegment64 = 0x19;
    for (uint64_t i = 0; i < count && at < size; ++i) {
        const uint64_t cmd = readLe(d, size, at, 4), cmdSize = readLe(d, size, at + 4, 4);
        // Only segments whose nsects field is nonzero are kept.
        if (cmd == kSegment && readLe(d, size, at + 48, 4) != 0)
            segments.push_back({readLe(d, size, at + 24, 4), readLe(d, size, at + 28, 4), readLe(d, size, at + 32, 4),
                                readLe(d, size, at + 36, 4)});
        else if (cmd == kSegment64 && readLe(d, size, at + 64, 4) != 0)
            segments.push_back({readLe(d, size, at + 24, 8), readLe(d, size, at + 32, 8), readLe(d, size, at + 40, 8),
                                readLe(d, size, at + 48, 8)});
        // A zero cmdsize would repeat the same command, so the walk stops there.
        if (cmdSize == 0)
            break;
        at += cmdSize;
    }
    // Addresses count from the lowest segment that has sections.
    uint64_t lowest = UINT64_MAX;
    for (const Segment& s : segments)
        lowest = std::min(lowest, s.vmaddr);
    std::vector<LoadRange> ranges;
    for (const Segment& s : segments)
        addRange(&ranges, size, s.vmaddr - lowest, s.fileoff, s.filesize, s.vmsize);
    return ranges;
}

// Unsigned wraparound makes this work when to < from: value 0x1010, from 0x1000, to 0x400 gives
// 0x410.
uint32_t applyDelta(uint32_t value, uint32_t from, uint32_t to)
{
    return value - from + to;
}

// The RVA of every labelled reference (abs32 and rel32 locations) in program order. An origin
// starts the count; a relocation table has a length the program does not show, so the count
// is lost until the next origin.
template <class Visit>
void visitReferences(InstructionProgram* program, Visit visit)
{
    const auto& instructions = program->instructions();
    uint32_t rva = 0;
    bool known = false;
    for (size_t i = 0; i < instructions.count(); ++i) {
        const Instruction* instruction = instructions[i];
        switch (instruction->kind()) {
        case INSN_ORIGIN:
            rva = static_cast<const OriginInstruction*>(instruction)->rva;
            known = true;
            break;
        case INSN_BYTE:
            ++rva;
            break;
        case INSN_BYTE_RUN:
            rva += static_cast<const ByteRunInstruction*>(instruction)->length;
            break;
        case INSN_REL32:
        case INSN_ABS32:
            if (known)
                visit(rva, instruction->kind() == INSN_ABS32, static_cast<const LabelInstruction*>(instruction)->label);
            rva += 4;
            break;
        // ARM branches are always visited as rel32, and the count advances by the instruction's
        // own size.
        case INSN_ARM_REL32: {
            const ArmLabelInstruction* branch = static_cast<const ArmLabelInstruction*>(instruction);
            if (known)
                visit(rva, false, branch->label);
            rva += branch->opSize;
            break;
        }
        // Any other kind ends the known count until the next origin.
        default:
            known = false;
            break;
        }
    }
}

// Old indexes already given to a new label, per label map.
class IndexClaims
{
public:
    explicit IndexClaims(LabelMap* oldMap)
    {
        // m_taken covers one past the largest non-negative old index. Old labels with a negative
        // index reserve nothing.
        for (const Label* label : *oldMap)
            if (label->index >= 0)
                m_taken.resize(std::max(m_taken.size(), size_t(label->index) + 1), false);
    }
    bool claim(Label* newLabel, const Label* oldLabel)
    {
        // The first claim wins. A new label that already has an index, an unnumbered old label, or
        // an index already taken is refused, so the order of calls decides the outcome.
        if (newLabel->index != -1 || oldLabel->index < 0 || m_taken[size_t(oldLabel->index)])
            return false;
        m_taken[size_t(oldLabel->index)] = true;
        newLabel->index = oldLabel->index;
        return true;
    }

private:
    std::vector<bool> m_taken;
};

}  // namespace

std::vector<LoadRange> loadRanges(const uint8_t* data, size_t size)
{
    const uint64_t magic = readLe(data, size, 0, 4);
    if (magic == 0x464C457F && size > 5 && data[5] == 1)  // "\x7fELF", little-endian
        return elfRanges(data, size);
    if (readLe(data, size, 0, 2) == 0x5A4D)  // "MZ"
        return peRanges(data, size);
    if (magic == 0xFEEDFACE || magic == 0xFEEDFACF)
        return machoRanges(data, size, magic == 0xFEEDFACF);
    return {};
}

bool rvaToOffset(const std::vector<LoadRange>& ranges, uint32_t rva, uint32_t* offset)
{
    for (const LoadRange& r : ranges) {
        // When rva is below r.rva the difference wraps to a large value, so one comparison checks
        // both bounds. With r.rva 0x1000 and fileSize 0x200, 0x0FFF fails and 0x11FF passes.
        // Addresses in the memSize-only tail are not found.
        if (rva - r.rva < r.fileSize) {
            *offset = applyDelta(rva, r.rva, r.offset);
            return true;
        }
    }
    return false;
}

bool offsetToRva(const std::vector<LoadRange>& ranges, uint32_t offset, uint32_t* rva)
{
    for (const LoadRange& r : ranges) {
        if (offset - r.offset < r.fileSize) {
            *rva = applyDelta(offset, r.offset, r.rva);
            return true;
        }
    }
    return false;
}

std::vector<CopyRegion> bsdiffCopyRegions(const uint8_t* oldData, size_t oldSize, const uint8_t* newData,
                                          size_t newSize)
{
    ByteSource old(oldData, oldSize);
    ByteSource newer(newData, newSize);
    ByteSink patch;
    std::vector<CopyRegion> regions;
    // No compression is used, so the control area can be read straight from the patch bytes.
    if (!CreateBsdiffPatch(&old, &newer, &patch, false, BSDIFF_COMPRESSION_NONE))
        return regions;
    // Method byte, new size, the three area lengths, then the control triples.
    ByteSource body(patch.data(), patch.length());
    uint8_t method = 0;
    uint32_t ignored = 0, controlLength = 0;
    if (!body.ReadBytes(&method, 1) || !body.ReadVarint(&ignored) || !body.ReadVarint(&controlLength) ||
        !body.ReadVarint(&ignored) || !body.ReadVarint(&ignored) || controlLength > body.RemainingBytes())
        return regions;
    // The control area is taken to start right after the header.
    ByteSource control(body.cursor(), controlLength);
    int64_t newPos = 0, oldPos = 0;
    int32_t copy = 0, extra = 0, seek = 0;
    while (control.RemainingBytes() > 0 && control.ReadSignedVarint(&copy) && control.ReadSignedVarint(&extra) &&
           control.ReadSignedVarint(&seek)) {
        if (copy > 0 && oldPos >= 0)
            regions.push_back({uint32_t(newPos), uint32_t(oldPos), uint32_t(copy)});
        // Example: triple (10, 3, -2) from (0, 0) records region {0, 0, 10}, then moves newPos to
        // 13 and oldPos to 8.
        newPos += int64_t(copy) + extra;
        oldPos += int64_t(copy) + seek;
    }
    return regions;
}

AlignmentCounts alignLabelIndexes(const uint8_t* oldData, size_t oldSize, InstructionProgram* oldProgram,
                                  const uint8_t* newData, size_t newSize, InstructionProgram* newProgram)
{
    AlignmentCounts counts;
    // This must come before the claims, since claim only accepts labels whose index is -1.
    ResetLabelIndexes(newProgram);
    counts.labels = newProgram->abs32Labels().size() + newProgram->rel32Labels().size();

    const std::vector<LoadRange> oldRanges = loadRanges(oldData, oldSize);
    const std::vector<LoadRange> newRanges = loadRanges(newData, newSize);
    const std::vector<CopyRegion> regions = bsdiffCopyRegions(oldData, oldSize, newData, newSize);
    // New RVA -> file offset -> the old offset its bytes were copied from -> old RVA.
    auto toOld = [&](uint32_t newRva, uint32_t* oldRva) {
        uint32_t offset;
        if (!rvaToOffset(newRanges, newRva, &offset))
            return false;
        // upper_bound finds the first region starting after offset. The one before it is the last
        // region starting at or before offset, which relies on regions being in ascending
        // newStart.
        auto it = std::upper_bound(regions.begin(), regions.end(), offset,
                                   [](uint32_t o, const CopyRegion& r) { return o < r.newStart; });
        if (it == regions.begin())
            return false;
        --it;
        // With region {0x100, 0x80, 0x40}, offset 0x120 maps to old offset 0xA0, while 0x140 falls
        // past the region and fails.
        if (offset - it->newStart >= it->length)
            return false;
        return offsetToRva(oldRanges, applyDelta(offset, it->newStart, it->oldStart), oldRva);
    };

    // Evidence for "new label L is old label O": L's own address maps onto O's (worth a few
    // references: bsdiff's copies run on across an inserted function's start, so this alone
    // can be wrong), and each reference to L that maps onto a reference to O. Keyed by
    // addresses, not pointers, so that equal inputs always give equal patches.
    struct Vote
    {
        bool abs32;
        uint32_t newRva, oldRva;
        Label *label, *old;
        size_t weight;
        bool target;
        // Votes with equal kind and equal new and old RVAs are the same claim, so they are merged
        // by this key.
        auto key() const { return std::make_tuple(abs32, newRva, oldRva); }
    };
    // A matching label address counts as much as two matching references.
    constexpr size_t kTargetWeight = 2;
    std::vector<Vote> votes;
    auto byTarget = [&](LabelMap* newMap, LabelMap* oldMap, bool abs32) {
        for (Label* label : *newMap) {
            uint32_t oldRva;
            Label* old = toOld(label->rva, &oldRva) ? oldMap->Find(oldRva) : nullptr;
            if (old != nullptr)
                votes.push_back({abs32, label->rva, old->rva, label, old, kTargetWeight, true});
        }
    };
    byTarget(&newProgram->abs32Labels(), &oldProgram->abs32Labels(), true);
    byTarget(&newProgram->rel32Labels(), &oldProgram->rel32Labels(), false);

    std::unordered_map<uint64_t, Label*> oldReferences;
    visitReferences(oldProgram, [&](uint32_t rva, bool abs32, Label* label) {
        // The kind goes in bit 32 above the 32-bit RVA. emplace keeps the first label seen for a
        // repeated key.
        oldReferences.emplace((uint64_t(abs32) << 32) | rva, label);
    });
    visitReferences(newProgram, [&](uint32_t rva, bool abs32, Label* label) {
        uint32_t oldRva;
        if (!toOld(rva, &oldRva))
            return;
        auto it = oldReferences.find((uint64_t(abs32) << 32) | oldRva);
        if (it != oldReferences.end())
            votes.push_back({abs32, label->rva, it->second->rva, label, it->second, 1, false});
    });
    // Sorting by key puts equal claims next to each other and fixes their order regardless of
    // pointer values.
    std::sort(votes.begin(), votes.end(), [](const Vote& a, const Vote& b) { return a.key() < b.key(); });
    std::vector<Vote> candidates;
    for (const Vote& v : votes) {
        if (!candidates.empty() && candidates.back().key() == v.key()) {
            candidates.back().weight += v.weight;
            // A merged candidate counts as a target match if any of its votes was one.
            candidates.back().target = candidates.back().target || v.target;
        } else {
            candidates.push_back(v);
        }
    }
    // Strongest first, so a label's best counterpart wins over a stray match for the same index.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Vote& a, const Vote& b) { return a.weight > b.weight; });
    IndexClaims abs32Claims(&oldProgram->abs32Labels()), rel32Claims(&oldProgram->rel32Labels());
    for (const Vote& c : candidates) {
        if ((c.abs32 ? abs32Claims : rel32Claims).claim(c.label, c.old))
            ++(c.target ? counts.byTarget : counts.byReference);
    }
    return counts;
}

}  // namespace ensembletest

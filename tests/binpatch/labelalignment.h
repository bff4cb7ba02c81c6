#pragma once
// Label numbering for the tests' patch writer. The applier numbers the old element's labels in
// address order; numbering the new element's labels the same way on their own shifts every index
// behind one inserted label, and the corrected element streams then differ from the transformed
// ones at nearly every reference. Here the new labels take the index of the old label they
// correspond to, found through the copy regions of a whole-region bsdiff with addresses mapped
// through the load segments; the engine's FillRemainingIndexes numbers whatever is left.

#include "instructionprogram.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ensembletest {

// A run of the executable's file image mapped at an address (RVA as the disassemblers count it):
// an ELF PT_LOAD segment, a PE section or a Mach-O segment. memSize covers the zero-filled tail.
struct LoadRange
{
    uint32_t rva;
    uint32_t offset;
    uint32_t fileSize;
    uint32_t memSize;
};

// The load ranges of an ELF (32 or 64), PE (32 or 32+) or Mach-O (32 or 64) image; empty for
// anything else. Ranges that do not lie inside the data are left out.
std::vector<LoadRange> loadRanges(const uint8_t* data, size_t size);
// Through the first range whose file image holds it; false when none does.
bool rvaToOffset(const std::vector<LoadRange>& ranges, uint32_t rva, uint32_t* offset);
bool offsetToRva(const std::vector<LoadRange>& ranges, uint32_t offset, uint32_t* rva);

// Where new bytes [newStart, newStart + length) were taken from old bytes [oldStart, ...) (with
// differences added) in the bsdiff sub-patch old -> new; ascending newStart.
struct CopyRegion
{
    uint32_t newStart;
    uint32_t oldStart;
    uint32_t length;
};
std::vector<CopyRegion> bsdiffCopyRegions(const uint8_t* oldData, size_t oldSize, const uint8_t* newData,
                                          size_t newSize);

struct AlignmentCounts
{
    size_t byTarget = 0;  // matched with its own address mapping onto the old label's
    size_t byReference = 0;  // matched through its references alone
    size_t labels = 0;  // new labels in all
};

// Gives every label of newProgram that has a counterpart in oldProgram (numbered as the applier
// numbers it) the counterpart's index, each old index at most once, and -1 to every other label;
// FillRemainingIndexes then numbers the rest. The data are the two regions the programs were
// disassembled from.
AlignmentCounts alignLabelIndexes(const uint8_t* oldData, size_t oldSize, binpatch::InstructionProgram* oldProgram,
                                  const uint8_t* newData, size_t newSize, binpatch::InstructionProgram* newProgram);

}  // namespace ensembletest

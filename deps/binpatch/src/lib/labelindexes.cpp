// Label-index tools beside AssignLabelIndexes: resetting indexes, giving indexes to the labels
// that have none (close to their neighbours' indexes where possible), and reading labels out of
// instructions.

#include "instructionprogram.h"

#include <log.h>

#include <cstdio>
#include <vector>

namespace binpatch {

void ResetLabelMapIndexes(LabelMap* map)
{
    for (Label* label : *map) {
        label->index = -1;
    }
}

void ResetLabelIndexes(InstructionProgram* program)
{
    ResetLabelMapIndexes(&program->abs32Labels());
    ResetLabelMapIndexes(&program->rel32Labels());
}

namespace {

// The walk proper; the bit vector may throw on allocation, which the caller catches.
void fillRemaining(LabelMap* map)
{
    const size_t n = map->size();
    std::vector<bool> available(n, true);

    size_t preAssigned = 0;
    for (const Label* label : *map) {
        if (label->index < 0) {
            continue;  // -1 means none; no other negative index is ever given
        }
        const size_t i = static_cast<size_t>(label->index);
        if (available.size() <= i) {
            available.resize(i + 1, true);
        }
        available[i] = false;
        ++preAssigned;
    }
    fernlog::LogStream(fernlog::DEBUG) << preAssigned << " of " << n << " labels pre-assigned";

    auto take = [&available](Label* label, int64_t candidate) {
        if (candidate >= 0 && candidate < static_cast<int64_t>(available.size()) &&
            available[static_cast<size_t>(candidate)]) {
            label->index = static_cast<int32_t>(candidate);
            available[static_cast<size_t>(candidate)] = false;
            return true;
        }
        return false;
    };

    size_t forward = 0;
    const Label* previous = nullptr;
    for (Label* label : *map) {
        if (label->index == -1) {
            const int64_t candidate = previous == nullptr ? 0 : int64_t(previous->index) + 1;
            if (take(label, candidate)) {
                ++forward;
            }
        }
        previous = label;
    }

    size_t backward = 0;
    Label* const* begin = map->begin();
    const Label* next = nullptr;
    for (Label* const* it = map->end(); it != begin;) {
        Label* label = *--it;
        if (label->index == -1) {
            const int64_t i = next == nullptr ? static_cast<int64_t>(available.size()) : next->index;
            if (i != 0 && i != -1 && take(label, i - 1)) {
                ++backward;
            }
        }
        next = label;
    }

    size_t infill = 0;
    size_t cursor = 0;
    for (Label* label : *map) {
        if (label->index != -1) {
            continue;
        }
        while (cursor < available.size() && !available[cursor]) {
            ++cursor;
        }
        if (cursor == available.size()) {
            break;  // cannot happen: every label without index has a free bit at or after the cursor
        }
        label->index = static_cast<int32_t>(cursor);
        available[cursor] = false;
        ++cursor;
        ++infill;
    }
    fernlog::LogStream(fernlog::DEBUG) << "  fill forward " << forward << "  backward " << backward << "  infill "
                                       << infill;
}

}  // namespace

void FillRemainingIndexes(LabelMap* map)
{
    try {
        fillRemaining(map);
    } catch (const std::bad_alloc&) {
        // A tool, not part of the patch path: without memory the labels keep what they have.
    }
}

void FillRemainingIndexes(InstructionProgram* program)
{
    FillRemainingIndexes(&program->abs32Labels());
    FillRemainingIndexes(&program->rel32Labels());
}

Label* Abs32LabelOf(const Instruction* instruction)
{
    if (instruction->kind() == INSN_ABS32) {
        return static_cast<const LabelInstruction*>(instruction)->label;
    }
    return nullptr;
}

Label* Rel32LabelOf(const Instruction* instruction)
{
    if (instruction->kind() == INSN_REL32 || instruction->kind() == INSN_ARM_REL32) {
        return static_cast<const LabelInstruction*>(instruction)->label;
    }
    return nullptr;
}

void PrintLabelCounts(LabelMap* map)
{
    for (const Label* label : *map) {
        if (label->index != -1) {
            std::printf("%d\n", label->count);
        }
    }
}

void PrintLabelCounts(InstructionProgram* program)
{
    PrintLabelCounts(&program->rel32Labels());
}

}  // namespace binpatch

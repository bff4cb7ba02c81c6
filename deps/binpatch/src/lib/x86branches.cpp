/*
 * Pushes a rel32 instruction on targetRva's label; false when no label is found or made.
 */
#include "x86branches.h"

#include "instructionprogram.h"

namespace binpatch {

bool EmitX86Rel32(InstructionProgram* program, uint32_t targetRva)
{
    Label* label = program->FindOrMakeRel32Label(targetRva);
    return label != nullptr && program->PushRel32(label);
}

}  // namespace binpatch

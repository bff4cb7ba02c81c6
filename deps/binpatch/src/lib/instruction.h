#pragma once
// Records of a disassembled program: labels (branch and address targets) and instructions.
// Every instruction starts with its op word: bits 0-3 the kind, bits 4-11 the byte value of a
// one-byte instruction, the rest 0.

#include <cstdint>

namespace binpatch {

struct Label
{
    uint32_t rva;
    // Position in its map's RVA table of the encoded program; -1 until numbered.
    int32_t index;
    // References made to the label (each find-or-make adds one).
    int32_t count;
};

enum InstructionKind : uint32_t {
    INSN_ORIGIN = 0,  // the following bytes belong at this RVA
    INSN_PE_RELOCS = 1,  // PE base relocation table, rebuilt from the abs32 locations
    INSN_ELF_RELOCS = 2,  // ELF x86 R_386_RELATIVE table
    INSN_BYTE = 3,  // one literal byte, value in the op word
    INSN_REL32 = 4,  // 4-byte displacement to a rel32 label
    INSN_ABS32 = 5,  // 4-byte absolute address of an abs32 label
    INSN_ARM_REL32 = 6,  // ARM or Thumb branch to a rel32 label
    INSN_ELF_ARM_RELOCS = 7,  // ELF ARM R_ARM_RELATIVE table
    INSN_BYTE_RUN = 8,  // literal bytes taken from the disassembled data
};

struct Instruction
{
    uint32_t op;
    uint32_t kind() const { return op & 0xFu; }
    uint8_t byteValue() const { return static_cast<uint8_t>(op >> 4); }
};

struct OriginInstruction : Instruction
{
    uint32_t rva;
};

struct ByteRunInstruction : Instruction
{
    uint32_t length;  // beside the op word, so that the record takes 16 bytes
    const uint8_t* data;  // into the disassembled bytes, not owned
};

struct LabelInstruction : Instruction
{
    Label* label;  // owned by the program's label map
};

struct ArmLabelInstruction : LabelInstruction
{
    uint16_t compressedOp;  // bits 12-15: ARM op type + 1
    const uint8_t* opPointer;  // the branch's first byte in the data, not owned
    uint16_t opSize;  // bytes the branch covers
};

// Trimming turns an ARM branch into a byte run in the same storage.
static_assert(sizeof(ByteRunInstruction) <= sizeof(ArmLabelInstruction),
              "a byte run must fit in the record of the ARM branch it replaces");

}  // namespace binpatch

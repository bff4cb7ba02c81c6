#pragma once
// Seeded random instruction programs together with the bytes they must assemble to. Used by the
// round-trip tests, the fuzz seeder and the benchmark. Literal bytes, origins, rel32 and abs32
// references (x86 kinds) and ARM, Thumb and Thumb-2 branches (ARM kind) are mixed; targets are
// drawn from a pool so that labels are shared, some more often than the trimming threshold.

#include "armcodec.h"
#include "instructionprogram.h"

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace programtest {

struct GeneratedProgram
{
    // The region's bytes; byte runs and ARM branches of the program point into it.
    std::vector<uint8_t> image;
    std::unique_ptr<binpatch::InstructionProgram> program;
};

struct GeneratorOptions
{
    size_t items = 1000;  // literal pieces, references and origins
    size_t targets = 0;  // size of the target pool; 0: items / 8 + 1
    bool relocationTable = false;  // push one relocation-table instruction of the kind
};

namespace detail {

enum ItemKind { kLiteral, kOrigin, kRel32, kAbs32, kArm };

struct Item
{
    ItemKind kind;
    uint32_t rva;  // where the item starts (origin: the new RVA)
    size_t offset;  // into the image
    uint32_t length;  // bytes in the image
    uint32_t target;  // rel32, abs32, ARM
    uint16_t armOp;
    bool asBytes;  // literal pushed byte by byte
};

inline void putLe(std::vector<uint8_t>* image, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        image->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// An ARM branch of a random class from rva to target, or false when the class cannot reach it.
inline bool armBranch(std::mt19937& rng, uint32_t rva, uint32_t target, uint32_t* type, uint32_t* bits)
{
    *type = rng() % 5;
    uint32_t op = 0;
    switch (*type) {
    case binpatch::ARM_THUMB_BCOND8:
        op = 0x10D0 | (rng() % 14);
        break;
    case binpatch::ARM_THUMB_B11:
        op = 0x201C;
        break;
    case binpatch::ARM_B24:
        op = 0x3000 | ((rng() % 15) << 4) | 0xA | (rng() & 1);
        break;
    case binpatch::ARM_THUMB2_BL25: {
        static const uint16_t kFlags[3] = {7, 6, 5};  // BL, BLX, B.W
        const uint16_t flags = kFlags[rng() % 3];
        const uint16_t adjust = (flags == 6 && (rva & 3) != 0) ? 2 : 4;
        op = static_cast<uint32_t>(0x4000 | (adjust << 8) | 0xF0 | flags);
        break;
    }
    default:
        op = 0x5000 | (rng() % 14);
        break;
    }
    if (!binpatch::ArmDecompress(*type, static_cast<uint16_t>(op), target - rva, bits)) {
        return false;
    }
    uint16_t back = 0;
    uint32_t relative = 0;
    return binpatch::ArmCompress(*type, *bits, rva, &back, &relative) && back == op && relative == target - rva;
}

}  // namespace detail

inline GeneratedProgram generateProgram(uint32_t seed, binpatch::ExecutableKind kind,
                                        const GeneratorOptions& options = GeneratorOptions())
{
    using namespace detail;
    std::mt19937 rng(seed);
    GeneratedProgram out;
    const bool arm = kind == binpatch::EXE_ELF_32_ARM;
    const bool pe = kind == binpatch::EXE_WIN_32_X86 || kind == binpatch::EXE_WIN_32_X64;
    const uint64_t imageBase = pe ? (kind == binpatch::EXE_WIN_32_X64 ? 0x140000000ull : 0x400000) : 0;
    const size_t poolSize = options.targets ? options.targets : options.items / 8 + 1;
    std::vector<uint32_t> pool(poolSize);
    uint32_t rva = 0x10000;
    for (uint32_t& t : pool)
        t = 0x10000 + (rng() % (options.items * 6 + 64)) * 2;
    // A few targets far away, past the reach of the short branches.
    for (size_t i = 0; i < pool.size(); i += 17)
        pool[i] = static_cast<uint32_t>(rng());
    // ARM code is halfword aligned: even targets, even item lengths.
    if (arm) {
        for (uint32_t& t : pool)
            t &= ~1u;
    }

    std::vector<Item> items;
    items.reserve(options.items);
    std::vector<uint8_t>& image = out.image;
    int unreachable = 0;
    for (size_t i = 0; i < options.items; ++i) {
        Item item{};
        item.rva = rva;
        item.offset = image.size();
        const uint32_t roll = rng() % 100;
        // Skewed draw: a few targets are referenced very often, most rarely.
        const uint64_t a = rng() % pool.size();
        const uint64_t b = rng() % pool.size();
        const uint32_t target = pool[a * b / pool.size()];
        if (roll < 3) {
            item.kind = kOrigin;
            rva += (rng() % 4096) & (arm ? ~1u : ~0u);
            item.rva = rva;
        } else if (roll < 55) {
            item.kind = kLiteral;
            item.length = arm ? 2 + 2 * (rng() % 12) : 1 + rng() % 24;
            item.asBytes = (rng() & 3) == 0;
            for (uint32_t k = 0; k < item.length; ++k)
                image.push_back(static_cast<uint8_t>(rng()));
        } else if (roll < 75 || (!arm && roll < 90)) {
            item.kind = kAbs32;
            item.target = target;
            item.length = 4;
            putLe(&image, target + static_cast<uint32_t>(imageBase), 4);
        } else if (!arm) {
            item.kind = kRel32;
            item.target = target;
            item.length = 4;
            putLe(&image, target - (rva + 4), 4);
        } else {
            uint32_t type = 0;
            uint32_t bits = 0;
            if (!armBranch(rng, rva, target, &type, &bits)) {
                // Out of this class's reach: draw again, a bounded number of times.
                if (++unreachable < 32) {
                    --i;
                    continue;
                }
                unreachable = 0;
                item.kind = kLiteral;
                item.length = 2;
                putLe(&image, static_cast<uint32_t>(rng()), 2);
                rva += item.length;
                items.push_back(item);
                continue;
            }
            unreachable = 0;
            item.kind = kArm;
            item.target = target;
            item.length = binpatch::ArmOpSize(type);
            uint16_t op = 0;
            uint32_t relative = 0;
            binpatch::ArmCompress(type, bits, rva, &op, &relative);
            item.armOp = op;
            if (type <= binpatch::ARM_THUMB_B11) {
                putLe(&image, bits, 2);
            } else if (type == binpatch::ARM_B24) {
                putLe(&image, bits, 4);
            } else {
                putLe(&image, bits >> 16, 2);
                putLe(&image, bits, 2);
            }
        }
        rva += item.length;
        items.push_back(item);
    }

    out.program = std::make_unique<binpatch::InstructionProgram>(kind);
    binpatch::InstructionProgram* p = out.program.get();
    p->setImageBase(imageBase);
    const size_t relocAt = options.relocationTable ? rng() % (items.size() + 1) : items.size() + 1;
    bool ok = p->PushOrigin(0x10000);
    for (size_t i = 0; ok && i <= items.size(); ++i) {
        if (i == relocAt) {
            ok = arm ? p->PushElfArmRelocs() : pe ? p->PushPeRelocs() : p->PushElfRelocs();
        }
        if (i == items.size() || !ok)
            break;
        const Item& item = items[i];
        const uint8_t* at = image.data() + item.offset;
        switch (item.kind) {
        case kOrigin:
            ok = p->PushOrigin(item.rva);
            break;
        case kLiteral:
            if (item.asBytes) {
                for (uint32_t k = 0; ok && k < item.length; ++k)
                    ok = p->PushByte(at[k]);
            } else {
                ok = p->PushByteRun(at, item.length);
            }
            break;
        case kAbs32:
            ok = p->PushAbs32(p->FindOrMakeAbs32Label(item.target));
            break;
        case kRel32:
            ok = p->PushRel32(p->FindOrMakeRel32Label(item.target));
            break;
        case kArm:
            ok = p->PushArmRel32(item.armOp, p->FindOrMakeRel32Label(item.target), at,
                                 static_cast<uint16_t>(item.length));
            break;
        }
    }
    if (!ok)
        out.program.reset();
    return out;
}

}  // namespace programtest

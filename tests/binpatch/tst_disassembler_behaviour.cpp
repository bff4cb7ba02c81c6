// Which locations each disassembler recognises, and how it survives malformed files: zero or
// short sh_entsize, wrapped and out-of-data offsets, overlapping sections, zero-size sections
// and commands. Every malformed case must end cleanly (ASan/UBSan builds run these too) and
// quickly.

#include "disassemblertestutil.h"

#include "disassembler_elf32.h"
#include "disassembler_elf32_arm.h"
#include "disassembler_elf64.h"
#include "disassembler_macho.h"
#include "disassembler_win32.h"
#include "encodedprogram.h"
#include "executabledetection.h"
#include "instruction.h"
#include "instructionprogram.h"

#include <gtest/gtest.h>

#include <memory>

using namespace binpatch;
using namespace exefixture;

namespace {

// Keeps an exact-size copy of an image so that ASan sees every read past its end.
class Exact
{
public:
    explicit Exact(const Bytes& b)
        : m_size(b.size())
        , m_data(new uint8_t[b.size() ? b.size() : 1])
    {
        std::copy(b.begin(), b.end(), m_data.get());
    }
    const uint8_t* data() const { return m_data.get(); }
    uint32_t size() const { return static_cast<uint32_t>(m_size); }

private:
    size_t m_size;
    std::unique_ptr<uint8_t[]> m_data;
};

PatchStatus parseStatus(const Bytes& image, std::vector<uint32_t>* kinds = nullptr)
{
    Exact e(image);
    InstructionProgram* program = nullptr;
    const PatchStatus status = ParseExecutable(e.data(), e.size(), &program);
    EXPECT_EQ(program != nullptr, status == STATUS_OK);
    if (program && kinds) {
        for (size_t i = 0; i < program->instructions().count(); ++i) {
            kinds->push_back(program->instructions()[i]->kind());
        }
    }
    FreeInstructionProgram(program);
    return status;
}

size_t countKind(const std::vector<uint32_t>& kinds, uint32_t kind)
{
    return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

Bytes padded(Bytes code, size_t size = 64)
{
    code.resize(size, 0x90);
    return code;
}

// rel32 RVAs an ELF disassembler found in a synthetic image (RVA = file offset there).
template <class D>
std::vector<uint32_t> elfRel32(const Bytes& image)
{
    Exact e(image);
    D d(e.data(), e.size());
    EXPECT_TRUE(d.CheckHeader()) << d.failureReason();
    InstructionProgram program(d.GetKind());
    EXPECT_TRUE(d.DisassembleTo(&program));
    std::vector<uint32_t> out;
    const auto& locations = d.rel32Locations();
    for (size_t i = 0; i < locations.count(); ++i)
        out.push_back(locations[i].rva);
    return out;
}

constexpr uint32_t C = kElfCodeOffset;

// ParseExecutable's disassembly gives its rel32 locations back as it walks them; with enough
// locations for that to happen, its program encodes as that of a disassembler keeping them, and
// so do the streams written from it while its instructions are given back in turn.
TEST(ElfX86Release, ProgramsMadeWhileGivingBackEqualTheKeptOnes)
{
    ElfSpec s;
    for (int i = 0; i < 45000; ++i) {
        const uint8_t call[] = {0xE8, 0x00, 0x00, 0x00, 0x00};  // call to the next instruction
        s.code.insert(s.code.end(), call, call + sizeof(call));
    }
    s.code = padded(s.code, s.code.size() + 16);
    Exact e(buildElf(s));

    DisassemblerElf32X86 d(e.data(), e.size());
    ASSERT_TRUE(d.CheckHeader()) << d.failureReason();
    InstructionProgram kept(d.GetKind());
    ASSERT_TRUE(d.DisassembleTo(&kept));
    ASSERT_GT(d.rel32Locations().count(), 40000u);
    ASSERT_GT(kept.instructions().count(), InstructionProgram::kReleaseStep);
    ASSERT_EQ(TrimProgramLabels(&kept), STATUS_OK);

    InstructionProgram* parsed = nullptr;
    ASSERT_EQ(ParseExecutable(e.data(), e.size(), &parsed), STATUS_OK);
    InstructionProgramPtr released(parsed);
    ASSERT_EQ(TrimProgramLabels(released.get()), STATUS_OK);

    EncodedProgram* raw = nullptr;
    ASSERT_EQ(EncodeProgram(&kept, &raw), STATUS_OK);
    EncodedProgramPtr encoded(raw);
    ByteSinkSet saved, written;
    ByteSink savedFlat, writtenFlat;
    ASSERT_EQ(SaveEncodedProgram(encoded.get(), &saved), STATUS_OK);
    ASSERT_EQ(EncodeProgramStreams(released.get(), &written), STATUS_OK);
    ASSERT_TRUE(saved.FlattenTo(&savedFlat));
    ASSERT_TRUE(written.FlattenTo(&writtenFlat));
    EXPECT_EQ(Bytes(writtenFlat.data(), writtenFlat.data() + writtenFlat.length()),
              Bytes(savedFlat.data(), savedFlat.data() + savedFlat.length()));
}

TEST(ElfX86Scan, RecognisesCallsJumpsAndConditionalJumpsOnly)
{
    ElfSpec s;
    s.code = padded({
        0xE8, 0x00, 0x00, 0x00, 0x00,  // C+0: call, target C+5
        0x0F, 0x85, 0x00, 0x00, 0x00, 0x00,  // C+5: jne
        0x0F, 0x8A, 0x00, 0x00, 0x00, 0x00,  // C+11: jp, never a location
        0xE9, 0x00, 0x00, 0x00, 0x70,  // C+17: jmp far outside the loaded image
    });
    // The skipped jmp lets a candidate start inside its bytes; none does here.
    EXPECT_EQ(elfRel32<DisassemblerElf32X86>(buildElf(s)), (std::vector<uint32_t>{C + 1, C + 7}));
}

TEST(ElfX86Scan, NeedsFiveOrSixBytesFromTheOpcode)
{
    ElfSpec s;
    // Section of 8 bytes: E8 at 4 has exactly 4 bytes left (not enough), 0F 84 at 2 has 6.
    s.code = {0x90, 0x90, 0x0F, 0x84, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(elfRel32<DisassemblerElf32X86>(buildElf(s)), (std::vector<uint32_t>{C + 4}));
    s.code = {0x90, 0x90, 0x90, 0x0F, 0x84, 0x00, 0x00, 0x00};
    EXPECT_TRUE(elfRel32<DisassemblerElf32X86>(buildElf(s)).empty());
    s.code = {0x90, 0x90, 0x90, 0x90, 0xE8, 0x00, 0x00, 0x00};
    EXPECT_TRUE(elfRel32<DisassemblerElf32X86>(buildElf(s)).empty());
}

TEST(ElfX64Scan, RipRelativeFormsNeedRexWAndModrmDisp32)
{
    ElfSpec s;
    s.wide = true;
    s.machine = 62;
    s.code = padded({
        0x48, 0x8B, 0x05, 0x00, 0x00, 0x00, 0x00,  // C+0: mov rax, [rip]
        0x48, 0x8D, 0x0D, 0x00, 0x00, 0x00, 0x00,  // C+7: lea rcx, [rip]
        0x49, 0x8B, 0x05, 0x00, 0x00, 0x00, 0x00,  // C+14: REX.WB mov
        0x4C, 0x8B, 0x05, 0x00, 0x00, 0x00, 0x00,  // C+21: REX.WR: not recognised
        0x48, 0x8B, 0x83, 0x00, 0x00, 0x00, 0x00,  // C+28: mov rax, [rbx+disp32]: not
        0xFF, 0x15, 0x00, 0x00, 0x00, 0x00,  // C+35: call [rip]
    });
    EXPECT_EQ(elfRel32<DisassemblerElf64X64>(buildElf(s)), (std::vector<uint32_t>{C + 3, C + 10, C + 17, C + 37}));
}

TEST(ElfArmScan, ThumbBranchInTheLastTwoBytesIsNotALocation)
{
    ElfSpec s;
    s.machine = 40;
    s.code = {0x00, 0xBF, 0x00, 0xBF, 0xFE, 0xE7};  // nop, nop, b . (last halfword)
    EXPECT_TRUE(elfRel32<DisassemblerElf32ARM>(buildElf(s)).empty());
    s.code = {0xFE, 0xE7, 0x00, 0xBF, 0x00, 0xBF};  // b . first
    EXPECT_EQ(elfRel32<DisassemblerElf32ARM>(buildElf(s)), (std::vector<uint32_t>{C}));
}

TEST(ElfArmScan, ArmWordIsTestedOnlyWhileTheArmFlagIsSet)
{
    ElfSpec s;
    s.machine = 40;
    // An ARM "b ." (EAFFFFFE) at offset 2 follows one rejected halfword, so the flag is false
    // there; at offset 0 it is found.
    s.code = padded({0x00, 0xBF, 0xFE, 0xFF, 0xFF, 0xEA}, 16);
    const auto found = elfRel32<DisassemblerElf32ARM>(buildElf(s));
    EXPECT_TRUE(std::find(found.begin(), found.end(), C + 2) == found.end());
    s.code = padded({0xFE, 0xFF, 0xFF, 0xEA}, 16);
    EXPECT_EQ(elfRel32<DisassemblerElf32ARM>(buildElf(s)), (std::vector<uint32_t>{C}));
}

TEST(ElfRelocations, MatchingTableBecomesOneRelocationInstruction)
{
    ElfSpec s;
    s.code = padded({});
    put32(&s.code, 8, C + 0x20);
    put32(&s.code, 16, C + 0x30);
    s.relocs = {{C + 8, 8}, {C + 16, 8}};
    std::vector<uint32_t> kinds;
    const Bytes image = buildElf(s);
    ASSERT_EQ(parseStatus(image, &kinds), STATUS_OK);
    EXPECT_EQ(countKind(kinds, INSN_ABS32), 2u);
    EXPECT_EQ(countKind(kinds, INSN_ELF_RELOCS), 1u);
    auto parsed = disasmtest::parse(image);
    Bytes assembled;
    ASSERT_TRUE(disasmtest::assembleThroughStreams(parsed.program.get(), &assembled));
    EXPECT_EQ(assembled, image);
}

TEST(ElfRelocations, DifferentEntryMakesTheWholeSectionBytes)
{
    ElfSpec s;
    s.code = padded({});
    // The one abs32 location is the second entry: the first entry differs from it.
    s.relocs = {{C + 16, 6 /* R_386_GLOB_DAT */}, {C + 8, 8}};
    std::vector<uint32_t> kinds;
    ASSERT_EQ(parseStatus(buildElf(s), &kinds), STATUS_OK);
    EXPECT_EQ(countKind(kinds, INSN_ABS32), 1u);
    EXPECT_EQ(countKind(kinds, INSN_ELF_RELOCS), 0u);
}

TEST(ElfRelocations, DuplicateRelocationFailsTheDisassembly)
{
    ElfSpec s;
    s.code = padded({});
    s.relocs = {{C + 8, 8}, {C + 8, 8}};
    EXPECT_EQ(parseStatus(buildElf(s)), STATUS_DISASSEMBLY_FAILED);
}

TEST(ElfRelocations, LocationStraddlingTheSectionEndFails)
{
    ElfSpec s;
    s.code = padded({});
    s.relocs = {{C + 62, 8}};  // 2 bytes left in .text
    EXPECT_EQ(parseStatus(buildElf(s)), STATUS_DISASSEMBLY_FAILED);
}

struct Malformed
{
    const char* name;
    std::function<Bytes()> make;
    PatchStatus expected;
};

Bytes elfWithRelocs(bool wide)
{
    ElfSpec s;
    s.wide = wide;
    s.machine = wide ? 62 : 3;
    s.code = padded({});
    s.relocs = {{C + 8, 8}, {C + 16, 8}, {C + 24, 8}};
    return buildElf(s);
}

// Changes field `at` of section header `index`.
Bytes elfSectionField(bool wide, uint32_t index, size_t field32, size_t field64, uint64_t value)
{
    Bytes b = elfWithRelocs(wide);
    const size_t sh = elfSectionHeader(b, wide, index);
    if (wide) {
        put64(&b, sh + field64, value);
    } else {
        put32(&b, sh + field32, static_cast<uint32_t>(value));
    }
    return b;
}

Bytes peWith(std::function<void(Bytes*)> change, bool wide = false)
{
    PeSpec s;
    s.wide = wide;
    s.code = padded({0xE8, 0, 0, 0, 0, 0xC3});
    put32(&s.code, 16, 0x401020);
    s.relocRvas = {0x1010};
    Bytes b = buildPe(s);
    change(&b);
    return b;
}

Bytes machoWith(std::function<void(Bytes*)> change, bool wide = true)
{
    MachoSpec s;
    s.wide = wide;
    s.code = padded({0xE8, 0, 0, 0, 0, 0xFF, 0x15, 0, 0, 0, 0});
    Bytes b = buildMacho(s);
    change(&b);
    return b;
}

constexpr size_t PE_TEXT = 0;  // index of .text in the section table

std::vector<Malformed> malformedRows()
{
    const size_t st = peSectionTable(false);
    return {
        {"elf32_rel_entsize_zero", [] { return elfSectionField(false, 2, 36, 56, 0); }, STATUS_OK},
        {"elf32_rel_entsize_one", [] { return elfSectionField(false, 2, 36, 56, 1); }, STATUS_OK},
        {"elf64_rel_entsize_zero", [] { return elfSectionField(true, 2, 36, 56, 0); }, STATUS_OK},
        {"elf64_rel_entsize_one", [] { return elfSectionField(true, 2, 36, 56, 1); }, STATUS_OK},
        {"elf32_rel_size_past_data", [] { return elfSectionField(false, 2, 20, 32, 0x7FFFFFF8); },
         STATUS_DISASSEMBLY_FAILED},
        {"elf32_text_offset_wraps", [] { return elfSectionField(false, 1, 16, 24, 0xFFFFFFF0u); },
         STATUS_DISASSEMBLY_FAILED},
        {"elf64_text_offset_high_half", [] { return elfSectionField(true, 1, 16, 24, 1ull << 32); },
         STATUS_DISASSEMBLY_FAILED},
        {"elf64_text_size_wraps", [] { return elfSectionField(true, 1, 20, 32, ~0ull - 8); },
         STATUS_DISASSEMBLY_FAILED},
        // Overlapping sections: the relocation section's bytes go out twice, nothing is read twice
        // past the data.
        {"elf32_text_overlaps_rel", [] { return elfSectionField(false, 1, 20, 32, 0x60); }, STATUS_OK},
        {"elf64_segment_wraps",
         [] {
             Bytes b = elfWithRelocs(true);
             put64(&b, 64 + 40, ~0ull);  // p_memsz
             return b;
         },
         STATUS_OK},
        {"pe_text_raw_data_past_data", [st] { return peWith([st](Bytes* b) { put32(b, st + 16, 0x10000); }); },
         STATUS_DISASSEMBLY_FAILED},
        // The walk stops at the end of the data before it reaches a section placed past it.
        {"pe_text_offset_wraps", [st] { return peWith([st](Bytes* b) { put32(b, st + 20, 0xFFFFFF00u); }); },
         STATUS_OK},
        // .reloc's raw data inside .text: the relocation blocks read there are nonsense.
        {"pe_reloc_section_inside_text",
         [st] { return peWith([st](Bytes* b) { put32(b, st + 40 + 20, kPeTextOffset + 0x10); }); },
         STATUS_DISASSEMBLY_FAILED},
        {"pe_reloc_type_10_in_pe32",
         [] {
             PeSpec s;
             s.wide = true;
             s.code = padded({});
             s.relocRvas = {0x1010};
             Bytes b64 = buildPe(s);
             Bytes b = peWith([](Bytes*) {});
             // Copy the PE32+ relocation block (type 10 entries) into the PE32 image.
             const size_t relocs = kPeTextOffset + 0x200;
             std::copy(b64.begin() + relocs, b64.begin() + relocs + 12, b.begin() + relocs);
             return b;
         },
         STATUS_DISASSEMBLY_FAILED},
        {"pe_relocs_outside_image",
         [] { return peWith([](Bytes* b) { put32(b, kPeOptionalHeader + 96 + 40, 0x2F00); }); },
         STATUS_DISASSEMBLY_FAILED},
        {"pe_relocs_block_size_unreasonable",
         [] { return peWith([](Bytes* b) { put32(b, kPeTextOffset + 0x200 + 4, 6); }); }, STATUS_DISASSEMBLY_FAILED},
        {"pe_relocs_block_past_data",
         [] { return peWith([](Bytes* b) { put32(b, kPeTextOffset + 0x200 + 4, 0x100000); }); },
         STATUS_DISASSEMBLY_FAILED},
        {"macho_zero_size_code_section", [] { return machoWith([](Bytes* b) { put64(b, 32 + 72 + 72 + 40, 0); }); },
         STATUS_OK},
        {"macho_code_section_past_data",
         [] { return machoWith([](Bytes* b) { put32(b, 32 + 72 + 72 + 48, 0x7FFFFF00); }); },
         STATUS_DISASSEMBLY_FAILED},
        {"macho_code_section_offset_wraps",
         [] {
             return machoWith([](Bytes* b) {
                 put32(b, 32 + 72 + 72 + 48, 0xFFFFFFF0u);
                 put64(b, 32 + 72 + 72 + 40, 0x20);
             });
         },
         STATUS_DISASSEMBLY_FAILED},
    };
}

class MalformedFile : public testing::TestWithParam<Malformed>
{ };

TEST_P(MalformedFile, EndsCleanly)
{
    EXPECT_EQ(parseStatus(GetParam().make()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, MalformedFile, testing::ValuesIn(malformedRows()),
                         [](const testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

TEST(MachoScan, RipRelativeFormsOnlyIn64BitImages)
{
    std::vector<uint32_t> k64, k32;
    ASSERT_EQ(parseStatus(machoWith([](Bytes*) {}, true), &k64), STATUS_OK);
    ASSERT_EQ(parseStatus(machoWith([](Bytes*) {}, false), &k32), STATUS_OK);
    EXPECT_EQ(countKind(k64, INSN_REL32), 2u);
    EXPECT_EQ(countKind(k32, INSN_REL32), 1u);
}

TEST(PeScan, DisplacementOverlappingAnAbs32LocationIsNotALocation)
{
    PeSpec s;
    s.code = padded({0x90, 0xE8, 0, 0, 0, 0});
    s.relocRvas = {kPeTextRva + 4};  // inside the call's displacement
    put32(&s.code, 4, 0x401000);
    Exact e(buildPe(s));
    DisassemblerWin32X86 d(e.data(), e.size());
    ASSERT_TRUE(d.CheckHeader()) << d.failureReason();
    InstructionProgram program(EXE_WIN_32_X86);
    ASSERT_TRUE(d.DisassembleTo(&program));
    EXPECT_EQ(d.abs32Rvas(), (std::vector<uint32_t>{kPeTextRva + 4}));
    EXPECT_TRUE(d.rel32Rvas().empty());
}

TEST(Detection, DataNoFormatAcceptsIsUnknown)
{
    const Bytes texts[] = {{}, Bytes(10, 'a'), Bytes(4096, 'x'), {0x7F, 'E', 'L', 'F'}};
    for (const Bytes& t : texts) {
        ExecutableKind kind = EXE_ELF_32_X86;
        uint32_t length = 99;
        Exact e(t);
        EXPECT_EQ(DetectExecutableKind(e.data(), e.size(), &kind, &length), STATUS_UNKNOWN_EXECUTABLE);
        EXPECT_EQ(kind, EXE_UNKNOWN);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(parseStatus(t), STATUS_UNKNOWN_EXECUTABLE);
    }
    FreeInstructionProgram(nullptr);
}

TEST(Detection, X64ElfIsRefusedByTheElf32ProbeFirst)
{
    ElfSpec s;
    s.wide = true;
    s.machine = 62;
    s.code = padded({});
    const Bytes image = buildElf(s);
    std::unique_ptr<Disassembler> d(ProbeDisassembler(image.data(), static_cast<uint32_t>(image.size())));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->GetKind(), EXE_ELF_64_X64);
}

TEST(Detection, DisassembleToBeforeCheckHeaderPushesNothing)
{
    const Bytes image = elfWithRelocs(false);
    DisassemblerElf32X86 d(image.data(), static_cast<uint32_t>(image.size()));
    InstructionProgram program(EXE_ELF_32_X86);
    EXPECT_FALSE(d.DisassembleTo(&program));
    EXPECT_EQ(program.instructions().count(), 0u);
}

}  // namespace

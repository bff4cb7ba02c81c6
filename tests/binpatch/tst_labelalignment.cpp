// The tests' patch writer numbers the new element's labels after the old element's: load ranges
// and bsdiff copy regions that map new addresses to old ones, and, on two builds of a generated
// program where one function is inserted before all others, every function keeps its old label
// index, the label-index tables almost stop differing, and the patches apply byte-identical.

#include "ensemblewriter.h"
#include "executablefixtures.h"
#include "fixturename.h"
#include "labelalignment.h"
#include "sinkbytes.h"

#include "bytesink.h"
#include "bytesource.h"
#include "bytesourceset.h"
#include "encodedprogram.h"
#include "ensemble.h"
#include "lzmaioout.h"

#include "fileutil.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace binpatch;
using namespace ensembletest;
using testsupport::TempDir;

namespace {

// ---- load ranges of the synthetic images, whose layouts are fixed by their writers

struct RangeCase
{
    const char* name;
    Bytes image;
    uint32_t rva, offset;  // one address inside the code and its file offset
};

std::vector<RangeCase> rangeCases()
{
    exefixture::ElfSpec elf;
    elf.code.assign(0x80, 0x90);
    exefixture::ElfSpec elf64 = elf;
    elf64.wide = true;
    elf64.machine = 62;
    exefixture::PeSpec pe;
    pe.code.assign(0x80, 0x90);
    exefixture::PeSpec pe64 = pe;
    pe64.wide = true;
    exefixture::MachoSpec macho;
    macho.code.assign(0x80, 0x90);
    exefixture::MachoSpec macho32 = macho;
    macho32.wide = false;
    const uint32_t peRva = exefixture::kPeTextRva + 0x10, peOffset = exefixture::kPeTextOffset + 0x10;
    // The Mach-O writer maps the whole file in __TEXT, the lowest segment with sections.
    const uint32_t machoAt = exefixture::kMachoCodeOffset + 0x10;
    return {
        {"elf32", exefixture::buildElf(elf), exefixture::kElfCodeOffset + 0x10, exefixture::kElfCodeOffset + 0x10},
        {"elf64", exefixture::buildElf(elf64), exefixture::kElfCodeOffset + 0x10, exefixture::kElfCodeOffset + 0x10},
        {"pe32", exefixture::buildPe(pe), peRva, peOffset},
        {"pe32plus", exefixture::buildPe(pe64), peRva, peOffset},
        {"macho64", exefixture::buildMacho(macho), machoAt, machoAt},
        {"macho32", exefixture::buildMacho(macho32), machoAt, machoAt},
    };
}

class LoadRanges : public testing::TestWithParam<RangeCase>
{ };

TEST_P(LoadRanges, MapCodeAddressesToFileOffsetsAndBack)
{
    const RangeCase& c = GetParam();
    const std::vector<LoadRange> ranges = loadRanges(c.image.data(), c.image.size());
    ASSERT_FALSE(ranges.empty());
    uint32_t offset = 0, rva = 0;
    ASSERT_TRUE(rvaToOffset(ranges, c.rva, &offset));
    EXPECT_EQ(offset, c.offset);
    ASSERT_TRUE(offsetToRva(ranges, c.offset, &rva));
    EXPECT_EQ(rva, c.rva);
    // Nothing maps past the file image.
    EXPECT_FALSE(offsetToRva(ranges, uint32_t(c.image.size()), &rva));
}

INSTANTIATE_TEST_SUITE_P(Synthetic, LoadRanges, testing::ValuesIn(rangeCases()),
                         [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(LoadRanges, NoneForTruncatedOrForeignData)
{
    exefixture::ElfSpec spec;
    spec.code.assign(0x80, 0x90);
    const Bytes elf = exefixture::buildElf(spec);
    EXPECT_TRUE(loadRanges(elf.data(), 0x20).empty());
    const Bytes text = testsupport::randomBytes(4096, 3);
    EXPECT_TRUE(loadRanges(text.data(), text.size()).empty());
}

// ---- bsdiff copy regions

TEST(CopyRegions, MapBytesAroundAnInsertionToTheirOldPlaces)
{
    const Bytes old = testsupport::randomBytes(20000, 5);
    Bytes newer = old;
    const Bytes inserted = testsupport::randomBytes(300, 6);
    newer.insert(newer.begin() + 7000, inserted.begin(), inserted.end());
    newer[15000] ^= 0xFF;  // a changed byte inside a copy stays mapped

    const std::vector<ensembletest::CopyRegion> regions =
        bsdiffCopyRegions(old.data(), old.size(), newer.data(), newer.size());
    auto oldOf = [&](uint32_t at) -> int64_t {
        for (const ensembletest::CopyRegion& r : regions)
            if (at >= r.newStart && at - r.newStart < r.length)
                return int64_t(r.oldStart) + (at - r.newStart);
        return -1;
    };
    EXPECT_EQ(oldOf(100), 100);
    EXPECT_EQ(oldOf(6999), 6999);
    EXPECT_EQ(oldOf(7150), -1);  // inside the inserted bytes
    EXPECT_EQ(oldOf(7300), 7000);
    EXPECT_EQ(oldOf(15000), 14700);
    EXPECT_EQ(oldOf(uint32_t(newer.size() - 1)), int64_t(old.size() - 1));
}

// ---- two builds of a generated program, one function inserted before all others

constexpr int kFunctions = 160;

// Every function calls six others, picked at random, so each is referenced six times on
// average (ARM keeps only labels referenced more than five times); the second build inserts
// `inserted` first and calls it once.
std::string programSource(bool second)
{
    std::ostringstream c;
    c << "typedef unsigned long word;\nvolatile word sink;\n";
    for (int i = 0; i < kFunctions; ++i)
        c << "word f" << i << "(word x);\n";
    if (second)
        c << "__attribute__((noinline)) word inserted(word x) { return x * 3 + sink; }\n";
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 8) % kFunctions);
    };
    for (int i = 0; i < kFunctions; ++i) {
        c << "__attribute__((noinline)) word f" << i << "(word x) {\n"
          << "  word v = x ^ " << (i * 7919 + 13) << "u;\n";
        for (int k = 1; k <= 6; ++k)
            c << "  if (v & " << (1 << k) << ") v = f" << next() << "(v + " << k * i << ");\n";
        c << (second && i == 1 ? "  v = inserted(v);\n" : "") << "  return v + sink;\n}\n";
    }
    c << "void _start(void) {\n  sink += f0(sink);\n  for (;;) {}\n}\n";
    return c.str();
}

// Symbol name -> address as llvm-nm-14 prints it.
std::map<std::string, uint64_t> functionAddresses(const std::string& image, const std::string& listing)
{
    std::map<std::string, uint64_t> out;
    if (testsupport::runCommand("llvm-nm-14 --defined-only '" + image + "' > '" + listing + "'") != 0)
        return out;
    const Bytes text = testsupport::readFile(listing);
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string address, type, name;
    while (in >> address >> type >> name) {
        // PE32 names carry a leading underscore; Thumb function addresses have bit 0 set.
        if (type == "T" || type == "t")
            out[name.substr(name.size() > 1 && name[0] == '_' && name[1] != '_' ? 1 : 0)] =
                std::stoull(address, nullptr, 16) & ~uint64_t(1);
    }
    return out;
}

// The PE image base (symbols are listed at image base + RVA); 0 for ELF.
uint64_t imageBaseOf(const Bytes& image)
{
    if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z')
        return 0;
    const uint32_t pe = exefixture::get32(image, 0x3C);
    const uint32_t optional = pe + 24;
    const bool wide = image[optional] == 0x0B && image[optional + 1] == 0x02;
    return wide ? (uint64_t(exefixture::get32(image, optional + 28)) << 32) | exefixture::get32(image, optional + 24)
                : exefixture::get32(image, optional + 28);
}

// The rel32 label index of every RVA in the first program of an element set (a gap in the table
// repeats the entry before it, so the first index holding an RVA is that label's).
std::map<uint32_t, uint32_t> rel32IndexByRva(const Bytes& elementSet)
{
    std::map<uint32_t, uint32_t> out;
    ByteSourceSet set, one;
    EncodedProgram* loaded = nullptr;
    if (!set.InitFromBuffer(elementSet.data(), elementSet.size()) || !set.ReadNestedSet(&one) ||
        LoadEncodedProgram(&one, &loaded) != STATUS_OK)
        return out;
    const EncodedProgramPtr program(loaded);
    for (size_t i = 0; i < program->rel32Rvas().count(); ++i)
        out.emplace(program->rel32Rvas()[i], uint32_t(i));
    return out;
}

size_t packedSize(const Bytes& bytes)
{
    ByteSink packed;
    CompressLzma2(bytes.data(), bytes.size(), &packed);
    return packed.length();
}

// LZMA2 bytes of the bsdiff between the old and the new label-index tables of a draft.
size_t indexTableCost(const EnsembleDraft& d)
{
    Bytes oldTables, newTables;
    EXPECT_TRUE(labelIndexTables(d.transformedElements, 1, &oldTables));
    EXPECT_TRUE(labelIndexTables(d.correctedElements, 1, &newTables));
    return packedSize(bsdiffPatch(oldTables, newTables));
}

Bytes applied(const Bytes& oldFile, const Bytes& patch)
{
    ByteSource old(oldFile.data(), oldFile.size());
    ByteSource source(patch.data(), patch.size());
    ByteSink out;
    EXPECT_EQ(ApplyEnsembleStreams(&old, &source, &out), STATUS_OK);
    return binpatchtest::sinkBytes(out);
}

struct GeneratedPair
{
    Bytes oldImage, newImage;
    std::map<std::string, uint64_t> oldFunctions, newFunctions;
    std::string error;
};

GeneratedPair buildPair(const std::string& target)
{
    GeneratedPair p;
    TempDir dir;
    testsupport::writeFile(dir.file("old.c"), programSource(false));
    testsupport::writeFile(dir.file("new.c"), programSource(true));
    for (const char* v : {"old", "new"}) {
        const std::string out = dir.file(v);
        if (testsupport::runCommand("mkdir -p '" + out + "'") != 0) {
            p.error = "cannot make " + out;
            return p;
        }
        Bytes* image = std::string(v) == "old" ? &p.oldImage : &p.newImage;
        if (!exefixture::buildClangProgram(target, dir.file(std::string(v) + ".c"), out, image, &p.error))
            return p;
        testsupport::writeFile(out + "/image", *image);
        (std::string(v) == "old" ? p.oldFunctions : p.newFunctions) =
            functionAddresses(out + "/image", out + "/symbols");
    }
    return p;
}

class InsertedFunction : public testing::TestWithParam<const char*>
{ };

TEST_P(InsertedFunction, EveryFunctionKeepsItsOldLabelIndexAndThePatchesApply)
{
    const GeneratedPair pair = buildPair(GetParam());
    ASSERT_TRUE(pair.error.empty()) << pair.error;
    ASSERT_GE(pair.oldFunctions.size(), size_t(kFunctions));
    ASSERT_EQ(pair.newFunctions.count("inserted"), 1u);
    const std::vector<ElementPair> elements = wholeFileElements(pair.oldImage, pair.newImage);
    ASSERT_EQ(elements.size(), 1u);

    std::string error;
    EnsembleDraft aligned, independent;
    ASSERT_TRUE(draftPatch(pair.oldImage, pair.newImage, elements, &aligned, &error)) << error;
    ASSERT_TRUE(draftPatch(pair.oldImage, pair.newImage, elements, &independent, &error, LabelNumbering::Independent))
        << error;
    const Bytes alignedPatch = serialize(aligned), independentPatch = serialize(independent);
    EXPECT_TRUE(applied(pair.oldImage, alignedPatch) == pair.newImage);
    EXPECT_TRUE(applied(pair.oldImage, independentPatch) == pair.newImage);

    // The oracle is the symbol table, which the writer never looks at.
    const uint64_t oldBase = imageBaseOf(pair.oldImage), newBase = imageBaseOf(pair.newImage);
    const auto oldIndexes = rel32IndexByRva(aligned.transformedElements);
    const auto alignedIndexes = rel32IndexByRva(aligned.correctedElements);
    const auto independentIndexes = rel32IndexByRva(independent.correctedElements);
    size_t compared = 0, alignedMoved = 0, independentMoved = 0;
    for (const auto& [name, oldAddress] : pair.oldFunctions) {
        auto n = pair.newFunctions.find(name);
        if (n == pair.newFunctions.end())
            continue;
        auto o = oldIndexes.find(uint32_t(oldAddress - oldBase));
        auto a = alignedIndexes.find(uint32_t(n->second - newBase));
        auto i = independentIndexes.find(uint32_t(n->second - newBase));
        if (o == oldIndexes.end() || a == alignedIndexes.end() || i == independentIndexes.end())
            continue;  // a function without a label (ARM drops rarely referenced ones)
        ++compared;
        if (a->second != o->second) {
            ++alignedMoved;
            ADD_FAILURE() << name << ": old index " << o->second << ", aligned " << a->second;
        }
        independentMoved += i->second != o->second;
    }
    ASSERT_GE(compared, size_t(kFunctions / 2));
    EXPECT_EQ(alignedMoved, 0u);
    // The insertion does shift the address-order numbering of most functions.
    EXPECT_GT(independentMoved, compared / 2);

    const size_t alignedCost = indexTableCost(aligned), independentCost = indexTableCost(independent);
    EXPECT_LT(alignedCost * 8, independentCost) << alignedCost << " vs " << independentCost;
    EXPECT_LT(alignedPatch.size(), independentPatch.size());
}

INSTANTIATE_TEST_SUITE_P(Clang, InsertedFunction,
                         testing::Values("elf64-x64", "elf32-x86", "elf32-arm-thumb", "pe32", "pe32plus"),
                         [](const testing::TestParamInfo<const char*>& info) { return fixtureTestName(info.param); });

// Counterparts are claimed once: old and new that are the same program give every label its
// own index back, and nothing is left for the fill.
TEST(InsertedFunction, IdenticalBuildsMatchEveryLabel)
{
    const GeneratedPair pair = buildPair("elf32-x86");
    ASSERT_TRUE(pair.error.empty()) << pair.error;
    std::string error;
    EnsembleDraft d;
    ASSERT_TRUE(draftPatch(pair.oldImage, pair.oldImage, wholeFileElements(pair.oldImage, pair.oldImage), &d, &error))
        << error;
    ASSERT_EQ(d.alignment.size(), 1u);
    EXPECT_GT(d.alignment[0].labels, size_t(kFunctions));
    EXPECT_EQ(d.alignment[0].byTarget + d.alignment[0].byReference, d.alignment[0].labels);
    EXPECT_TRUE(d.correctedElements == d.transformedElements);
}

}  // namespace

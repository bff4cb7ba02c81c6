// Ensemble patches made by the tests' own writer, applied by ApplyEnsembleFiles: every status a
// patch or its files can produce, patches of real executables (two builds of one source per
// format, and unrelated files), and the write of the new file.

#include "ensemblefixtures.h"
#include "ensemblewriter.h"
#include "fixturename.h"
#include "sinkbytes.h"

#include "bytesink.h"
#include "bytesinkset.h"
#include "bytesource.h"
#include "encodedprogram.h"
#include "ensemble.h"
#include "lzmaioout.h"

#include "filesizelimit.h"
#include "fileutil.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <functional>

using namespace binpatch;
using namespace ensembletest;
using testsupport::TempDir;

using binpatchtest::sinkBytes;

namespace {

// Copies the string's characters into Bytes with no terminating zero, so text("xy") is two bytes
// long.
Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Two unrelated-looking texts; the new one shares most of its bytes with the old.
Bytes oldText()
{
    // The bytes are 5000 generated bytes followed by one sentence, which gives the text drafts a
    // long stretch of content that the new file keeps.
    Bytes b = testsupport::randomBytes(5000, 11);
    const Bytes words = text("the old file, which stream three alone turns into the new one. ");
    b.insert(b.end(), words.begin(), words.end());
    return b;
}
Bytes newText()
{
    // Starts from the old text and changes it three ways: one byte at 100 is XORed with 0x55, the
    // 100 bytes at 2000..2099 are removed, and a sentence is appended, so old and new stay largely
    // alike.
    Bytes b = oldText();
    b[100] ^= 0x55;
    b.erase(b.begin() + 2000, b.begin() + 2100);
    const Bytes words = text("and a few bytes more at the end");
    b.insert(b.end(), words.begin(), words.end());
    return b;
}

// Makes a draft with an empty element list, so the patch holds no executable elements and the new
// file comes from the body streams alone.
EnsembleDraft textDraft()
{
    EnsembleDraft d;
    std::string error;
    // EXPECT is used rather than ASSERT because ASSERT cannot return a value. A failure here is
    // still recorded, and the status test stops on HasFailure before it writes any files.
    EXPECT_TRUE(draftPatch(oldText(), newText(), {}, &d, &error)) << error;
    return d;
}

// A synthetic ELF whose header is accepted but whose disassembly fails (one relocation twice).
Bytes failingElf()
{
    exefixture::ElfSpec s;
    s.code.assign(64, 0x90);
    s.relocs = {{exefixture::kElfCodeOffset + 8, 8}, {exefixture::kElfCodeOffset + 8, 8}};
    return exefixture::buildElf(s);
}

const FixturePair& elfPair()
{
    // The cache is keyed by fixture name. A non-empty error means the pair could not be built, and
    // the images must then not be trusted.
    const FixturePair& pair = FixturePairCache::instance().get("elf32-x86");
    EXPECT_TRUE(pair.error.empty()) << pair.error;
    return pair;
}

// Makes a draft with one element covering both whole ELF images, then overwrites the element's
// kind with `kind`. The element_kind_1 and element_kind_7 rows therefore declare another kind for
// the same ELF data and still expect STATUS_OK.
EnsembleDraft elfDraft(ExecutableKind kind = EXE_ELF_32_X86)
{
    const FixturePair& pair = elfPair();
    EnsembleDraft d;
    std::vector<ElementPair> elements = wholeFileElements(pair.oldImage, pair.newImage);
    EXPECT_EQ(elements.size(), 1u);
    // Returning the empty draft avoids indexing elements[0]. The EXPECT above has already recorded
    // the failure.
    if (elements.empty())
        return d;
    elements[0].kind = kind;
    std::string error;
    EXPECT_TRUE(draftPatch(pair.oldImage, pair.newImage, elements, &d, &error)) << error;
    return d;
}

// A flat set with one nested set per entry in nested (each given as its streams).
Bytes nestedSets(const std::vector<std::vector<Bytes>>& nested, const Bytes& extraInStream0 = {})
{
    // nestedSets({}) yields a set with no nested sets, while nestedSets({{}}) yields one nested
    // set that has no streams. The rows below rely on both.
    ByteSinkSet outer;
    for (const auto& streams : nested) {
        ByteSinkSet inner;
        for (size_t j = 0; j < streams.size(); ++j)
            inner.StreamAt(j)->WriteBytes(streams[j].data(), streams[j].size());
        EXPECT_TRUE(outer.WriteNestedSet(&inner));
    }
    // These bytes land after every nested record. A reader that takes exactly one record per
    // element then finds bytes left over, which is how the left_over rows get
    // STATUS_STREAM_LEFTOVER.
    outer.StreamAt(0)->WriteBytes(extraInStream0.data(), extraInStream0.size());
    ByteSink flat;
    EXPECT_TRUE(outer.FlattenTo(&flat));
    return sinkBytes(flat);
}

// A corrected element set holding one program that cannot be assembled (two relocation tables).
Bytes unassemblableElements()
{
    EncodedProgram program;
    EXPECT_TRUE(program.AddElfRelocs());
    EXPECT_TRUE(program.AddElfRelocs());
    ByteSinkSet inner;
    // The saved program becomes the only nested set of the outer set. That matches the one record
    // that a one-element draft (elfDraft) expects in its corrected elements.
    EXPECT_EQ(SaveEncodedProgram(&program, &inner), STATUS_OK);
    ByteSinkSet outer;
    EXPECT_TRUE(outer.WriteNestedSet(&inner));
    ByteSink flat;
    EXPECT_TRUE(outer.FlattenTo(&flat));
    return sinkBytes(flat);
}

// The draft is taken by value and its body streams are rebuilt from its fields, so edits to
// correctedParameters or correctedElements reach the patch. Rows that edit d.streams directly call
// serialize instead.
Bytes redone(EnsembleDraft d)
{
    std::string error;
    EXPECT_TRUE(redoStreams(&d, &error)) << error;
    return serialize(d);
}

// A draft whose elements the applier must refuse while encoding them: list and parameter sets
// for the elements, nothing encoded.
Bytes refusedElementPatch(const Bytes& old, const std::vector<ElementPair>& elements);

Bytes withList(EnsembleDraft d, const Bytes& list)
{
    // The list is written both to the draft field and to the elements stream, so the applier reads
    // exactly `list` and no other stream is rebuilt.
    d.elementList = list;
    d.streams[ENSEMBLE_STREAM_ELEMENTS] = list;
    return serialize(d);
}

// Starts from a no-element draft of old against newText and swaps in the given element list. It
// then gives both predicted and corrected parameters one empty nested set per element and redoes
// the streams, so the applier gets as far as encoding each element from old and fails there.
Bytes refusedElementPatch(const Bytes& old, const std::vector<ElementPair>& elements)
{
    EnsembleDraft d;
    std::string error;
    EXPECT_TRUE(draftPatch(old, newText(), {}, &d, &error)) << error;
    d.elementList = elementListFor(elements);
    // A vector of elements.size() empty stream lists turns into one empty nested set per element.
    d.predictedParameters = nestedSets(std::vector<std::vector<Bytes>>(elements.size()));
    d.correctedParameters = d.predictedParameters;
    EXPECT_TRUE(redoStreams(&d, &error)) << error;
    return serialize(d);
}

// One application: which files exist, what the patch holds, and what must come out.
struct Case
{
    Bytes old;
    // When false, the test does not write the old file at all.
    bool oldExists = true;
    Bytes patch;
    bool patchExists = true;
    // Places the new file inside a subdirectory that the test never creates.
    bool newInMissingDirectory = false;
    Bytes expectedNew;  // when the status is 1
};

// Takes the old file and the expected new file from the draft. The row supplies the patch bytes
// separately, so a row can pair a valid draft with damaged bytes.
Case make(const EnsembleDraft& d, Bytes patch)
{
    Case c;
    c.old = d.oldFile;
    c.patch = std::move(patch);
    c.expectedNew = d.newFile;
    return c;
}

// The name becomes the test's name through the instantiation lambda, so names must be unique and
// use only letters, digits and underscores. The case is built lazily, inside the test, so fixture
// failures are caught by HasFailure there.
struct StatusRow
{
    const char* name;
    std::function<Case()> build;
    PatchStatus expected;
};

std::vector<StatusRow> statusRows()
{
    return {
        {"no_elements",
         [] {
             auto d = textDraft();
             return make(d, serialize(d));
         },
         STATUS_OK},
        {"no_elements_empty_new_file",
         [] {
             EnsembleDraft d;
             std::string error;
             EXPECT_TRUE(draftPatch(oldText(), {}, {}, &d, &error)) << error;
             return make(d, serialize(d));
         },
         STATUS_OK},
        {"hint_zero",
         [] {
             auto d = textDraft();
             // A hint of 0 and a hint of 0xFFFFFFFF (next row) both still produce the exact new
             // file, so the output size does not follow the hint.
             d.finalSizeHint = 0;
             return make(d, serialize(d));
         },
         STATUS_OK},
        {"hint_beyond_any_buffer",
         [] {
             auto d = textDraft();
             d.finalSizeHint = 0xFFFFFFFFu;
             return make(d, serialize(d));
         },
         STATUS_OK},
        {"extra_body_streams_ignored",
         [] {
             auto d = textDraft();
             // Six body streams are accepted, while three (row body_three_streams) give
             // STATUS_STREAM_ERROR.
             d.streamCount = 6;
             return make(d, serialize(d));
         },
         STATUS_OK},
        {"element_kind_2",
         [] {
             auto d = elfDraft(EXE_ELF_32_X86);
             return make(d, serialize(d));
         },
         STATUS_OK},
        {"element_kind_1",
         [] {
             auto d = elfDraft(EXE_WIN_32_X86);
             return make(d, serialize(d));
         },
         STATUS_OK},
        {"element_kind_7",
         [] {
             auto d = elfDraft(EXE_MACHO_X64);
             return make(d, serialize(d));
         },
         STATUS_OK},
        {"element_hint_far_too_large",
         [] {
             // The same hint check as above, but for a patch with an executable element.
             auto d = elfDraft();
             d.finalSizeHint = 0xFFFFFFF0u;
             return make(d, serialize(d));
         },
         STATUS_OK},

        {"patch_missing",
         [] {
             auto d = textDraft();
             // The case starts from an empty patch, and then the patch file is not written at all.
             // The missing file and the empty file (next row) both give STATUS_OPEN_ERROR.
             auto c = make(d, {});
             c.patchExists = false;
             return c;
         },
         STATUS_OPEN_ERROR},
        {"patch_empty",
         [] {
             auto d = textDraft();
             return make(d, {});
         },
         STATUS_OPEN_ERROR},
        {"old_missing",
         [] {
             auto d = textDraft();
             auto c = make(d, serialize(d));
             c.oldExists = false;
             return c;
         },
         STATUS_IO_ERROR},
        {"new_in_missing_directory",
         [] {
             auto d = textDraft();
             auto c = make(d, serialize(d));
             c.newInMissingDirectory = true;
             return c;
         },
         STATUS_IO_ERROR},
        // The old file is never opened for a patch that is not one.
        {"wrong_magic_old_missing",
         [] {
             auto d = textDraft();
             d.magic = kEnsembleMagic + 1;
             auto c = make(d, serialize(d));
             c.oldExists = false;
             return c;
         },
         STATUS_NOT_A_PATCH},
        {"wrong_version",
         [] {
             auto d = textDraft();
             d.version = 20110215;
             return make(d, serialize(d));
         },
         STATUS_WRONG_VERSION},
        {"ends_after_version",
         [] {
             auto d = textDraft();
             Bytes p = serialize(d);
             // Cutting the patch to 8 and then to 10 bytes leaves the header incomplete at two
             // points. Both give STATUS_CORRUPT_PATCH rather than a checksum or stream status.
             p.resize(8);
             return make(d, p);
         },
         STATUS_CORRUPT_PATCH},
        {"ends_inside_target_checksum",
         [] {
             auto d = textDraft();
             Bytes p = serialize(d);
             p.resize(10);
             return make(d, p);
         },
         STATUS_CORRUPT_PATCH},
        // The checksum comes first: a garbage body is never decompressed.
        {"source_checksum_wrong_garbage_body",
         [] {
             auto d = textDraft();
             d.sourceCrc ^= 1;
             return make(d, serializeWithBody(d, text("garbage")));
         },
         STATUS_CRC_MISMATCH},
        {"target_checksum_wrong",
         [] {
             auto d = textDraft();
             // Flipping one bit of the stored target checksum is enough for a mismatch even though
             // the body is intact.
             d.targetCrc ^= 1;
             return make(d, serialize(d));
         },
         STATUS_CRC_MISMATCH},
        {"body_not_lzma2",
         [] {
             auto d = textDraft();
             return make(d, serializeWithBody(d, {0xFF, 0x01}));
         },
         STATUS_STREAM_ERROR},
        {"body_truncated",
         [] {
             auto d = textDraft();
             Bytes p = serialize(d);
             // Removing the last 20 bytes cuts into the compressed body, so decompression fails
             // with a stream error rather than a checksum error.
             p.resize(p.size() - 20);
             return make(d, p);
         },
         STATUS_STREAM_ERROR},
        {"body_three_streams",
         [] {
             auto d = textDraft();
             d.streamCount = 3;
             return make(d, serialize(d));
         },
         STATUS_STREAM_ERROR},
        {"body_not_a_stream_set",
         [] {
             auto d = textDraft();
             ByteSink body;
             const Bytes junk = text("no stream set here");
             // The junk is compressed correctly, so LZMA2 decoding succeeds and the failure comes
             // from reading the result as a stream set.
             CompressLzma2(junk.data(), junk.size(), &body);
             return make(d, serializeWithBody(d, sinkBytes(body)));
         },
         STATUS_STREAM_ERROR},
        {"element_list_empty", [] { return make(textDraft(), withList(textDraft(), {})); }, STATUS_CORRUPT_PATCH},
        {"element_kind_0",
         [] {
             return make(textDraft(), withList(textDraft(), {1, 0, 0, 1}));
         },
         STATUS_CORRUPT_PATCH},
        {"element_kind_8",
         [] {
             return make(textDraft(), withList(textDraft(), {1, 8, 0, 1}));
         },
         STATUS_CORRUPT_PATCH},
        {"element_list_one_byte_too_many",
         [] {
             return make(textDraft(), withList(textDraft(), {0, 0}));
         },
         STATUS_CORRUPT_PATCH},
        {"element_count_beyond_the_list",
         [] {
             return make(textDraft(), withList(textDraft(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 0, 1}));
         },
         STATUS_CORRUPT_PATCH},
        {"element_base_missing",
         [] {
             return make(textDraft(), withList(textDraft(), {1, 2, 0, 0x80}));
         },
         STATUS_BAD_BASE},
        {"element_region_one_byte_past_old",
         [] {
             auto d = textDraft();
             // The region starts at 1 and is as long as the old file, so it ends one byte past it.
             // With an old file of N bytes, the region covers [1, N+1).
             return make(d, withList(d, elementListFor({{EXE_ELF_32_X86, 1, uint32_t(d.oldFile.size()), 0, 0}})));
         },
         STATUS_BAD_BASE},
        {"element_offset_past_old",
         [] {
             auto d = textDraft();
             // The offset is N+1 with a zero length. A region holding no bytes is still refused,
             // so the offset is checked on its own.
             return make(d, withList(d, elementListFor({{EXE_ELF_32_X86, uint32_t(d.oldFile.size()) + 1, 0, 0, 0}})));
         },
         STATUS_BAD_BASE},
        {"parameter_correction_unreadable",
         [] {
             auto d = textDraft();
             // The parameter stream is replaced by the single byte 7, which cannot be read as a
             // correction.
             d.streams[ENSEMBLE_STREAM_PARAMETERS] = {7};
             return make(d, serialize(d));
         },
         STATUS_GENERAL_ERROR},
        {"element_given_parameters",
         [] {
             auto d = elfDraft();
             // One stream holding "p" is given to the ELF element's corrected parameters. The
             // applier rejects it with STATUS_GENERAL_ERROR.
             d.correctedParameters = nestedSets({{text("p")}});
             return make(d, redone(d));
         },
         STATUS_GENERAL_ERROR},
        {"final_correction_unreadable",
         [] {
             auto d = textDraft();
             d.streams[ENSEMBLE_STREAM_FINAL] = {0};
             return make(d, serialize(d));
         },
         STATUS_GENERAL_ERROR},
        {"corrected_parameters_not_a_set",
         [] {
             auto d = textDraft();
             // Two plain bytes are not a stream set. The same holds for corrected elements in the
             // next row.
             d.correctedParameters = text("xy");
             return make(d, redone(d));
         },
         STATUS_STREAM_ERROR},
        {"corrected_elements_not_a_set",
         [] {
             auto d = textDraft();
             d.correctedElements = text("xy");
             return make(d, redone(d));
         },
         STATUS_STREAM_ERROR},
        {"corrected_elements_missing_a_record",
         [] {
             auto d = elfDraft();
             // The ELF draft declares one element, but the corrected element set holds no record
             // for it.
             d.correctedElements = nestedSets({});
             return make(d, redone(d));
         },
         STATUS_STREAM_ERROR},
        {"corrected_parameters_left_over",
         [] {
             auto d = textDraft();
             // The text draft has no elements, so the single extra byte is left unread.
             d.correctedParameters = nestedSets({}, {0});
             return make(d, redone(d));
         },
         STATUS_STREAM_LEFTOVER},
        {"corrected_elements_left_over",
         [] {
             auto d = textDraft();
             d.correctedElements = nestedSets({}, {0});
             return make(d, redone(d));
         },
         STATUS_STREAM_LEFTOVER},
        {"element_program_unreadable",
         [] {
             auto d = elfDraft();
             // There is one record for the one element, but it has no streams, so no program can
             // be read from it.
             d.correctedElements = nestedSets({{}});
             return make(d, redone(d));
         },
         STATUS_PROGRAM_UNREADABLE},
        {"element_not_an_executable",
         [] {
             auto d = textDraft();
             // The whole old text is declared as an ELF element. It is not an executable, so
             // encoding the element is refused.
             return make(d, refusedElementPatch(d.oldFile, {{EXE_ELF_32_X86, 0, uint32_t(d.oldFile.size()), 0, 0}}));
         },
         STATUS_UNKNOWN_EXECUTABLE},
        {"element_disassembly_fails",
         [] {
             const Bytes old = failingElf();
             // The case is built by hand because there is no draft. expectedNew stays empty, which
             // is fine since the row expects failure.
             Case c;
             c.old = old;
             c.patch = refusedElementPatch(old, {{EXE_ELF_32_X86, 0, uint32_t(old.size()), 0, 0}});
             return c;
         },
         STATUS_DISASSEMBLY_FAILED},
        {"element_assembly_fails",
         [] {
             auto d = elfDraft();
             d.correctedElements = unassemblableElements();
             return make(d, redone(d));
         },
         STATUS_ASSEMBLY_FAILED},
    };
}

class EnsembleStatus : public testing::TestWithParam<StatusRow>
{ };

TEST_P(EnsembleStatus, FilesGiveTheStatusAndTheNewFileOnlyOnSuccess)
{
    // The case is built here rather than when the table is made. Stopping on HasFailure keeps a
    // row whose fixture already failed from reporting a misleading status.
    const Case c = GetParam().build();
    ASSERT_FALSE(testing::Test::HasFailure());
    TempDir dir;
    const std::string oldPath = dir.file("old"), patchPath = dir.file("patch");
    // The "missing" directory is never created inside the temporary directory, so the new file
    // cannot be opened there.
    const std::string newPath = c.newInMissingDirectory ? dir.file("missing/new") : dir.file("new");
    if (c.oldExists)
        testsupport::writeFile(oldPath, c.old);
    if (c.patchExists)
        testsupport::writeFile(patchPath, c.patch);

    // All three paths are passed even when a file was left unwritten, so the applier itself has to
    // detect the missing file.
    EXPECT_EQ(ApplyEnsembleFiles(oldPath.c_str(), patchPath.c_str(), newPath.c_str()), GetParam().expected);
    if (GetParam().expected == STATUS_OK) {
        ASSERT_TRUE(testsupport::fileExists(newPath));
        EXPECT_TRUE(testsupport::readFile(newPath) == c.expectedNew) << "new file differs";
    } else {
        // Every failing row, including checksum and assembly failures, must leave no new file
        // behind.
        EXPECT_FALSE(testsupport::fileExists(newPath));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EnsembleStatus, testing::ValuesIn(statusRows()),
                         [](const testing::TestParamInfo<StatusRow>& info) { return info.param.name; });

TEST(EnsembleSteps, PredictionIsOneEmptyNestedSetPerElement)
{
    const Bytes old = oldText();
    EnsembleApplier applier;
    // The old buffer is set before the list is read because the element regions refer to it.
    // Regions [0,1), [1,3) and [3,7) all lie inside the roughly 5000-byte text.
    applier.m_OldStart = old.data();
    applier.m_OldLength = uint32_t(old.size());
    const Bytes list =
        elementListFor({{EXE_ELF_32_X86, 0, 1, 0, 0}, {EXE_ELF_32_X86, 1, 2, 0, 0}, {EXE_MACHO_X64, 3, 4, 0, 0}});
    ByteSource listSource(list.data(), list.size());
    ASSERT_EQ(ReadElementList(&applier, &listSource), STATUS_OK);
    ASSERT_EQ(applier.m_Patchers.count(), 3u);
    ByteSinkSet predicted;
    ASSERT_EQ(CollectPredictions(&applier, &predicted), STATUS_OK);
    ByteSink flat;
    ASSERT_TRUE(predicted.FlattenTo(&flat));
    // The three empty nested sets must flatten to exactly these bytes, which pins the prediction
    // format byte for byte.
    const Bytes expected = {0xEA, 0x9A, 0xCA, 0x09, 0x0A, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(sinkBytes(flat), expected);
}

TEST(EnsembleSteps, StreamsEntryPointMatchesTheFileEntryPoint)
{
    EnsembleDraft d = elfDraft();
    ASSERT_FALSE(testing::Test::HasFailure());
    const Bytes patch = serialize(d);
    ByteSource old(d.oldFile.data(), d.oldFile.size());
    ByteSource patchSource(patch.data(), patch.size());
    ByteSink out;
    // The stream entry point gets the same inputs as the file entry point and must give the same
    // bytes, without touching any file.
    ASSERT_EQ(ApplyEnsembleStreams(&old, &patchSource, &out), STATUS_OK);
    EXPECT_TRUE(sinkBytes(out) == d.newFile);
}

// Patches between two builds of one source, for every format the disassemblers read, and
// between unrelated executables of two formats.
class EnsembleExecutables : public testing::TestWithParam<exefixture::ClangFixture>
{ };

TEST_P(EnsembleExecutables, TwoBuildsOfOneSource)
{
    const FixturePair& pair = FixturePairCache::instance().get(GetParam().name);
    ASSERT_TRUE(pair.error.empty()) << pair.error;
    // The two builds must differ, or the patch would prove nothing.
    ASSERT_NE(pair.oldImage, pair.newImage);
    const std::vector<ElementPair> elements = wholeFileElements(pair.oldImage, pair.newImage);
    ASSERT_EQ(elements.size(), 1u);
    // The element is found by detection, and the detected kind must match the fixture's format.
    EXPECT_EQ(elements[0].kind, GetParam().kind);

    std::string error;
    const Bytes patch = makeEnsemblePatch(pair.oldImage, pair.newImage, elements, &error);
    ASSERT_FALSE(patch.empty()) << error;
    TempDir dir;
    testsupport::writeFile(dir.file("old"), pair.oldImage);
    testsupport::writeFile(dir.file("patch"), patch);
    ASSERT_EQ(ApplyEnsembleFiles(dir.file("old").c_str(), dir.file("patch").c_str(), dir.file("new").c_str()),
              STATUS_OK);
    EXPECT_TRUE(testsupport::readFile(dir.file("new")) == pair.newImage);
}

TEST_P(EnsembleExecutables, UnrelatedOldAndNew)
{
    const FixturePair& pair = FixturePairCache::instance().get(GetParam().name);
    const FixturePair& other = FixturePairCache::instance().get("elf64-x64");
    ASSERT_TRUE(pair.error.empty() && other.error.empty()) << pair.error << other.error;
    // The old executable becomes a different program of another format; a text trails it.
    Bytes newFile = other.newImage;
    const Bytes tail = newText();
    newFile.insert(newFile.end(), tail.begin(), tail.end());
    const std::vector<ElementPair> elements = {
        {GetParam().kind, 0, uint32_t(pair.oldImage.size()), 0, uint32_t(other.newImage.size())}};
    std::string error;
    const Bytes patch = makeEnsemblePatch(pair.oldImage, newFile, elements, &error);
    ASSERT_FALSE(patch.empty()) << error;
    ByteSource old(pair.oldImage.data(), pair.oldImage.size());
    ByteSource patchSource(patch.data(), patch.size());
    ByteSink out;
    ASSERT_EQ(ApplyEnsembleStreams(&old, &patchSource, &out), STATUS_OK);
    EXPECT_TRUE(sinkBytes(out) == newFile);
}

INSTANTIATE_TEST_SUITE_P(Clang, EnsembleExecutables, testing::ValuesIn(exefixture::clangFixtures()), fixtureName);

// Two elements in one old file: both executables back to back with bytes between them.
TEST(EnsembleExecutablesTogether, TwoElementsInOneFile)
{
    const FixturePair& a = FixturePairCache::instance().get("elf32-x86");
    const FixturePair& b = FixturePairCache::instance().get("pe32");
    ASSERT_TRUE(a.error.empty() && b.error.empty()) << a.error << b.error;
    const Bytes gap = text("between the two");
    Bytes oldFile = a.oldImage, newFile = a.newImage;
    oldFile.insert(oldFile.end(), gap.begin(), gap.end());
    newFile.insert(newFile.end(), gap.begin(), gap.end());
    // The second element starts after the first image plus the 15-byte gap. For example, a
    // 1000-byte first image puts the second element at 1015.
    const uint32_t oldSecond = uint32_t(oldFile.size()), newSecond = uint32_t(newFile.size());
    oldFile.insert(oldFile.end(), b.oldImage.begin(), b.oldImage.end());
    newFile.insert(newFile.end(), b.newImage.begin(), b.newImage.end());
    const std::vector<ElementPair> elements = {
        {EXE_ELF_32_X86, 0, uint32_t(a.oldImage.size()), 0, uint32_t(a.newImage.size())},
        {EXE_WIN_32_X86, oldSecond, uint32_t(b.oldImage.size()), newSecond, uint32_t(b.newImage.size())}};
    std::string error;
    const Bytes patch = makeEnsemblePatch(oldFile, newFile, elements, &error);
    ASSERT_FALSE(patch.empty()) << error;
    ByteSource old(oldFile.data(), oldFile.size());
    ByteSource patchSource(patch.data(), patch.size());
    ByteSink out;
    ASSERT_EQ(ApplyEnsembleStreams(&old, &patchSource, &out), STATUS_OK);
    EXPECT_TRUE(sinkBytes(out) == newFile);
}

// A new file that cannot be written whole (the file-size limit cuts it short) gives 4 and leaves
// nothing behind. Runs in a child so the limit does not reach the test program.
TEST(EnsembleWrite, ShortWriteLeavesNoPartialFile)
{
    EnsembleDraft d = textDraft();
    TempDir dir;
    testsupport::writeFile(dir.file("old"), d.oldFile);
    testsupport::writeFile(dir.file("patch"), serialize(d));
    const std::string newPath = dir.file("new");
    // The new file is longer than 4900 bytes, so a 1000-byte limit always cuts it short. A
    // negative status is treated as the child not reporting a status.
    const int status = testsupport::runWithFileSizeLimit(1000, [&] {
        return int(ApplyEnsembleFiles(dir.file("old").c_str(), dir.file("patch").c_str(), newPath.c_str()));
    });
    ASSERT_GE(status, 0);
    EXPECT_EQ(status, STATUS_IO_ERROR);
    EXPECT_FALSE(testsupport::fileExists(newPath));
}

}  // namespace

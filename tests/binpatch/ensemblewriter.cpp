/*
 * Builds ensemble patches by hand in the form the applier reads back, for the binpatch tests.
 * draftPatch fills an EnsembleDraft in order: the header fields and CRCs, the element list, the
 * parameters the applier predicts, the old elements encoded, and the new elements encoded either
 * plainly or with aligned labels. redoStreams then turns these into the sub-patch streams with
 * bsdiff. serialize flattens and LZMA2-compresses the streams behind a varint header, and
 * makeEnsemblePatch runs both. Each step is a separate function over a plain draft, so fields can
 * be changed between steps before redoStreams or serializeWithBody is called directly.
 */
#include "ensemblewriter.h"
#include "sinkbytes.h"

#include "bsdiff.h"
#include "bytesink.h"
#include "bytesinkset.h"
#include "bytesource.h"
#include "bytesourceset.h"
#include "encodedprogram.h"
#include "ensemble.h"
#include "executabledetection.h"
#include "instructionprogram.h"
#include "lzmaioout.h"
#include "patchcrc.h"
#include "patcherx86_32.h"

namespace ensembletest {

using binpatchtest::sinkBytes;

using namespace binpatch;

namespace {

// Returns false and leaves *out untouched when the set cannot be flattened.
bool flatten(ByteSinkSet* set, Bytes* out)
{
    ByteSink flat;
    if (!set->FlattenTo(&flat))
        return false;
    *out = sinkBytes(flat);
    return true;
}

// Encodes one region of data the way the applier encodes an old element.
bool encodeRegion(const Bytes& data, uint32_t offset, uint32_t length, ByteSinkSet* into, std::string* error)
{
    PatcherX86_32 patcher(data.data(), static_cast<uint32_t>(data.size()));
    ByteSink base;
    // The base is two varints, offset then length, read back through ReadBase the way a patch
    // supplies an element's base; any non-OK status there is reported as a region outside the
    // file.
    base.WriteVarint(offset);
    base.WriteVarint(length);
    ByteSource baseSource(base.data(), base.length());
    PatchStatus status = patcher.ReadBase(&baseSource);
    if (status != STATUS_OK) {
        *error = "region outside the file: " + std::to_string(status);
        return false;
    }
    // No parameter streams are given, so the element is encoded with none.
    ByteSourceSet noParameters;
    ByteSinkSet encoded;
    status = patcher.EncodeElement(&noParameters, &encoded);
    if (status != STATUS_OK) {
        *error = "element cannot be encoded: " + std::to_string(status);
        return false;
    }
    // Each element's streams become one nested set in into, in the order the elements are encoded.
    if (!into->WriteNestedSet(&encoded)) {
        *error = "cannot nest the element's streams";
        return false;
    }
    return true;
}

bool parseRegion(const Bytes& data, uint32_t offset, uint32_t length, InstructionProgramPtr* program,
                 std::string* error)
{
    // Checking length against size - offset, after offset against size, avoids both the wrap of
    // offset + length and an underflowing subtraction.
    if (offset > data.size() || length > data.size() - offset) {
        *error = "region outside the file";
        return false;
    }
    InstructionProgram* parsed = nullptr;
    PatchStatus status = ParseExecutable(data.data() + offset, length, &parsed);
    // The pointer takes ownership before the status is checked, so a partly parsed program still
    // ends up owned by *program on failure.
    program->reset(parsed);
    if (status == STATUS_OK)
        status = TrimProgramLabels(program->get());
    if (status != STATUS_OK) {
        *error = "element cannot be encoded: " + std::to_string(status);
        return false;
    }
    return true;
}

// Encodes the new region of an element with its labels numbered after the old region's, as the
// applier numbers those (disassembly, then trimming).
bool encodeAlignedRegion(const Bytes& oldFile, const Bytes& newFile, const ElementPair& e, ByteSinkSet* into,
                         AlignmentCounts* counts, std::string* error)
{
    InstructionProgramPtr oldProgram, newProgram;
    if (!parseRegion(oldFile, e.oldOffset, e.oldLength, &oldProgram, error) ||
        !parseRegion(newFile, e.newOffset, e.newLength, &newProgram, error))
        return false;
    *counts = alignLabelIndexes(oldFile.data() + e.oldOffset, e.oldLength, oldProgram.get(),
                                newFile.data() + e.newOffset, e.newLength, newProgram.get());
    // After alignLabelIndexes has numbered the new program's labels after the old one's,
    // FillRemainingIndexes gives an index to each label left without one.
    FillRemainingIndexes(newProgram.get());
    EncodedProgram* made = nullptr;
    PatchStatus status = EncodeProgram(newProgram.get(), &made);
    // The encoded program is owned before the status check, so it is released on every return
    // path.
    const EncodedProgramPtr encoded(made);
    ByteSinkSet streams;
    if (status == STATUS_OK)
        status = SaveEncodedProgram(encoded.get(), &streams);
    if (status != STATUS_OK) {
        *error = "element cannot be encoded: " + std::to_string(status);
        return false;
    }
    if (!into->WriteNestedSet(&streams)) {
        *error = "cannot nest the element's streams";
        return false;
    }
    return true;
}

size_t elementCount(const EnsembleDraft& draft)
{
    ByteSource list(draft.elementList.data(), draft.elementList.size());
    uint32_t n = 0;
    // A failed read leaves n at 0, so a malformed list counts as having no elements.
    list.ReadVarint(&n);
    return n;
}

}  // namespace

// Lays out the count, then every kind, then every old offset and length: two elements give 2,
// kind0, kind1, off0, len0, off1, len1. The new offsets and lengths are not written.
Bytes elementListFor(const std::vector<ElementPair>& elements)
{
    ByteSink list;
    list.WriteVarint(static_cast<uint32_t>(elements.size()));
    for (const ElementPair& e : elements)
        list.WriteVarint(static_cast<uint32_t>(e.kind));
    for (const ElementPair& e : elements) {
        list.WriteVarint(e.oldOffset);
        list.WriteVarint(e.oldLength);
    }
    return sinkBytes(list);
}

Bytes flatSet(const std::vector<Bytes>& streams)
{
    ByteSinkSet set;
    set.SetStreamCount(static_cast<uint32_t>(streams.size()));
    for (size_t i = 0; i < streams.size(); ++i)
        set.StreamAt(i)->WriteBytes(streams[i].data(), streams[i].size());
    // A flatten failure is not reported; out is then empty.
    Bytes out;
    flatten(&set, &out);
    return out;
}

Bytes bsdiffPatch(const Bytes& oldBytes, const Bytes& newBytes)
{
    ByteSource old(oldBytes.data(), oldBytes.size());
    ByteSource newer(newBytes.data(), newBytes.size());
    ByteSink out;
    // Uncompressed, because serialize compresses the whole set of streams later. An empty result
    // means failure, and redoStreams treats it as an error.
    if (!CreateBsdiffPatch(&old, &newer, &out, false, BSDIFF_COMPRESSION_NONE))
        return {};
    return sinkBytes(out);
}

// Reads count nested element sets and writes, for each, its abs32 and then its rel32 index table,
// each as a varint count followed by the entries. Returns false if a set is missing or does not
// load.
bool labelIndexTables(const Bytes& elementSet, size_t count, Bytes* tables)
{
    ByteSourceSet set;
    if (!set.InitFromBuffer(elementSet.data(), elementSet.size()))
        return false;
    ByteSink out;
    for (size_t i = 0; i < count; ++i) {
        ByteSourceSet one;
        EncodedProgram* loaded = nullptr;
        if (!set.ReadNestedSet(&one) || LoadEncodedProgram(&one, &loaded) != STATUS_OK)
            return false;
        const EncodedProgramPtr program(loaded);
        for (const FallibleArray<uint32_t>* table : {&program->abs32Indexes(), &program->rel32Indexes()}) {
            out.WriteVarint(static_cast<uint32_t>(table->count()));
            for (size_t j = 0; j < table->count(); ++j)
                out.WriteVarint((*table)[j]);
        }
    }
    *tables = sinkBytes(out);
    return true;
}

bool draftPatch(const Bytes& oldFile, const Bytes& newFile, const std::vector<ElementPair>& elements,
                EnsembleDraft* draft, std::string* error, LabelNumbering numbering)
{
    *draft = EnsembleDraft();
    draft->oldFile = oldFile;
    draft->newFile = newFile;
    draft->magic = kEnsembleMagic;
    draft->version = kEnsembleVersion;
    draft->sourceCrc = PatchCrc(oldFile.data(), oldFile.size());
    draft->targetCrc = PatchCrc(newFile.data(), newFile.size());
    draft->elementList = elementListFor(elements);

    // The prediction is exactly what the applier collects for this many elements.
    {
        // The applier gets only the old file and the element list, so ReadElementList refuses any
        // list the applier would refuse.
        EnsembleApplier applier;
        applier.m_OldStart = oldFile.data();
        applier.m_OldLength = static_cast<uint32_t>(oldFile.size());
        ByteSource list(draft->elementList.data(), draft->elementList.size());
        PatchStatus status = ReadElementList(&applier, &list);
        if (status != STATUS_OK) {
            *error = "element list refused: " + std::to_string(status);
            return false;
        }
        ByteSinkSet predicted;
        if (CollectPredictions(&applier, &predicted) != STATUS_OK ||
            !flatten(&predicted, &draft->predictedParameters)) {
            *error = "cannot collect predictions";
            return false;
        }
    }
    // The corrected parameters start equal to the prediction, so the parameter sub-patch changes
    // nothing until they are edited.
    draft->correctedParameters = draft->predictedParameters;

    ByteSinkSet transformed, target;
    for (const ElementPair& e : elements) {
        if (!encodeRegion(oldFile, e.oldOffset, e.oldLength, &transformed, error))
            return false;
        // One alignment entry per element keeps draft->alignment indexed like elements; with plain
        // numbering the entry stays default.
        draft->alignment.emplace_back();
        if (numbering == LabelNumbering::Aligned) {
            if (!encodeAlignedRegion(oldFile, newFile, e, &target, &draft->alignment.back(), error))
                return false;
        } else if (!encodeRegion(newFile, e.newOffset, e.newLength, &target, error)) {
            return false;
        }
    }
    // The transformed set holds the old elements as encoded and the corrected set holds the new
    // ones; the transformed sub-patch turns the first into the second.
    if (!flatten(&transformed, &draft->transformedElements) || !flatten(&target, &draft->correctedElements)) {
        *error = "cannot flatten the element sets";
        return false;
    }
    if (!redoStreams(draft, error))
        return false;
    // The hint is the size of the reformed data, the input of the final sub-patch.
    draft->finalSizeHint = static_cast<uint32_t>(draft->reformed.size());
    return true;
}

bool redoStreams(EnsembleDraft* draft, std::string* error)
{
    // Reform as the applier will: the old file, then each corrected element assembled.
    draft->reformed = draft->oldFile;
    {
        // If the sets cannot be read or any element fails to rebuild, reformed stays just the old
        // file.
        ByteSourceSet elements;
        bool assembled = elements.InitFromBuffer(draft->correctedElements.data(), draft->correctedElements.size());
        ByteSink rebuilt;
        const size_t n = elementCount(*draft);
        for (size_t i = 0; assembled && i < n; ++i) {
            ByteSourceSet one;
            // A fresh patcher over the old file is made for each element; rebuilt gathers every
            // rebuilt element in order before anything is appended.
            PatcherX86_32 patcher(draft->oldFile.data(), static_cast<uint32_t>(draft->oldFile.size()));
            assembled = elements.ReadNestedSet(&one) && patcher.RebuildElement(&one, &rebuilt) == STATUS_OK;
        }
        // A draft whose elements are broken on purpose never reaches stream 3.
        if (assembled)
            draft->reformed.insert(draft->reformed.end(), rebuilt.data(), rebuilt.data() + rebuilt.length());
    }
    draft->streams[ENSEMBLE_STREAM_ELEMENTS] = draft->elementList;
    // Each sub-patch turns what the applier will hold at that step into what it must produce.
    draft->streams[ENSEMBLE_STREAM_PARAMETERS] = bsdiffPatch(draft->predictedParameters, draft->correctedParameters);
    draft->streams[ENSEMBLE_STREAM_TRANSFORMED] = bsdiffPatch(draft->transformedElements, draft->correctedElements);
    draft->streams[ENSEMBLE_STREAM_FINAL] = bsdiffPatch(draft->reformed, draft->newFile);
    for (const Bytes& s : draft->streams) {
        // Every stream but the first must be non-empty; an empty one means bsdiffPatch failed.
        if (s.empty() && &s != &draft->streams[0]) {
            *error = "cannot make a sub-patch";
            return false;
        }
    }
    return true;
}

Bytes serializeWithBody(const EnsembleDraft& draft, const Bytes& body)
{
    ByteSink out;
    // Five header varints in this fixed order, then the body bytes as given.
    out.WriteVarint(draft.magic);
    out.WriteVarint(draft.version);
    out.WriteVarint(draft.sourceCrc);
    out.WriteVarint(draft.targetCrc);
    out.WriteVarint(draft.finalSizeHint);
    out.WriteBytes(body.data(), body.size());
    return sinkBytes(out);
}

Bytes serialize(const EnsembleDraft& draft)
{
    std::vector<Bytes> streams(draft.streams, draft.streams + 4);
    // streamCount drops trailing streams or pads with empty ones when it differs from four.
    streams.resize(draft.streamCount);
    const Bytes set = flatSet(streams);
    ByteSink body;
    CompressLzma2(set.data(), set.size(), &body);
    return serializeWithBody(draft, sinkBytes(body));
}

Bytes makeEnsemblePatch(const Bytes& oldFile, const Bytes& newFile, const std::vector<ElementPair>& elements,
                        std::string* error, LabelNumbering numbering)
{
    EnsembleDraft draft;
    if (!draftPatch(oldFile, newFile, elements, &draft, error, numbering))
        return {};
    // Returns empty on failure, with the reason in *error.
    return serialize(draft);
}

std::vector<ElementPair> wholeFileElements(const Bytes& oldFile, const Bytes& newFile)
{
    ExecutableKind oldKind, newKind;
    uint32_t oldLength, newLength;
    // Both files must be detected and of the same kind; otherwise the result has no elements.
    if (DetectExecutableKind(oldFile.data(), static_cast<uint32_t>(oldFile.size()), &oldKind, &oldLength) !=
            STATUS_OK ||
        DetectExecutableKind(newFile.data(), static_cast<uint32_t>(newFile.size()), &newKind, &newLength) !=
            STATUS_OK ||
        oldKind != newKind)
        return {};
    // A single element at offset 0 in both files, with the lengths detection reported, which may
    // be shorter than the files.
    return {{oldKind, 0, oldLength, 0, newLength}};
}

}  // namespace ensembletest

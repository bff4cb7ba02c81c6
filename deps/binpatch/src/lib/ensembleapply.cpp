#include "ensemble.h"

#include "bsdiff.h"
#include "bytesinkset.h"
#include "bytesource.h"
#include "bytesourceset.h"
#include "largeblock.h"
#include "patchcrc.h"
#include "patcherx86_32.h"

#include <new>

namespace binpatch {

namespace {

// Every element kind from 1 to 7 is disassembled by the same patcher.
constexpr uint32_t kFirstElementKind = 1;
constexpr uint32_t kLastElementKind = 7;

// An assembled program is a few times longer than its encoded streams at most (a one-byte op
// becomes a four-byte displacement, a relocation entry eight bytes). The hint in the header is
// only trusted up to that bound; the reformed output grows past it if it must.
constexpr uint64_t kRebuildExpansion = 8;

}  // namespace

EnsembleApplier::~EnsembleApplier()
{
    for (size_t i = 0; i < m_Patchers.count(); ++i)
        delete m_Patchers[i];
}

PatchStatus ParseEnsembleHeader(EnsembleApplier* applier, ByteSource* patch)
{
    uint32_t magic, version;
    if (!patch->ReadVarint(&magic) || magic != kEnsembleMagic)
        return STATUS_NOT_A_PATCH;
    if (!patch->ReadVarint(&version) || version != kEnsembleVersion)
        return STATUS_WRONG_VERSION;
    if (!patch->ReadVarint(&applier->m_SourceCrc) || !patch->ReadVarint(&applier->m_TargetCrc) ||
        !patch->ReadVarint(&applier->m_FinalSizeHint))
        return STATUS_CORRUPT_PATCH;
    return STATUS_OK;
}

PatchStatus CheckBaseCrc(EnsembleApplier* applier)
{
    return PatchCrc(applier->m_OldStart, applier->m_OldLength) == applier->m_SourceCrc ? STATUS_OK
                                                                                       : STATUS_CRC_MISMATCH;
}

PatchStatus ReadElementList(EnsembleApplier* applier, ByteSource* elementList)
{
    uint32_t count;
    if (!elementList->ReadVarint(&count))
        return STATUS_CORRUPT_PATCH;
    // A count the list cannot hold would only make us allocate patchers for nothing.
    if (count > elementList->RemainingBytes() / kMinElementEntryBytes)
        return STATUS_CORRUPT_PATCH;
    if (!applier->m_Patchers.ReserveElements(count))
        return STATUS_STREAM_ERROR;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t kind;
        if (!elementList->ReadVarint(&kind) || kind < kFirstElementKind || kind > kLastElementKind)
            return STATUS_CORRUPT_PATCH;
        TransformationPatcher* patcher = new (std::nothrow) PatcherX86_32(applier->m_OldStart, applier->m_OldLength);
        if (!patcher)
            return STATUS_STREAM_ERROR;
        if (!applier->m_Patchers.AppendElement(patcher)) {
            delete patcher;
            return STATUS_STREAM_ERROR;
        }
    }
    for (size_t i = 0; i < applier->m_Patchers.count(); ++i) {
        const PatchStatus status = applier->m_Patchers[i]->ReadBase(elementList);
        if (status != STATUS_OK)
            return status;
    }
    return elementList->RemainingBytes() == 0 ? STATUS_OK : STATUS_CORRUPT_PATCH;
}

PatchStatus CollectPredictions(EnsembleApplier* applier, ByteSinkSet* parameters)
{
    for (size_t i = 0; i < applier->m_Patchers.count(); ++i) {
        ByteSinkSet proposed;
        const PatchStatus status = applier->m_Patchers[i]->ProposeParameters(&proposed);
        if (status != STATUS_OK)
            return status;
        if (!parameters->WriteNestedSet(&proposed))
            return STATUS_STREAM_ERROR;
    }
    return STATUS_OK;
}

PatchStatus CorrectWithBsdiff(ByteSinkSet* predicted, ByteSource* correction, ByteSink* correctedBytes,
                              ByteSourceSet* corrected)
{
    // The correction applies to the set as it would be flattened: its header, then every
    // stream. The streams are read where they are rather than copied into one more buffer of
    // the element's size.
    ByteSink header;
    if (!predicted->WriteSetHeader(&header) || header.IsFailed())
        return STATUS_STREAM_ERROR;
    static_assert(kMaxStreams + 1 <= kMaxBsdiffOldPieces, "a flattened set is its header and its streams");
    BsdiffOldPiece pieces[kMaxBsdiffOldPieces];
    pieces[0] = {header.data(), header.length()};
    for (uint32_t i = 0; i < predicted->count(); ++i) {
        const ByteSink* stream = predicted->StreamAt(i);
        pieces[i + 1] = {stream->data(), stream->length()};
    }
    if (!ApplyBsdiffPatchPieces(pieces, predicted->count() + 1, correction, correctedBytes, false))
        return STATUS_GENERAL_ERROR;
    if (!corrected->InitFromBuffer(correctedBytes->data(), correctedBytes->length()))
        return STATUS_STREAM_ERROR;
    return STATUS_OK;
}

PatchStatus CorrectParameters(EnsembleApplier* applier, ByteSinkSet* predicted, ByteSource* correction,
                              ByteSourceSet* corrected)
{
    return CorrectWithBsdiff(predicted, correction, &applier->m_CorrectedParameters, corrected);
}

PatchStatus CorrectElements(EnsembleApplier* applier, ByteSinkSet* transformed, ByteSource* correction,
                            ByteSourceSet* corrected)
{
    return CorrectWithBsdiff(transformed, correction, &applier->m_CorrectedElements, corrected);
}

PatchStatus TransformElements(EnsembleApplier* applier, ByteSourceSet* parameters, ByteSinkSet* transformed)
{
    for (size_t i = 0; i < applier->m_Patchers.count(); ++i) {
        ByteSourceSet elementParameters;
        if (!parameters->ReadNestedSet(&elementParameters))
            return STATUS_STREAM_ERROR;
        ByteSinkSet encoded;
        const PatchStatus status = applier->m_Patchers[i]->EncodeElement(&elementParameters, &encoded);
        if (status != STATUS_OK)
            return status;
        if (!elementParameters.AllConsumed())
            return STATUS_STREAM_LEFTOVER;
        if (!transformed->WriteNestedSet(&encoded))
            return STATUS_STREAM_ERROR;
    }
    return parameters->AllConsumed() ? STATUS_OK : STATUS_STREAM_LEFTOVER;
}

PatchStatus ReformOutput(EnsembleApplier* applier, ByteSourceSet* elements, ByteSink* reformed)
{
    if (reformed->IsFailed())
        return STATUS_STREAM_ERROR;

    // The reformed output is the old file followed by the rebuilt elements. The old file is not
    // copied: the final correction reads it where it is mapped, and this sink holds only the
    // elements.
    //
    // The hint (the reformed output's size) is advice: a hostile or stale value must neither
    // fail a valid patch nor make us reserve gigabytes. Reserve at most what the rebuilt
    // elements can need, and fall back to growing as we go when even that cannot be had.
    const uint64_t bound = kRebuildExpansion * applier->m_CorrectedElements.length();
    uint64_t wanted = applier->m_FinalSizeHint > applier->m_OldLength
        ? static_cast<uint64_t>(applier->m_FinalSizeHint) - applier->m_OldLength
        : 0;
    if (wanted > bound)
        wanted = bound;
    wanted += reformed->length();
    if (wanted > reformed->capacity() && !reformed->ReserveBytes(wanted))
        reformed->Reset();

    PatchStatus status = STATUS_OK;
    for (size_t i = 0; i < applier->m_Patchers.count(); ++i) {
        ByteSourceSet corrected;
        if (!elements->ReadNestedSet(&corrected))
            return STATUS_STREAM_ERROR;
        status = applier->m_Patchers[i]->RebuildElement(&corrected, reformed);
        if (status != STATUS_OK)
            return status;
        if (!corrected.AllConsumed())
            return STATUS_STREAM_LEFTOVER;
    }
    if (!elements->AllConsumed())
        return STATUS_STREAM_LEFTOVER;
    applier->m_CorrectedElements.Reset();
    return reformed->IsFailed() ? STATUS_STREAM_ERROR : STATUS_OK;
}

PatchStatus CorrectFinalOutput(EnsembleApplier* applier, const ByteSink& reformed, ByteSource* correction,
                               ByteSink* output)
{
    const BsdiffOldPiece old[2] = {{applier->m_OldStart, applier->m_OldLength}, {reformed.data(), reformed.length()}};
    if (!ApplyBsdiffPatchPieces(old, 2, correction, output, false))
        return STATUS_GENERAL_ERROR;
    return PatchCrc(output->data(), output->length()) == applier->m_TargetCrc ? STATUS_OK : STATUS_CRC_MISMATCH;
}

PatchStatus ApplyEnsembleStreams(ByteSource* old, ByteSource* patch, ByteSink* output)
{
    // Each stage frees a buffer about as long as the file just before the next stage asks for
    // one: let the next take the pages the last gave up.
    const BlockReuseScope reuse;
    EnsembleApplier applier;
    PatchStatus status = ParseEnsembleHeader(&applier, patch);
    if (status != STATUS_OK)
        return status;

    // Regions are addressed with 32-bit offsets; a larger old file cannot be patched.
    if (old->RemainingBytes() > UINT32_MAX)
        return STATUS_IO_ERROR;
    applier.m_OldStart = old->cursor();
    applier.m_OldLength = static_cast<uint32_t>(old->RemainingBytes());
    status = CheckBaseCrc(&applier);
    if (status != STATUS_OK)
        return status;

    ByteSink body;
    if (!patch->ReadLzma2Block(&body))
        return STATUS_STREAM_ERROR;
    ByteSourceSet streams;
    if (!streams.InitFromBuffer(body.data(), body.length()) || streams.count() < ENSEMBLE_STREAM_COUNT)
        return STATUS_STREAM_ERROR;

    status = ReadElementList(&applier, streams.StreamAt(ENSEMBLE_STREAM_ELEMENTS));
    if (status != STATUS_OK)
        return status;

    ByteSourceSet parameters;
    {
        ByteSinkSet predicted;
        status = CollectPredictions(&applier, &predicted);
        if (status != STATUS_OK)
            return status;
        status = CorrectParameters(&applier, &predicted, streams.StreamAt(ENSEMBLE_STREAM_PARAMETERS), &parameters);
        if (status != STATUS_OK)
            return status;
    }

    ByteSourceSet elements;
    {
        ByteSinkSet transformed;
        status = TransformElements(&applier, &parameters, &transformed);
        if (status != STATUS_OK)
            return status;
        status = CorrectElements(&applier, &transformed, streams.StreamAt(ENSEMBLE_STREAM_TRANSFORMED), &elements);
        if (status != STATUS_OK)
            return status;
    }

    // From here on only the final correction is read: give the rest of the body back before the
    // reformed output is built. The correction is read where it lies rather than moved to the
    // front (a copy of about the file's size).
    ByteSource* finalStream = streams.StreamAt(ENSEMBLE_STREAM_FINAL);
    body.ReleaseBefore(static_cast<size_t>(finalStream->cursor() - body.data()));
    ByteSource finalCorrection(finalStream->cursor(), finalStream->RemainingBytes());

    ByteSink reformed;
    status = ReformOutput(&applier, &elements, &reformed);
    if (status != STATUS_OK)
        return status;
    return CorrectFinalOutput(&applier, reformed, &finalCorrection, output);
}

}  // namespace binpatch

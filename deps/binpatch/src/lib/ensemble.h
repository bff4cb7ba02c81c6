#pragma once
// Ensemble patches: an old file is turned into a new one in three corrections. Selected regions
// of the old file (elements, each an executable) are disassembled into encoded programs, the
// patch corrects those programs with a byte patch, the corrected programs are assembled behind a
// copy of the old file, and a last byte patch turns that into the new file.
//
// Layout: varint magic, varint version, varint checksums of the old and the new file, varint
// final-size hint, then one LZMA2 block holding a stream set of at least four streams: the
// element list and the three sub-patches (parameters, transformed elements, final output).

#include "bytesink.h"
#include "falliblearray.h"
#include "patchstatus.h"

#include <cstdint>

namespace binpatch {

class ByteSinkSet;
class ByteSource;
class ByteSourceSet;
class TransformationPatcher;

// Paths as the file system takes them.
using oschar = char;

constexpr uint32_t kEnsembleMagic = 0x756F43;
constexpr uint32_t kEnsembleVersion = 20110216;
// Body streams; streams past the fourth are ignored.
enum EnsembleStream : uint32_t {
    ENSEMBLE_STREAM_ELEMENTS = 0,
    ENSEMBLE_STREAM_PARAMETERS = 1,
    ENSEMBLE_STREAM_TRANSFORMED = 2,
    ENSEMBLE_STREAM_FINAL = 3,
    ENSEMBLE_STREAM_COUNT = 4,
};
// The smallest element-list entry: kind, base offset and base length, one byte each.
constexpr uint32_t kMinElementEntryBytes = 3;

// The state of one application.
class EnsembleApplier
{
public:
    EnsembleApplier() = default;
    ~EnsembleApplier();
    EnsembleApplier(const EnsembleApplier&) = delete;
    EnsembleApplier& operator=(const EnsembleApplier&) = delete;

    const uint8_t* m_OldStart = nullptr;
    uint32_t m_OldLength = 0;
    uint32_t m_SourceCrc = 0;
    uint32_t m_TargetCrc = 0;
    uint32_t m_FinalSizeHint = 0;
    // One per element, in list order; owned.
    FallibleArray<TransformationPatcher*> m_Patchers;
    // Output of the parameter correction; the corrected parameter set points into it.
    ByteSink m_CorrectedParameters;
    // Output of the element correction; freed once the reformed output is complete.
    ByteSink m_CorrectedElements;
};

// The two entry points. On success the new file (or the output sink) holds the new bytes.
PatchStatus ApplyEnsembleFiles(const oschar* oldPath, const oschar* patchPath, const oschar* newPath);
PatchStatus ApplyEnsembleStreams(ByteSource* old, ByteSource* patch, ByteSink* output);

// STATUS_OK, STATUS_NOT_A_PATCH (magic), STATUS_WRONG_VERSION or STATUS_CORRUPT_PATCH (a field
// missing); stores checksums and hint in the applier.
PatchStatus ParseEnsembleHeader(EnsembleApplier* applier, ByteSource* patch);
// STATUS_OK when the old region has the source checksum, else STATUS_CRC_MISMATCH.
PatchStatus CheckBaseCrc(EnsembleApplier* applier);

// The steps of ApplyEnsembleStreams, in order.
PatchStatus ReadElementList(EnsembleApplier* applier, ByteSource* elementList);
PatchStatus CollectPredictions(EnsembleApplier* applier, ByteSinkSet* parameters);
// Applies correction to predicted as flattened (read in place, not copied) into correctedBytes
// (which callers pass empty) and reads corrected over the result.
PatchStatus CorrectWithBsdiff(ByteSinkSet* predicted, ByteSource* correction, ByteSink* correctedBytes,
                              ByteSourceSet* corrected);
PatchStatus TransformElements(EnsembleApplier* applier, ByteSourceSet* parameters, ByteSinkSet* transformed);
// Every element's rebuilt bytes, which follow the old region in the reformed output (the old
// region itself is not copied: CorrectFinalOutput reads it from the applier); frees the
// corrected element bytes.
PatchStatus ReformOutput(EnsembleApplier* applier, ByteSourceSet* elements, ByteSink* reformed);

// The stream-1 and stream-2 corrections into the applier's two sinks.
PatchStatus CorrectParameters(EnsembleApplier* applier, ByteSinkSet* predicted, ByteSource* correction,
                              ByteSourceSet* corrected);
PatchStatus CorrectElements(EnsembleApplier* applier, ByteSinkSet* transformed, ByteSource* correction,
                            ByteSourceSet* corrected);
// The stream-3 correction of the reformed bytes (the old region, then reformed), then the target
// checksum: STATUS_OK, STATUS_GENERAL_ERROR or STATUS_CRC_MISMATCH.
PatchStatus CorrectFinalOutput(EnsembleApplier* applier, const ByteSink& reformed, ByteSource* correction,
                               ByteSink* output);

}  // namespace binpatch

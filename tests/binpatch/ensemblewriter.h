#pragma once
// The tests' own ensemble-patch writer. The product only applies ensemble patches; to test the
// applier the tests make patches from the engine's own pieces (element list, stream sets, the
// element patcher, bsdiff sub-patches, LZMA2). A draft keeps every intermediate so that a test
// can change one piece and serialise the result.

#include "executablekind.h"
#include "labelalignment.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ensembletest {

using Bytes = std::vector<uint8_t>;

// One executable region of the old file and the region of the new file it becomes.
struct ElementPair
{
    binpatch::ExecutableKind kind;
    uint32_t oldOffset, oldLength;
    uint32_t newOffset, newLength;
};

// How the new elements' labels are numbered. Aligned: each new label takes the index of the old
// label it corresponds to, so the corrected element streams repeat the transformed ones wherever
// the code did not change. Independent: address order, as the applier numbers the old element;
// one inserted label then renumbers every label behind it.
enum class LabelNumbering { Aligned, Independent };

struct EnsembleDraft
{
    Bytes oldFile, newFile;
    uint32_t magic = 0, version = 0, sourceCrc = 0, targetCrc = 0, finalSizeHint = 0;
    Bytes elementList;
    // The applier's prediction and what stream 1 makes of it (flat stream sets).
    Bytes predictedParameters, correctedParameters;
    // The applier's encoding of the old elements and what stream 2 makes of it.
    Bytes transformedElements, correctedElements;
    // The old file followed by the assembled corrected elements; stream 3 turns it into newFile.
    Bytes reformed;
    // Body streams; streamCount of them go into the body set (more than four get empty extras).
    Bytes streams[4];
    uint32_t streamCount = 4;
    // Per element, how its new labels were matched (all zero for independent numbering).
    std::vector<AlignmentCounts> alignment;
};

// The element list bytes for pairs (kinds first, then offset and length of each old region).
Bytes elementListFor(const std::vector<ElementPair>& elements);

// Fills a draft for old -> new with the elements, streams and all. False with a reason when an
// element cannot be encoded.
bool draftPatch(const Bytes& oldFile, const Bytes& newFile, const std::vector<ElementPair>& elements,
                EnsembleDraft* draft, std::string* error, LabelNumbering numbering = LabelNumbering::Aligned);
// Recomputes the reformed bytes (when the corrected elements assemble) and the three sub-patch
// streams from the draft's sets; call after changing them.
bool redoStreams(EnsembleDraft* draft, std::string* error);
// Header and LZMA2 body of the draft.
Bytes serialize(const EnsembleDraft& draft);
// Header followed by arbitrary body bytes.
Bytes serializeWithBody(const EnsembleDraft& draft, const Bytes& body);
// A flat stream set of the given streams.
Bytes flatSet(const std::vector<Bytes>& streams);

// draftPatch + serialize; empty on failure (with error set).
Bytes makeEnsemblePatch(const Bytes& oldFile, const Bytes& newFile, const std::vector<ElementPair>& elements,
                        std::string* error, LabelNumbering numbering = LabelNumbering::Aligned);
// One element each when both files are whole executables of the same kind, else none.
std::vector<ElementPair> wholeFileElements(const Bytes& oldFile, const Bytes& newFile);

// The label-index tables (abs32, then rel32, each its count and entries as varints) of every
// program in a flat element set such as transformedElements or correctedElements; false when
// the set does not hold count programs.
bool labelIndexTables(const Bytes& elementSet, size_t count, Bytes* tables);

// A header-less uncompressed bsdiff sub-patch old -> new.
Bytes bsdiffPatch(const Bytes& oldBytes, const Bytes& newBytes);

}  // namespace ensembletest

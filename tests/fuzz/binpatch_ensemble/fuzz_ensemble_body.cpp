// The ensemble body's parsers under a right header (see ensemblebody.h for the input).
#include "ensemblebody.h"

#include "bytesink.h"
#include "bytesource.h"
#include "ensemble.h"
#include "patchcrc.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ensemblebody::BodyInput input;
    binpatch::ByteSink patch;
    if (!ensemblebody::splitInput(data, size, &input) || !ensemblebody::wrapBody(input, &patch))
        return 0;
    binpatch::ByteSource old(input.old, input.oldLength);
    binpatch::ByteSource patchSource(patch.data(), patch.length());
    binpatch::ByteSink out;
    const binpatch::PatchStatus status = binpatch::ApplyEnsembleStreams(&old, &patchSource, &out);
    // The header is right by construction: a refusal there means the harness never reached the
    // body it was meant to fuzz.
    if (status == binpatch::STATUS_NOT_A_PATCH || status == binpatch::STATUS_WRONG_VERSION)
        __builtin_trap();
    // Success means the new file was checked.
    if (status == binpatch::STATUS_OK && binpatch::PatchCrc(out.data(), out.length()) != input.targetCrc)
        __builtin_trap();
    return 0;
}

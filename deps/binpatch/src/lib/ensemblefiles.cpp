#include "ensemble.h"

#include "bytesource.h"
#include "mappedfile.h"
#include "writewholefile.h"

#include "partialfile.h"

namespace binpatch {

PatchStatus ApplyEnsembleFiles(const oschar* oldPath, const oschar* patchPath, const oschar* newPath)
{
    MappedFile patchFile;
    patchFile.OpenAndMap(patchPath, 0, MAP_HINT_NORMAL);
    if (!patchFile.IsMapped())
        return STATUS_OPEN_ERROR;

    // The old file is not touched until the header says this is a patch we can read.
    {
        EnsembleApplier scratch;
        ByteSource header(patchFile.MappedData(), patchFile.MappedLength());
        const PatchStatus status = ParseEnsembleHeader(&scratch, &header);
        if (status != STATUS_OK)
            return status;
    }

    MappedFile oldFile;
    oldFile.OpenAndMap(oldPath, 0, MAP_HINT_NORMAL);
    if (!oldFile.IsMapped())
        return STATUS_IO_ERROR;

    ByteSource old(oldFile.MappedData(), oldFile.MappedLength());
    ByteSource patch(patchFile.MappedData(), patchFile.MappedLength());
    ByteSink output;
    PatchStatus status = ApplyEnsembleStreams(&old, &patch, &output);
    if (status != STATUS_OK)
        return status;

    if (writeWholeFile(newPath, output.data(), output.length()) != output.length()) {
        // A partial new file must not be mistaken for a patched one.
        removePartialFile(newPath);
        return STATUS_IO_ERROR;
    }
    return STATUS_OK;
}

}  // namespace binpatch

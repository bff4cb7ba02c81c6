/*
 * Applies an ensemble patch file to file: the patch is mapped and its header checked on a
 * throwaway applier before the old file is opened, then TransformMappedFile maps the old file,
 * runs ApplyEnsembleStreams into memory and writes the new file.
 */
#include "ensemble.h"

#include "bytesource.h"
#include "filetransform.h"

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

    PatchStatus status = STATUS_OK;
    const FileTransformResult result =
        TransformMappedFile(oldPath, newPath, [&patchFile, &status](MappedFile* oldFile, ByteSink* output) {
            ByteSource old(oldFile->MappedData(), oldFile->MappedLength());
            // A fresh source from the mapping's start, since ApplyEnsembleStreams parses the
            // header again itself.
            ByteSource patch(patchFile.MappedData(), patchFile.MappedLength());
            status = ApplyEnsembleStreams(&old, &patch, output);
            return status == STATUS_OK;
        });
    switch (result) {
    case FileTransformResult::Written:
        return STATUS_OK;
    case FileTransformResult::TransformFailed:
        // The status the lambda stored; map and write failures fall through to STATUS_IO_ERROR.
        return status;
    case FileTransformResult::InputNotMapped:
    case FileTransformResult::WriteFailed:
        break;
    }
    return STATUS_IO_ERROR;
}

}  // namespace binpatch
